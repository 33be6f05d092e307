#include "host/HtmlControl.h"

#include "host/ExternalBridge.h"
#include "host/ResourceScheme.h"
#include "runtime/Descriptors.h"
#include "runtime/Files.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <gtk/gtk.h>
#include <json/json.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace {

const char* const kControlKey = "orvo-html-control";
const wchar_t* const kSourceName = L"HtmlControl";
// The program's icon among the page's resources (type 14, name 101).
const char* const kIconResource = "/14/101.png";
// A page function that never returns would otherwise hold the UI thread.
constexpr guint kScriptCallTimeoutMs = 10000;

std::string ProgramPathBytes()
{
    return ToNativePath(GetProgramPath());
}

bool IsFilteredKey(guint keyval, GdkModifierType state)
{
    switch (keyval) {
    case GDK_KEY_BackSpace:
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
    case GDK_KEY_F5:
        return true;
    default:
        break;
    }
    if (!(state & GDK_CONTROL_MASK)) return false;
    switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_f:
    case GDK_KEY_p:
    case GDK_KEY_o:
    case GDK_KEY_n:
    case GDK_KEY_l:
        return true;
    default:
        return false;
    }
}

bool IsWebAddress(const std::string& address)
{
    return g_ascii_strncasecmp(address.c_str(), "http://", 7) == 0 ||
           g_ascii_strncasecmp(address.c_str(), "https://", 8) == 0;
}

}  // namespace

// The GTK and WebKit signal handlers, with access to the window's insides.
struct HtmlControlSignals {
    static void ServeResource(WebKitURISchemeRequest* request, gpointer)
    {
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        auto* control = view ? static_cast<HtmlControl*>(g_object_get_data(G_OBJECT(view), kControlKey)) : nullptr;
        const char* rawPath = webkit_uri_scheme_request_get_path(request);
        gchar* path = g_uri_unescape_string(rawPath ? rawPath : "", nullptr);
        std::string resource;
        if (control && path) resource = MapResourcePath(path, ProgramPathBytes(), control->resourcePrefix);
        g_free(path);

        GBytes* bytes = nullptr;
        if (!resource.empty()) bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (!bytes) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No resource for %s",
                                        webkit_uri_scheme_request_get_uri(request));
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        const std::string type = ResourceContentType(resource);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", type.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean OnScriptDialog(WebKitWebView* view, WebKitScriptDialog* dialog, HtmlControl* self)
    {
        std::string request;
        if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_PROMPT &&
            TakeBridgeMessage(webkit_script_dialog_get_message(dialog), self->bridgeToken, request)) {
            std::string answer;
            // The bridge is the program's own page's alone. Asked on every
            // call: the address a document shows can change under it.
            const char* document = webkit_web_view_get_uri(view);
            if (IsPageDocument(document, self->PageAddress())) {
                self->HandleBridgeCall(request, answer);
            } else {
                self->logger.Write(L"window.external refused to " + Utf8ToString(document ? document : ""),
                                   ::LogError, kSourceName, __LINE__);
                answer = BridgeErrorAnswer("window.external is not available");
            }
            webkit_script_dialog_prompt_set_text(dialog, answer.c_str());
            return TRUE;
        }
        // The page runs silent: it never puts up a dialog box.
        // Leaving the page is never held up by a question either.
        WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
        if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
            webkit_script_dialog_confirm_set_confirmed(dialog, type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM);
        return TRUE;
    }

    // The main view shows the program's page and nothing else: any other
    // address is refused, and a web address the user opens from the page (a
    // link, window.open) goes to the desktop's browser instead. WebKit asks
    // the same for frames without telling them apart, so frames may show
    // only the program's own resources (no bridge there) or a blank page.
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   HtmlControl* self)
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
            (IsPageDocument(uri, self->PageAddress()) || self->IsOwnResource(uri) ||
             g_str_equal(uri, "about:blank") || g_str_equal(uri, "about:srcdoc"))) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        // Only what the user asked for leaves for the browser, never a
        // redirect or a page's own script moving the view.
        const std::string address = uri ? uri : "";
        if (IsWebAddress(address) && webkit_navigation_action_is_user_gesture(action) &&
            !webkit_navigation_action_is_redirect(action))
            self->OpenOutsideAddress(address);
        return TRUE;
    }

    static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, HtmlControl* self)
    {
        // The policy above cannot tell the view from a frame, so it lets the
        // program's other resources through for frames. The view itself (the
        // only one this signal speaks of) goes back to the page at once,
        // without a spin where the page's address never matches.
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_COMMITTED && !IsPageDocument(uri, self->PageAddress())) {
            ReloadPage(view, self, L"The view left the page for " + Utf8ToString(uri ? uri : ""));
            return;
        }
        if (event != WEBKIT_LOAD_FINISHED) return;
        if (IsPageDocument(uri, self->PageAddress())) self->crashReloads = 0;
        ++self->pageLoads;
        self->OnDocumentComplete();
    }

    static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                       HtmlControl* self)
    {
        // The page is the whole user interface, and the window shows only
        // once the page asks: without it the program would sit there blank,
        // or invisible. Load it again, but don't spin on a page that keeps
        // bringing its process down.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        ReloadPage(view, self, L"The page's process ended; loading the page again");
    }

    // Loads the page again, saying why, unless it has been loaded again too
    // often since it last finished loading.
    static void ReloadPage(WebKitWebView* view, HtmlControl* self, const std::wstring& why)
    {
        if (self->crashReloads >= HtmlControl::kMaxCrashReloads) return;
        ++self->crashReloads;
        self->logger.Write(why, ::LogError, kSourceName, __LINE__);
        MarkDescriptorsCloseOnExec();
        webkit_web_view_load_uri(view, self->PageAddress().c_str());
    }

    static gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, HtmlControl* self)
    {
        self->caretRest.OnInput();
        if (!IsFilteredKey(event->keyval, static_cast<GdkModifierType>(event->state))) return FALSE;
        // The key still reaches the page (typing in fields works), but never
        // the window's accelerators or key bindings.
        gtk_window_propagate_key_event(GTK_WINDOW(widget), event);
        return TRUE;
    }

    static gboolean OnDelete(GtkWidget*, GdkEvent*, HtmlControl* self)
    {
        // The close button sends WM_CLOSE to the hook; it never destroys the
        // window or ends the loop by itself.
        WindowMessage message{WM_CLOSE, 0, 0, nullptr};
        intptr_t result = 0;
        self->ProcessWindowMessage(message, result);
        return TRUE;
    }

    static gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event, HtmlControl*)
    {
        if (event->width >= HtmlControl::kMinWidth && event->height >= HtmlControl::kMinHeight) return FALSE;
        WindowRect rect{event->x, event->y, event->x + event->width, event->y + event->height};
        HtmlControl::OnSizing(rect);
        gtk_window_move(GTK_WINDOW(widget), rect.left, rect.top);
        gtk_window_resize(GTK_WINDOW(widget), rect.right - rect.left, rect.bottom - rect.top);
        return FALSE;
    }

    static void OnDragDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                   guint, guint time, HtmlControl* self)
    {
        std::vector<std::string> uris;
        if (gchar** list = gtk_selection_data_get_uris(data)) {
            for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
            g_strfreev(list);
        }
        bool accepted = self->AcceptDroppedUris(uris);
        gtk_drag_finish(context, accepted, FALSE, time);
    }

    static gboolean DrainDeferred(gpointer data)
    {
        auto* self = static_cast<HtmlControl*>(data);
        self->drainSource = 0;
        self->DrainDeferred();
        return G_SOURCE_REMOVE;
    }
};

HtmlControl::HtmlControl(std::string prefix, std::wstring pipeName)
    : resourcePrefix(std::move(prefix)), instancePipe(std::move(pipeName)), bridgeToken(StringToUtf8(NewCompactGuid()))
{
    instancePipe.SetLogger(&logger);
    if (bridgeToken.empty()) bridgeToken = "orvo-external";
    bridgeToken = "\x01" + bridgeToken + "\x01";
    RegisterMethod(L"Show", [this](const ScriptArguments& a, ScriptResult* r) { Show(a, r); });
    RegisterMethod(L"SetTitle", [this](const ScriptArguments& a, ScriptResult* r) { SetTitle(a, r); });
    RegisterMethod(L"LogError", [this](const ScriptArguments& a, ScriptResult* r) { LogError(a, r); });
}

HtmlControl::~HtmlControl()
{
    Destroy();
    instancePipe.Stop();
    pendingScriptCalls.clear();
    externalMethodMap.clear();
    logger.Close();
}

bool HtmlControl::IsOwnResource(const char* uri) const
{
    const std::string page = PageAddress();
    const std::string folder = page.substr(0, page.rfind('/') + 1);
    return g_str_has_prefix(uri, folder.c_str());
}

std::string HtmlControl::PageAddress() const
{
    gchar* escaped = g_uri_escape_string(ProgramPathBytes().c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH, FALSE);
    std::string address = std::string("res://") + escaped + "/" + StringToUtf8(pageName);
    g_free(escaped);
    return address;
}

int HtmlControl::Run()
{
    Create();
    int result = RunMessageLoop();
    Destroy();
    return result;
}

void HtmlControl::Create()
{
    if (gtkWindow) return;
    gtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(gtkWindow);
    gtk_window_set_title(GTK_WINDOW(gtkWindow), "");
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(gtkWindow), nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(gtkWindow, "key-press-event", G_CALLBACK(HtmlControlSignals::OnKeyPress), this);
    g_signal_connect(gtkWindow, "delete-event", G_CALLBACK(HtmlControlSignals::OnDelete), this);
    g_signal_connect(gtkWindow, "configure-event", G_CALLBACK(HtmlControlSignals::OnConfigure), this);
    window = RegisterWindow([this](WindowMessage& message) { Deliver(message); }, g_main_context_default());
    OnCreate();
}

namespace {

// The page is plain HTML, script and pictures, redrawn every few seconds: it
// is drawn without GPU compositing (which in software alone kept a process
// busy and held a hundred MiB more) and without the features it never uses.
void ConfigureForOnePage(WebKitSettings* settings)
{
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_spatial_navigation(settings, FALSE);
}

}  // namespace

intptr_t HtmlControl::OnCreate()
{
    logger.Open();

    static bool schemeRegistered = false;
    WebKitWebContext* context = webkit_web_context_get_default();
    if (!schemeRegistered) {
        webkit_web_context_register_uri_scheme(context, "res", HtmlControlSignals::ServeResource, nullptr, nullptr);
        // One local page: no page cache for going back, the smallest caches.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // Overlay scrollbars kept the page redrawing for as long as the
        // pointer rested over a list; classic ones are still when idle.
        if (GtkSettings* gtkSettings = gtk_settings_get_default())
            g_object_set(gtkSettings, "gtk-overlay-scrolling", FALSE, nullptr);
        // The web view starts its processes keeping every descriptor not
        // marked close-on-exec: marked before each one starts.
        g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext*, gpointer) {
                             MarkDescriptorsCloseOnExec();
                         }), nullptr);
        schemeRegistered = true;
    }
    MarkDescriptorsCloseOnExec();

    webView = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_object_set_data(G_OBJECT(webView), kControlKey, this);
    WebKitSettings* settings = webkit_web_view_get_settings(webView);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    ConfigureForOnePage(settings);

    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(webView);
    // Injected into the page's own document only; never into a frame.
    const std::string page = PageAddress();
    const char* const pageOnly[] = {page.c_str(), nullptr};
    WebKitUserScript* bridge = webkit_user_script_new(
        ExternalBridgeScript(bridgeToken).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pageOnly, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);

    SetOutsideReads(outsideReads);

    g_signal_connect(webView, "script-dialog", G_CALLBACK(HtmlControlSignals::OnScriptDialog), this);
    g_signal_connect(webView, "load-changed", G_CALLBACK(HtmlControlSignals::OnLoadChanged), this);
    g_signal_connect(webView, "decide-policy", G_CALLBACK(HtmlControlSignals::OnDecidePolicy), this);
    g_signal_connect(webView, "web-process-terminated", G_CALLBACK(HtmlControlSignals::OnWebProcessTerminated), this);
    // Files dropped on the page are not opened by the browser; the window
    // takes them once the page has shown it.
    gtk_drag_dest_unset(GTK_WIDGET(webView));

    gtk_container_add(GTK_CONTAINER(gtkWindow), GTK_WIDGET(webView));
    gtk_widget_show(GTK_WIDGET(webView));
    webkit_web_view_load_uri(webView, PageAddress().c_str());
    gtk_widget_grab_focus(GTK_WIDGET(webView));
    caretRest.Watch(GTK_WIDGET(webView), [this] {
        // The focused field keeps its focus; only its caret is placed anew,
        // unseen by the page's own focus handlers.
        webkit_web_view_evaluate_javascript(
            webView,
            "(function () { var a = document.activeElement;"
            " if (!a || a === document.body || typeof a.focus !== 'function') return;"
            " var quiet = function (e) { e.stopImmediatePropagation(); }, kinds = ['blur', 'focusout', 'focus', 'focusin'];"
            " kinds.forEach(function (k) { window.addEventListener(k, quiet, true); });"
            " try { a.blur(); a.focus({ preventScroll: true }); }"
            " finally { kinds.forEach(function (k) { window.removeEventListener(k, quiet, true); }); } })();",
            -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return 0;
}

void HtmlControl::SetOutsideReads(std::vector<std::string> patterns)
{
    outsideReads = std::move(patterns);
    if (!webView) return;
    std::vector<const char*> list;
    for (const std::string& pattern : outsideReads) list.push_back(pattern.c_str());
    list.push_back(nullptr);
    webkit_web_view_set_cors_allowlist(webView, outsideReads.empty() ? nullptr : list.data());
}

int HtmlControl::RunMessageLoop()
{
    if (!closed) {
        loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        loop = nullptr;
    }
    closed = false;
    return loopResult;
}

void HtmlControl::Destroy()
{
    if (window) UnregisterWindow(window);
    window = 0;
    deferred.clear();
    if (drainSource) g_source_remove(drainSource);
    drainSource = 0;
    instancePipe.Stop();
    caretRest.Stop();
    if (gtkWindow) {
        if (webView) g_object_set_data(G_OBJECT(webView), kControlKey, nullptr);
        g_signal_handlers_disconnect_by_data(gtkWindow, this);
        if (webView) g_signal_handlers_disconnect_by_data(webView, this);
        gtk_widget_hide(gtkWindow);
        gtk_widget_destroy(gtkWindow);
        g_object_unref(gtkWindow);
        // No loop runs while the workers are waited for: without the flush
        // the window would stay on screen, frozen, until the process ends.
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    }
    gtkWindow = nullptr;
    webView = nullptr;
    acceptsDrops = false;
    shownByPage = false;
}

void HtmlControl::Deliver(WindowMessage& message)
{
    // A page method or script call is in progress: the page may be waiting
    // for us, so the message waits for it instead. Later messages queue
    // behind those already waiting, so that all keep their order.
    if (pageMethodDepth > 0 || scriptCallDepth > 0 || !deferred.empty()) {
        deferred.push_back(std::move(message));
        ScheduleDrain();
        return;
    }
    Dispatch(message);
}

void HtmlControl::Dispatch(WindowMessage& message)
{
    intptr_t result = 0;
    ProcessWindowMessage(message, result);
    if (message.message == WM_CLOSE) {
        // Only a posted close ends the loop, after its hook has run.
        loopResult = static_cast<int>(message.wParam);
        closed = true;
        // Quitting: the window goes at once, the save at exit follows.
        if (gtkWindow) gtk_widget_hide(gtkWindow);
        if (loop) g_main_loop_quit(loop);
    }
}

void HtmlControl::ScheduleDrain()
{
    if (deferred.empty() || drainSource || !window) return;
    drainSource = g_idle_add(HtmlControlSignals::DrainDeferred, this);
}

void HtmlControl::DrainDeferred()
{
    while (!deferred.empty() && pageMethodDepth == 0 && scriptCallDepth == 0) {
        WindowMessage message = std::move(deferred.front());
        deferred.pop_front();
        Dispatch(message);
    }
}

bool HtmlControl::ProcessWindowMessage(WindowMessage& message, intptr_t& result)
{
    bool handled = true;
    switch (message.message) {
    case WM_CLOSE:
        result = OnClose(message, handled);
        break;
    case WM_CALL_PAGE:
        result = OnCallPage(message, handled);
        break;
    case WM_OPEN_ARGUMENTS:
        result = OnOpenArguments(message, handled);
        // A later start waits until its message has been handled (a hook
        // that leaves it unhandled leaves its sender to try again).
        if (handled && message.wParam == 0 && message.lParam != 0) instancePipe.Acknowledge(message.lParam);
        break;
    case WM_DROPFILES:
        result = OnDropFiles(message, handled);
        break;
    case WM_COMMAND:
        result = OnCommand(message, handled);
        break;
    case WM_TRAY_NOTIFY:
        result = OnTrayNotify(message, handled);
        break;
    default:
        handled = false;
        break;
    }
    // Default processing of the program's messages is to do nothing.
    if (!handled) result = 0;
    return handled;
}

void HtmlControl::RegisterMethod(const std::wstring& name, MethodHandler handler)
{
    // The first registration of a name wins.
    int32_t dispId = kFirstDispId + static_cast<int32_t>(externalMethodMap.size());
    externalMethodMap.emplace(name, MethodEntry{dispId, std::move(handler)});
}

int32_t HtmlControl::FindDispId(const std::wstring& name) const
{
    auto it = externalMethodMap.find(name);
    return it == externalMethodMap.end() ? -1 : it->second.dispId;
}

int32_t HtmlControl::GetIDsOfNames(const std::wstring& name)
{
    int32_t dispId = FindDispId(name);
    if (dispId < 0) logger.Write(L"GetIDsOfNames: name unknown - " + name, LogInfo, kSourceName, __LINE__);
    return dispId;
}

bool HtmlControl::InvokeMethod(int32_t dispId, const ScriptArguments& arguments, ScriptResult* result)
{
    if (dispId < kFirstDispId) return false;
    for (auto& [name, entry] : externalMethodMap) {
        if (entry.dispId != dispId) continue;
        if (entry.handler) entry.handler(arguments, result);
        return true;
    }
    return false;
}

bool HtmlControl::HandleBridgeCall(const std::string& text, std::string& answer)
{
    BridgeRequest request = ParseBridgeRequest(text);
    if (request.kind == BridgeRequest::Kind::Lookup) {
        answer = BridgeLookupAnswer(GetIDsOfNames(request.name));
        return true;
    }
    if (request.kind != BridgeRequest::Kind::Call) {
        answer = BridgeErrorAnswer("window.external: malformed call");
        return false;
    }
    ScriptResult result;
    bool found = false;
    ++pageMethodDepth;
    try {
        found = InvokeMethod(request.dispId, request.arguments, &result);
    } catch (const std::exception& error) {
        logger.Write(L"Page method failed: " + Utf8ToString(error.what()), ::LogError, kSourceName, __LINE__);
        result.Clear();
    } catch (...) {
        logger.Write(L"Page method failed", ::LogError, kSourceName, __LINE__);
        result.Clear();
    }
    --pageMethodDepth;
    ScheduleDrain();
    answer = found ? BridgeResultAnswer(result) : BridgeErrorAnswer("window.external: no such method");
    return found;
}

namespace {

struct ScriptCall {
    bool done = false;
    bool timedOut = false;
    bool succeeded = false;
    ScriptResult result;
    GCancellable* cancellable = g_cancellable_new();
    ~ScriptCall() { g_object_unref(cancellable); }
};

void ScriptCallFinished(GObject* source, GAsyncResult* asyncResult, gpointer data)
{
    std::unique_ptr<std::shared_ptr<ScriptCall>> holder(static_cast<std::shared_ptr<ScriptCall>*>(data));
    ScriptCall& call = **holder;
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), asyncResult, &error);
    if (value) {
        if (!call.done) {
            call.succeeded = true;
            if (jsc_value_is_string(value)) {
                gchar* text = jsc_value_to_string(value);
                call.result.SetString(Utf8ToString(text ? text : ""));
                g_free(text);
            } else if (jsc_value_is_boolean(value)) {
                call.result.SetBool(jsc_value_to_boolean(value));
            }
        }
        g_object_unref(value);
    }
    if (error) g_error_free(error);
    call.done = true;
}

gboolean ScriptCallTimedOut(gpointer data)
{
    auto* call = static_cast<ScriptCall*>(data);
    call->timedOut = true;
    call->done = true;
    g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
}

std::string ArgumentsJson(const ScriptArguments& arguments)
{
    Json::Value list(Json::arrayValue);
    for (const ScriptValue& value : arguments.Values()) {
        switch (value.type) {
        case ScriptValueType::String:
            list.append(StringToUtf8(value.text));
            break;
        case ScriptValueType::Integer:
            list.append(value.integer);
            break;
        case ScriptValueType::Number:
            list.append(value.number);
            break;
        case ScriptValueType::Boolean:
            list.append(value.boolean);
            break;
        default:
            list.append(Json::Value());
            break;
        }
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, list);
}

}  // namespace

bool HtmlControl::CallScript(const std::wstring& name, const ScriptArguments& arguments, ScriptResult* result)
{
    std::lock_guard<std::recursive_mutex> guard(scriptLock);
    // Inside a page method the page is blocked waiting for our answer: a call
    // into it now could never finish.
    if (!webView || pageMethodDepth > 0) return false;

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(StringToUtf8(name).c_str()));
    g_variant_builder_add(&builder, "{sv}", "args", g_variant_new_string(ArgumentsJson(arguments).c_str()));
    static const char* const kBody =
        "var f = window[name];"
        "if (typeof f !== 'function') throw new TypeError(name + ' is not a function');"
        "return f.apply(window, JSON.parse(args));";

    // WebKit only reads the arguments and never takes the floating
    // reference: the call holds them and lets them go.
    GVariant* parameters = g_variant_ref_sink(g_variant_builder_end(&builder));
    auto call = std::make_shared<ScriptCall>();
    ++scriptCallDepth;
    webkit_web_view_call_async_javascript_function(webView, kBody, -1, parameters, nullptr, nullptr,
                                                   call->cancellable, ScriptCallFinished,
                                                   new std::shared_ptr<ScriptCall>(call));
    g_variant_unref(parameters);
    guint timeout = g_timeout_add(kScriptCallTimeoutMs, ScriptCallTimedOut, call.get());
    // Wait here, keeping the loop running: the page may call window.external
    // while its function runs.
    while (!call->done) g_main_context_iteration(nullptr, TRUE);
    if (!call->timedOut) g_source_remove(timeout);
    --scriptCallDepth;
    ScheduleDrain();

    if (result) *result = call->succeeded ? call->result : ScriptResult();
    return call->succeeded;
}

bool HtmlControl::CallScriptOnChange(const std::wstring& name, const std::wstring& text, ShownText& shown)
{
    if (shown.pageLoad != 0 && shown.pageLoad == pageLoads && shown.text == text) return true;
    if (!CallScript(name, ScriptArguments::One(text), nullptr)) {
        shown = ShownText();
        return false;
    }
    shown = {pageLoads, text};
    return true;
}

void HtmlControl::OnDocumentComplete()
{
    while (!pendingScriptCalls.empty()) {
        std::wstring name = pendingScriptCalls.front();
        if (!CallScript(name, ScriptArguments(), nullptr)) break;
        // The call may have run this loop again (a nested load); take the
        // entry only if it is still the one that was called.
        if (!pendingScriptCalls.empty() && pendingScriptCalls.front() == name) pendingScriptCalls.pop_front();
    }
    OnPageLoaded();
}

void HtmlControl::Show(const ScriptArguments& arguments, ScriptResult*)
{
    if (!gtkWindow) return;
    GtkWindow* gtk = GTK_WINDOW(gtkWindow);

    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource((resourcePrefix + kIconResource).c_str(), nullptr)) {
        gtk_window_set_icon(gtk, icon);
        g_object_unref(icon);
    }

    // The reference rectangle: the desktop, that is the primary monitor.
    GdkDisplay* display = gtk_widget_get_display(gtkWindow);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle desktop{0, 0, 0, 0};
    if (monitor) gdk_monitor_get_geometry(monitor, &desktop);
    const int32_t left = desktop.x, top = desktop.y;
    const int32_t right = desktop.x + desktop.width, bottom = desktop.y + desktop.height;

    auto numbers = [&](size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i)
            if (!arguments.IsNumber(i)) return false;
        return true;
    };
    bool place = false;
    int32_t x = 0, y = 0, width = 0, height = 0;
    if (arguments.Count() == 2 && numbers(0, 2)) {
        width = arguments.Integer(0);
        height = arguments.Integer(1);
        x = static_cast<int32_t>((static_cast<int64_t>(left) + right - width) / 2);
        y = static_cast<int32_t>((static_cast<int64_t>(top) + bottom - height) / 2);
        place = true;
    } else if (arguments.Count() == 4 && numbers(0, 4)) {
        x = left + arguments.Integer(0);
        y = top + arguments.Integer(1);
        width = arguments.Integer(2);
        height = arguments.Integer(3);
        place = true;
    } else if (arguments.Count() == 5 && arguments.String(0) == L"mouse" && numbers(1, 4)) {
        gint cursorX = 0, cursorY = 0;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
            gdk_device_get_position(pointer, nullptr, &cursorX, &cursorY);
        x = cursorX + arguments.Integer(1);
        y = cursorY + arguments.Integer(2);
        width = arguments.Integer(3);
        height = arguments.Integer(4);
        place = true;
    }
    // Other forms leave the window where and as large as it is. After a
    // reload the window stays where, as large and as visible as it was, and
    // the start-up command was handed on already.
    const bool reloaded = shownByPage;
    shownByPage = true;
    if (place && !reloaded) {
        gtk_window_move(gtk, x, y);
        if (width > 0 && height > 0) gtk_window_resize(gtk, width, height);
    }

    if (reloaded) {
        logger.Write(L"The page was loaded again; the window keeps its state", LogInfo, kSourceName, __LINE__);
    } else if (startupCommand == L"/autorun") {
        startupCommand.clear();
    } else {
        gtk_widget_show(gtkWindow);
        gtk_window_present(gtk);
    }

    PostToWindow(window, WM_CALL_PAGE, window, PageCallSetMainWindow);
    // The start-up command goes first; what later starts handed over while
    // the page was loading follows it.
    if (!reloaded && !startupCommand.empty()) PostToWindow(window, WM_OPEN_ARGUMENTS, 1, 0);
    instancePipe.StartServer();
    instancePipe.SetTargetWindow(window);

    static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    if (!acceptsDrops) {
        acceptsDrops = true;
        gtk_drag_dest_set(gtkWindow, GTK_DEST_DEFAULT_ALL, kUriList, 1, GDK_ACTION_COPY);
        g_signal_connect(gtkWindow, "drag-data-received", G_CALLBACK(HtmlControlSignals::OnDragDataReceived), this);
    }

    if (trayData) {
        trayData->SetWindow(window);
        trayData->Add();
    }
}

void HtmlControl::SetTitle(const ScriptArguments& arguments, ScriptResult*)
{
    if (!arguments.IsString(0) || !gtkWindow) return;
    gtk_window_set_title(GTK_WINDOW(gtkWindow), StringToUtf8(arguments.String(0)).c_str());
}

void HtmlControl::LogError(const ScriptArguments& arguments, ScriptResult*)
{
    if (!arguments.IsString(0)) return;
    logger.Write(arguments.String(0), ::LogError, kSourceName, __LINE__);
}

void HtmlControl::OnSizing(WindowRect& rect)
{
    // Process-wide, as only the UI thread sizes windows.
    static WindowRect previous;
    if (rect.right - rect.left < kMinWidth) {
        if (previous.left < rect.left) rect.left = rect.right - kMinWidth;
        if (rect.right < previous.right) rect.right = rect.left + kMinWidth;
    }
    if (rect.bottom - rect.top < kMinHeight) {
        if (previous.top < rect.top) rect.top = rect.bottom - kMinHeight;
        if (rect.bottom < previous.bottom) rect.bottom = rect.top + kMinHeight;
    }
    previous = rect;
}

std::vector<std::wstring> HtmlControl::DroppedFiles(const WindowMessage& message)
{
    std::vector<std::wstring> files;
    if (!message.text) return files;
    const std::wstring& text = *message.text;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\0', start);
        if (end == std::wstring::npos) end = text.size();
        if (end > start) files.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

bool HtmlControl::AcceptDroppedUris(const std::vector<std::string>& uris)
{
    // Each file name ends with a zero, which no path contains.
    auto text = std::make_unique<std::wstring>();
    for (const std::string& uri : uris) {
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (!path) continue;
        *text += FromNativePath(path);
        text->push_back(L'\0');
        g_free(path);
    }
    if (text->empty() || !window) return false;
    return PostToWindow(window, WM_DROPFILES, 0, 0, std::move(text));
}
