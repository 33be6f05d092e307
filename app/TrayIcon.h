// The notification-area icon: a StatusNotifierItem with its menu, and the
// balloons shown over it as desktop notifications.
#pragma once

#include "engine/BalloonSink.h"
#include "host/NotifyIcon.h"
#include "platform/WindowMessaging.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

class TrayIcon final : public NotifyIcon {
public:
    static constexpr uint32_t kIconId = 101;
    static constexpr size_t kTipLength = 128;
    static constexpr size_t kInfoLength = 256;
    static constexpr const wchar_t* kTip = L"Orvo Telm";

    TrayIcon();
    ~TrayIcon() override;
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    void SetWindow(WindowHandle value) override { window = value; }
    void Add() override;
    // Takes the icon out of the notification area; the data stays.
    void Remove();
    bool IsAdded() const { return added; }
    WindowHandle Window() const { return window; }

    // Replaces the balloon text (cut to the field's 255 characters) and shows
    // it. Any thread; the notification itself is shown on the UI thread.
    void ShowBalloon(const std::wstring& text);
    std::wstring BalloonText() const;
    const std::wstring& Tip() const { return tip; }

    // Whether anything on the desktop shows notification-area icons: a
    // StatusNotifier host, or an XEmbed system tray for the indicator's
    // fallback. Without one a window hidden to the tray could not come back.
    static bool HostPresent();

    // The menu's first item reads "Hide Orvo Telm" while the window is
    // visible, else "Show Orvo Telm".
    void SetWindowVisible(bool visible);

private:
    WindowHandle window = 0;
    std::wstring tip;
    mutable std::mutex infoLock;
    wchar_t info[kInfoLength] = {};
    std::atomic<bool> added{false};
    AppIndicator* indicator = nullptr;
    // The indicator's image in the private runtime folder; removed with the icon.
    std::string imageFile;
    GtkWidget* menu = nullptr;
    GtkWidget* toggleItem = nullptr;
    bool toggleHides = false;
};

// A desktop notification with `text`, for news that must reach the user
// also when there is no icon. Any thread; shown from the UI thread.
void ShowDesktopNotification(const std::wstring& text);

// The balloon road of the worker threads: the icon data, when there is one,
// reached under a lock that its deletion also takes.
class TrayBalloons final : public IBalloonSink {
public:
    void ShowBalloon(const std::wstring& text) override;
    bool IsMainWindowForeground() override { return foreground.load(); }

    // UI thread: the icon data the balloons go to (null: none).
    void SetIcon(TrayIcon* icon);
    // UI thread: the main window became or stopped being the active window.
    void SetForeground(bool value) { foreground.store(value); }

private:
    std::mutex iconLock;
    TrayIcon* icon = nullptr;
    std::atomic<bool> foreground{false};
};
