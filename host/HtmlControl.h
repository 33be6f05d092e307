// The program's top-level window: a GTK window whose web view shows the page
// from the program's own resources, the page's window.external methods, calls
// into page script, and the message routing to the hooks of the main window.
#pragma once

#include "host/CaretRest.h"
#include "host/NotifyIcon.h"
#include "host/ScriptValues.h"
#include "platform/InstancePipe.h"
#include "platform/WindowMessaging.h"
#include "runtime/Logger.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebView WebKitWebView;

// A window rectangle in screen pixels.
struct WindowRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool operator==(const WindowRect&) const = default;
};

class HtmlControl {
public:
    // A page method: reads the call's arguments and may fill the result slot
    // (which may be null when the caller wants no result).
    using MethodHandler = std::function<void(const ScriptArguments& arguments, ScriptResult* result)>;
    struct MethodEntry {
        int32_t dispId = 0;
        MethodHandler handler;
    };
    // Name (exact, case-sensitive) to entry.
    using ExternalMethodMap = std::map<std::wstring, MethodEntry>;

    static constexpr int32_t kFirstDispId = 100000;
    static constexpr int32_t kMinWidth = 700;
    static constexpr int32_t kMinHeight = 610;
    static constexpr const char* kDefaultResourcePrefix = "/orvo/page";

    // resourcePrefix: where the page's files are in the GResource table.
    // pipeName: the instance pipe the window serves once the page is shown.
    explicit HtmlControl(std::string resourcePrefix = kDefaultResourcePrefix,
                         std::wstring pipeName = InstancePipe::kPipeName);
    virtual ~HtmlControl();
    HtmlControl(const HtmlControl&) = delete;
    HtmlControl& operator=(const HtmlControl&) = delete;

    // Creates the hidden window, runs the message loop until a posted WM_CLOSE
    // has been handled, destroys the window and returns that message's wParam.
    int Run();
    // The steps of Run, for callers that drive the loop themselves.
    void Create();
    int RunMessageLoop();
    void Destroy();

    // The message map: routes the program's messages to the hooks. False when
    // the message was not handled (it then gets default processing: nothing).
    bool ProcessWindowMessage(WindowMessage& message, intptr_t& result);

    // Page methods.
    void RegisterMethod(const std::wstring& name, MethodHandler handler);
    template <class Derived>
    void RegisterMethod(const std::wstring& name, void (Derived::*member)(const ScriptArguments&, ScriptResult*))
    {
        Derived* self = static_cast<Derived*>(this);
        RegisterMethod(name, [self, member](const ScriptArguments& a, ScriptResult* r) { (self->*member)(a, r); });
    }
    // The name's dispatch identifier, or -1.
    int32_t FindDispId(const std::wstring& name) const;
    // Resolves a name as the page's window.external does: an unknown name is
    // logged at Info and gives -1.
    int32_t GetIDsOfNames(const std::wstring& name);
    // Calls the handler with that identifier; false when none has it.
    bool InvokeMethod(int32_t dispId, const ScriptArguments& arguments, ScriptResult* result);
    const ExternalMethodMap& GetExternalMethodMap() const { return externalMethodMap; }

    // Calls the page's global function `name` and waits for it on this thread
    // (the loop keeps running meanwhile). True when the function exists and
    // returned without throwing; its result goes into `result` when given.
    bool CallScript(const std::wstring& name, const ScriptArguments& arguments, ScriptResult* result);
    // Runs the calls queued in pendingScriptCalls, oldest first, stopping at the
    // first that fails. Runs whenever the page has finished loading.
    void OnDocumentComplete();
    // How many times the page has finished loading: a new load knows nothing
    // of what earlier ones were shown.
    unsigned PageLoadCount() const { return pageLoads; }
    // The text a page function last took, and the page load that took it.
    struct ShownText {
        unsigned pageLoad = 0;
        std::wstring text;
    };
    // Calls the page function `name` with `text`, unless this page load has
    // already taken that very text through `shown` (a status pass that repeats
    // itself changes nothing there). True when the page has the text.
    bool CallScriptOnChange(const std::wstring& name, const std::wstring& text, ShownText& shown);

    // The page methods of this class.
    void Show(const ScriptArguments& arguments, ScriptResult* result);
    void SetTitle(const ScriptArguments& arguments, ScriptResult* result);
    void LogError(const ScriptArguments& arguments, ScriptResult* result);

    // The minimum-size rule for a window rectangle being dragged: an edge that
    // moved inwards past the minimum is put back at the minimum's distance
    // from the opposite edge. The previous rectangle is kept between calls.
    static void OnSizing(WindowRect& rect);

    // The files of a WM_DROPFILES message.
    static std::vector<std::wstring> DroppedFiles(const WindowMessage& message);
    // Turns a dropped text/uri-list into WM_DROPFILES (local files only).
    bool AcceptDroppedUris(const std::vector<std::string>& uris);

    WindowHandle GetWindow() const { return window; }
    GtkWidget* GetGtkWindow() const { return gtkWindow; }
    WebKitWebView* GetWebView() const { return webView; }
    Logger& GetLogger() { return logger; }
    InstancePipe& GetInstancePipe() { return instancePipe; }
    // "res://" + program path + "/main.html".
    std::string PageAddress() const;
    // Whether an address names one of the program's own resources.
    bool IsOwnResource(const char* uri) const;

    // Outside addresses the page may read without the CORS headers that
    // plain servers do not send, as the page's original browser allowed its
    // own pages: WebKit URI patterns ("https://host/path/*").
    void SetOutsideReads(std::vector<std::string> patterns);

    void SetStartupCommand(std::wstring command) { startupCommand = std::move(command); }
    const std::wstring& GetStartupCommand() const { return startupCommand; }

protected:
    // The six hooks of the main window. Each gets the message with its wParam,
    // lParam and text, and `handled` set; clearing it asks for default
    // processing.
    virtual intptr_t OnCallPage(WindowMessage& message, bool& handled) = 0;
    virtual intptr_t OnOpenArguments(WindowMessage& message, bool& handled) = 0;
    virtual intptr_t OnClose(WindowMessage& message, bool& handled) = 0;
    virtual intptr_t OnTrayNotify(WindowMessage& message, bool& handled) = 0;
    virtual intptr_t OnCommand(WindowMessage& message, bool& handled) = 0;
    virtual intptr_t OnDropFiles(WindowMessage& message, bool& handled) = 0;

    // Builds the web view and loads the page.
    virtual intptr_t OnCreate();
    // A web address the user opened from the page, which the main view does
    // not show: the application hands it to the desktop's browser.
    virtual void OpenOutsideAddress(const std::string& address) { (void)address; }
    // After every load of the page, once the queued calls ran: a new load
    // knows nothing of what an earlier one showed.
    virtual void OnPageLoaded() {}

    // Failed page calls waiting for the page to finish loading, oldest first.
    std::list<std::wstring> pendingScriptCalls;
    // The notification-area icon, when the application made one; not owned.
    NotifyIcon* trayData = nullptr;

private:
    friend struct HtmlControlSignals;

    void Deliver(WindowMessage& message);
    void Dispatch(WindowMessage& message);
    void ScheduleDrain();
    void DrainDeferred();
    bool HandleBridgeCall(const std::string& request, std::string& answer);

    const std::string resourcePrefix;
    GtkWidget* gtkWindow = nullptr;
    WebKitWebView* webView = nullptr;
    CaretRest caretRest;
    const std::wstring pageName = L"main.html";
    // Held around every call into page script; the UI thread may enter again.
    std::recursive_mutex scriptLock;
    std::wstring startupCommand;
    Logger logger;
    InstancePipe instancePipe;
    ExternalMethodMap externalMethodMap;

    WindowHandle window = 0;
    GMainLoop* loop = nullptr;
    int loopResult = 0;
    // Window messages wait here while a page method or a script call is in
    // progress, so that nothing calls into a page that is waiting for us.
    std::deque<WindowMessage> deferred;
    int pageMethodDepth = 0;
    int scriptCallDepth = 0;
    unsigned int drainSource = 0;
    // A posted WM_CLOSE has been handled: the loop ends (or does not start).
    bool closed = false;
    bool acceptsDrops = false;
    // The page has called Show once: a page loaded again (after its process
    // died) finds the window as the user left it.
    bool shownByPage = false;
    std::vector<std::string> outsideReads;
    // Known only to the injected script: marks its prompts as bridge calls.
    std::string bridgeToken;
    // Loads of the page again (its process died, or the view left it), since
    // the page last finished loading.
    static constexpr int kMaxCrashReloads = 3;
    int crashReloads = 0;
    unsigned pageLoads = 0;
};
