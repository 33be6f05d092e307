// A window on a private main context that a test pumps as the UI thread
// would, keeping every message posted to it.
#pragma once

#include "platform/WindowMessaging.h"

#include <glib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

struct PostedMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    bool hasText = false;
    std::wstring text;
};

class RecordingWindow {
public:
    RecordingWindow()
        : context(g_main_context_new()),
          handle(RegisterWindow(
              [this](WindowMessage& m) {
                  received.push_back({m.message, m.wParam, m.lParam, m.text != nullptr, m.text ? *m.text : L""});
              },
              context))
    {
    }
    ~RecordingWindow()
    {
        Close();
        g_main_context_unref(context);
    }
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    // The window is gone; later posts to it are dropped.
    void Close()
    {
        if (handle != 0) UnregisterWindow(handle);
        handle = 0;
    }
    // Runs the window's messages until `count` arrived or the time is up.
    void PumpUntil(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Runs whatever is queued now.
    void Drain()
    {
        while (g_main_context_iteration(context, FALSE)) {
        }
    }

    GMainContext* context;
    WindowHandle handle;
    std::vector<PostedMessage> received;
};
