/*
 * Keeps a process-wide table from window handles to a procedure and the GLib main context it runs
 * on, guarded by one mutex. Posting allocates a Delivery and attaches an idle source to that
 * context; when the context's loop dispatches it, Deliver looks the handle up again and calls the
 * procedure, so a window unregistered in between drops the message. Handles come from a counter
 * starting at 0x1000, and each registration holds a reference on its context until it is
 * unregistered.
 */
#include "platform/WindowMessaging.h"

#include <glib.h>

#include <map>
#include <mutex>

namespace {

struct WindowEntry {
    // Shared so Deliver keeps the procedure alive while calling it, even if UnregisterWindow
    // erases the entry at the same time.
    std::shared_ptr<WindowProcedure> procedure;
    GMainContext* context = nullptr;
};

std::mutex g_windowsLock;
std::map<WindowHandle, WindowEntry> g_windows;
WindowHandle g_nextWindow = 0x1000;

struct Delivery {
    WindowHandle window;
    WindowMessage message;
};

void FreeDelivery(gpointer data)
{
    // Used as the source's destroy notify, so the Delivery and its text are freed whether or not
    // Deliver ran.
    delete static_cast<Delivery*>(data);
}

gboolean Deliver(gpointer data)
{
    auto* delivery = static_cast<Delivery*>(data);
    std::shared_ptr<WindowProcedure> procedure;
    {
        std::lock_guard<std::mutex> guard(g_windowsLock);
        auto it = g_windows.find(delivery->window);
        if (it != g_windows.end()) procedure = it->second.procedure;
    }
    // A window that went away while the message waited drops it; the text
    // is freed with the delivery (also when the loop never runs it).
    if (procedure) (*procedure)(delivery->message);
    // The source is dispatched once, and its removal runs FreeDelivery.
    return G_SOURCE_REMOVE;
}

}  // namespace

WindowHandle RegisterWindow(WindowProcedure procedure, GMainContext* context)
{
    if (!context) context = g_main_context_get_thread_default();
    if (!context) context = g_main_context_default();
    std::lock_guard<std::mutex> guard(g_windowsLock);
    WindowHandle handle = g_nextWindow++;
    g_windows[handle] = WindowEntry{std::make_shared<WindowProcedure>(std::move(procedure)),
                                    g_main_context_ref(context)};
    return handle;
}

void UnregisterWindow(WindowHandle window)
{
    GMainContext* context = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_windowsLock);
        auto it = g_windows.find(window);
        if (it == g_windows.end()) return;
        context = it->second.context;
        g_windows.erase(it);
    }
    g_main_context_unref(context);
}

bool IsWindow(WindowHandle window)
{
    std::lock_guard<std::mutex> guard(g_windowsLock);
    // The counter starts at 0x1000, so 0 is never registered; the check keeps 0 false explicitly.
    return window != 0 && g_windows.count(window) != 0;
}

bool PostToWindow(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                  std::unique_ptr<std::wstring> text)
{
    std::lock_guard<std::mutex> guard(g_windowsLock);
    auto it = g_windows.find(window);
    if (it == g_windows.end()) return false;
    // When the window is gone, the early return destroys the text's unique_ptr, which frees it.
    auto* delivery = new Delivery{window, WindowMessage{message, wParam, lParam, std::move(text)}};
    // Posted, never run inline, even when called on the UI thread itself.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, Deliver, delivery, FreeDelivery);
    // Attached under the lock, so UnregisterWindow cannot release the context reference between
    // the lookup and the attach.
    g_source_attach(source, it->second.context);
    // Only this function's reference is dropped; the context holds the source until it is
    // dispatched.
    g_source_unref(source);
    return true;
}

bool PostPageCall(WindowHandle window, PageCallCode code, std::wstring text)
{
    return PostToWindow(window, WM_CALL_PAGE, 0, code, std::make_unique<std::wstring>(std::move(text)));
}

bool PostPageCall(WindowHandle window, PageCallCode code)
{
    return PostToWindow(window, WM_CALL_PAGE, 0, code);
}
