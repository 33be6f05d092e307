// The window that worker results are posted to, known to the whole process.
#pragma once

#include "platform/WindowMessaging.h"

#include <atomic>

// 0 until the page has shown the main window (or a UI handler of the main
// window ran first); results for the page are dropped while it is 0. Written
// on the UI thread only, read by workers.
extern std::atomic<WindowHandle> g_mainWindow;
