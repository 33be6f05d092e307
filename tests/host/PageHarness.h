// The program's own page in the engine users have (WebKitGTK), as the tests
// drive it: the window with the native methods the page calls answered as
// the program answers them, key presses sent to the window as the keyboard
// gives them, and page code run and read back.
#pragma once

#include "host/HtmlControl.h"
#include "page/PageResources.h"
#include "runtime/Text.h"
#include "tests/support/KeyPress.h"
#include "tests/support/MainLoopPump.h"
#include "tests/support/ProgramSandbox.h"
#include "tests/support/QuietControl.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace page_harness {

using namespace std::chrono_literals;
using test_support::PumpFor;
using test_support::PumpUntil;

// The window on the program's page, with the native methods the page calls
// answered as the program answers them, and counted.
class PageWindow : public QuietControl {
public:
    std::map<std::string, int> calls;

    PageWindow()
        : QuietControl(kDefaultResourcePrefix, L"orvo-page-keys-" + std::to_wstring(::getpid()))
    {
        RegisterMethod(L"GetTorrentsList", [](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetString(L"");
        });
        RegisterMethod(L"SetTorrentsList", [](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetString(L"saved");
        });
        RegisterMethod(L"GetLocalSettings", [](const ScriptArguments&, ScriptResult* r) {
            // A recent update check: none is scheduled.
            if (r)
                r->SetString(L"{\"downloadFolder\":\"/tmp\",\"downloadSpeed\":0,\"enableSystemTray\":1,"
                             L"\"enableVPNTraffic\":0,\"uploadSpeed\":0,\"lastCheckForUpdate\":\"" +
                             std::to_wstring(time(nullptr)) + L"\"}");
        });
        RegisterMethod(L"AddTorrent", [this](const ScriptArguments&, ScriptResult* r) {
            ++calls["AddTorrent"];
            if (r) r->SetString(std::to_wstring(100 + calls["AddTorrent"]));
        });
        RegisterMethod(L"IsDefaultApp", [](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetBool(true);
        });
        RegisterMethod(L"IsStartupApp", [](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetBool(false);
        });
        for (const wchar_t* name : {L"StopTorrent", L"ResumeTorrent", L"RemoveTorrent", L"OpenContainingFolder",
                                    L"OpenFileDefault", L"SetLocalSettings", L"PauseSession", L"Search",
                                    L"SetDownloadFolder", L"SetDefaultApp", L"SetStartupApp"}) {
            const std::string key = StringToUtf8(name);
            RegisterMethod(name, [this, key](const ScriptArguments&, ScriptResult* r) {
                ++calls[key];
                if (r && key == "SetLocalSettings") r->SetString(L"saved");
            });
        }
    }
};

struct JsCall {
    bool done = false;
    std::string text;
};

// Runs `body` in the page with `arg` bound as a string; its value as text.
inline std::string RunJs(WebKitWebView* view, const std::string& body, const std::string& arg = std::string())
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "arg", g_variant_new_string(arg.c_str()));
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    JsCall call;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, arguments, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* c = static_cast<JsCall*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                gchar* text = jsc_value_to_string(value);
                c->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                c->text = std::string("error: ") + (error ? error->message : "?");
            }
            if (error) g_error_free(error);
            c->done = true;
        },
        &call);
    g_variant_unref(arguments);
    PumpUntil([&] { return call.done; }, 30s);
    return call.text;
}

// What a screen reader and the keyboard are told about the focused element:
// its id or first class, and "hidden" when it lies in a tab not shown.
inline const char* const kActive =
    "var a = document.activeElement;"
    "if (!a || a === document.body) return 'BODY';"
    "var name = a.id || (a.className && String(a.className).split(' ')[0]) || a.tagName;"
    "return a.closest('.pane-hidden') ? 'hidden:' + name : name;";

class PageHarness : public ::testing::Test {
protected:
    // GTK on an X server of the test's own and the program's page
    // resources; the page's requests to outside hosts go nowhere.
    static void StartGtk()
    {
        // What the page does with the keyboard follows which window X gives
        // the input focus to (:focus styles, focus events, document.hasFocus):
        // on a display shared with other tests, a window they map takes it.
        static PrivateDisplay display;
        std::string why;
        ASSERT_TRUE(display.Start(1280, 1024, why)) << why;
        setenv("DISPLAY", display.Name().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display on " << display.Name();
        OrvoPageResourcesRegister();
        // The page's requests to outside hosts go to a port where nothing
        // listens: they fail at once, as they may.
        WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
        WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
    }

    void SetUp() override
    {
        window = std::make_unique<PageWindow>();
        window->Create();
        ASSERT_TRUE(PumpUntil([&] { return Js("return typeof tabDownload === 'object' && tabDownload ? 'y' : 'n';") == "y"; },
                              60s))
            << "the page did not load";
        ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(window->GetGtkWindow()); }))
            << "the page did not show its window";
        // The window has the input focus, as the one a user types in has; no
        // window manager gives it, so it is asked of X.
        gtk_window_present(GTK_WINDOW(window->GetGtkWindow()));
        ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(window->GetGtkWindow())); }))
            << "the window never had the input focus";
        gtk_widget_grab_focus(GTK_WIDGET(window->GetWebView()));
        ASSERT_TRUE(PumpUntil([&] { return Js("return String(document.hasFocus());") == "true"; }))
            << "the page never had the focus";
        // Key releases the page has seen: each press waits for its own.
        Js("window.keyUps = 0; document.addEventListener('keyup', function () { window.keyUps++; }, true); return '';");
    }

    void TearDown() override
    {
        if (window) window->Destroy();
        window.reset();
    }

    std::string Js(const std::string& body, const std::string& arg = std::string())
    {
        return RunJs(window->GetWebView(), body, arg);
    }

    // A key pressed and released on the window, as the keyboard gives it;
    // returns once the page has seen the release.
    void Key(guint keyval, GdkModifierType state = GdkModifierType(0))
    {
        SendKey(window->GetGtkWindow(), keyval, state);
        ++keysSent;
        const std::string want = std::to_string(keysSent);
        ASSERT_TRUE(PumpUntil([&] { return Js("return String(window.keyUps);") == want; }, 20s))
            << "the page never saw key " << keyval;
    }

    std::string Active() { return Js(kActive); }

    // A status pass of `count` downloads, as the status loop gives it.
    void Downloads(int count)
    {
        std::ostringstream items;
        items << '[';
        for (int i = 0; i < count; ++i) {
            char key[41];
            std::snprintf(key, sizeof key, "%08x%032x", i, 0xabc);
            items << (i ? "," : "") << "{\"id\":\"" << i << "\",\"key\":\"" << key
                  << "\",\"name\":\"Download " << i << "\",\"category\":\"Video\",\"percent\":" << (i * 7 % 100)
                  << ",\"size\":\"1048576\",\"downSpeed\":2048,\"upSpeed\":1024,\"eta\":\"1m 5s\",\"seeders\":3,"
                  << "\"leechers\":1,\"peers\":4,\"ratio\":\"0.50\",\"paused\":false,\"error\":\"\",\"url\":\"\","
                  << "\"file\":\"/tmp/t" << i << ".torrent\",\"folder\":\"/tmp\",\"containingFolder\":\"/tmp\"}";
        }
        items << ']';
        Js("ShowDownload(arg); return '';", items.str());
    }

    // Tab presses from where the focus is until `id` has it (at most
    // `limit`); every stop on the way is recorded.
    int TabsUntil(const std::string& id, int limit, std::vector<std::string>& stops)
    {
        for (int presses = 1; presses <= limit; ++presses) {
            Key(GDK_KEY_Tab);
            stops.push_back(Active());
            if (stops.back() == id) return presses;
        }
        return -1;
    }

    std::unique_ptr<PageWindow> window;
    int keysSent = 0;
};

inline std::string Join(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : " ") + p;
    return text;
}

}  // namespace page_harness
