// Messages posted to a window from any thread, delivered on the thread that
// runs the window's GLib main context (the UI thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _GMainContext GMainContext;

// 0 is no window.
using WindowHandle = uintptr_t;

// The program's own window messages.
enum WindowMessageId : uint32_t {
    WM_CLOSE = 0x0010,
    WM_COMMAND = 0x0111,
    WM_DROPFILES = 0x0233,
    WM_USER = 0x0400,
    WM_OPEN_ARGUMENTS = WM_USER + 1,
    WM_CALL_PAGE = WM_USER + 5,
    // Stands for the message registered under
    // "vjjwksu_N6V3JZL00XMV803131545967RN7994RG".
    WM_TRAY_NOTIFY = 0xC000,
};

// lParam of WM_CALL_PAGE: which page function receives the posted text.
enum PageCallCode : uint32_t {
    PageCallShowResult = 0,
    PageCallShowDownload = 1,
    PageCallShowTotalSpeeds = 2,
    PageCallPlayItemAdded = 3,
    PageCallPlayItemDeleted = 4,
    PageCallPlayItemUpdateThumbnail = 5,
    PageCallShowDownloadTab = 6,
    PageCallNothing = 7,
    PageCallSetDownloadFolder = 8,
    PageCallDownloadInstallFinished = 9,
    PageCallShowVPNWarning = 10,
    PageCallSetMainWindow = 11,
};

struct WindowMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
    // The text that travels with the message (in place of a BSTR in wParam);
    // the receiver owns it. Null when none was posted.
    std::unique_ptr<std::wstring> text;
};

using WindowProcedure = std::function<void(WindowMessage&)>;

// Creates a live window whose messages run `procedure` on `context` (the
// thread-default main context when null, else the global default).
WindowHandle RegisterWindow(WindowProcedure procedure, GMainContext* context = nullptr);
// The window is gone: messages still queued for it are dropped, texts freed.
void UnregisterWindow(WindowHandle window);
bool IsWindow(WindowHandle window);

// Callable from any thread; false (and the text freed) when the window is gone.
bool PostToWindow(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                  std::unique_ptr<std::wstring> text = nullptr);
// WM_CALL_PAGE with a text argument.
bool PostPageCall(WindowHandle window, PageCallCode code, std::wstring text);
// WM_CALL_PAGE without an argument.
bool PostPageCall(WindowHandle window, PageCallCode code);
