// The notification-area icon as the window sees it. The application makes and
// owns the icon (its menu, balloons and removal); the window only tells it
// which window it reports to and adds it once the page has shown the window.
#pragma once

#include "platform/WindowMessaging.h"

class NotifyIcon {
public:
    virtual ~NotifyIcon() = default;
    // The window that receives WM_TRAY_NOTIFY and WM_COMMAND.
    virtual void SetWindow(WindowHandle window) = 0;
    // Puts the icon into the notification area.
    virtual void Add() = 0;
};
