// A window on a private GLib main context that records the page calls posted
// to it, and an observer that records the names of finished threads.
#pragma once

#include "platform/WindowMessaging.h"
#include "runtime/Thread.h"

#include <glib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct PageCall {
    uint32_t code = 0;
    bool hasText = false;
    std::wstring text;
};

class PageCallRecorder {
public:
    PageCallRecorder() : context(g_main_context_new())
    {
        window = RegisterWindow(
            [this](WindowMessage& message) {
                if (message.message != WM_CALL_PAGE) return;
                PageCall call;
                call.code = static_cast<uint32_t>(message.lParam);
                call.hasText = message.text != nullptr;
                if (message.text) call.text = *message.text;
                calls.push_back(std::move(call));
                if (onCall) onCall(calls.back());
            },
            context);
    }

    ~PageCallRecorder()
    {
        UnregisterWindow(window);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }

    PageCallRecorder(const PageCallRecorder&) = delete;
    PageCallRecorder& operator=(const PageCallRecorder&) = delete;

    WindowHandle Window() const { return window; }

    // Runs the window's messages until `done` holds or the deadline passes.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (!g_main_context_iteration(context, FALSE)) g_usleep(2000);
        }
        return true;
    }

    // Waits until every worker of `manager` has ended, then delivers whatever
    // they posted, so the record is complete.
    bool Settle(const ThreadManager& manager, std::chrono::milliseconds timeout)
    {
        bool ended = PumpUntil([&] { return manager.RunningCount() == 0; }, timeout);
        while (g_main_context_iteration(context, FALSE)) {
        }
        return ended;
    }

    std::vector<PageCall> calls;
    std::function<void(const PageCall&)> onCall;

private:
    GMainContext* context;
    WindowHandle window = 0;
};

class NameRecorder : public IThreadObserver {
public:
    void OnThreadFinished(std::wstring name, std::wstring) override
    {
        std::lock_guard<std::mutex> guard(lock);
        names.push_back(std::move(name));
    }

    std::vector<std::wstring> Names()
    {
        std::lock_guard<std::mutex> guard(lock);
        return names;
    }

private:
    std::mutex lock;
    std::vector<std::wstring> names;
};
