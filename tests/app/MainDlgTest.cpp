// The main window with real GTK and WebKitGTK (under Xvfb in the test run),
// a real engine on loopback, and a small page of the tests' own that records
// the page functions the window calls.
#include "app/MainDlg.h"

#include "MainWindowFixture.h"
#include "app/QuitConfirmation.h"
#include "engine/EngineNetwork.h"
#include "engine/EngineSession.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "services/ServiceConfig.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <future>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <json/json.h>
#include <libtorrent/session.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

using test_support::PumpFor;
using test_support::PumpUntil;

class MainWindow : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // The window logs what it does when its log file is there.
        WriteBytes(sandbox->Program() / "OrvoTelm.log", "");
    }

    // A main window with a started engine, its page loaded; shown by the page
    // unless asked not to.
    void Start(bool tray = true, const std::wstring& startupCommand = L"", bool show = true)
    {
        ASSERT_NO_FATAL_FAILURE(StartEngine(tray, startupCommand));
        ASSERT_NO_FATAL_FAILURE(CreateWindow(show));
    }

    // Runs the window's message loop until a posted close ends it; a guard
    // ends it with 99 when nothing does within the limit.
    int RunLoop(std::chrono::milliseconds limit = 20s)
    {
        WindowHandle window = dialog->GetWindow();
        guint guard = g_timeout_add(static_cast<guint>(limit.count()), +[](gpointer data) -> gboolean {
            PostToWindow(reinterpret_cast<WindowHandle>(data), WM_CLOSE, 99, 0);
            return G_SOURCE_REMOVE;
        }, reinterpret_cast<gpointer>(window));
        int result = dialog->RunMessageLoop();
        if (result != 99) g_source_remove(guard);
        return result;
    }

};

// Answers the quit question when it comes up, ticking the check box or not.
struct QuestionAnswerer {
    int response;
    bool dontAskAgain;
    int asked = 0;
    std::string text;
    std::string title;
    guint source = 0;

    QuestionAnswerer(int response, bool dontAskAgain) : response(response), dontAskAgain(dontAskAgain)
    {
        source = g_timeout_add(50, Tick, this);
    }
    ~QuestionAnswerer() { g_source_remove(source); }

    static GtkWidget* FindCheck(GtkWidget* widget)
    {
        if (GTK_IS_CHECK_BUTTON(widget)) return widget;
        if (!GTK_IS_CONTAINER(widget)) return nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        GtkWidget* found = nullptr;
        for (GList* c = children; c && !found; c = c->next) found = FindCheck(GTK_WIDGET(c->data));
        g_list_free(children);
        return found;
    }

    static gboolean Tick(gpointer data)
    {
        auto* self = static_cast<QuestionAnswerer*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            GtkWidget* widget = GTK_WIDGET(w->data);
            if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
            ++self->asked;
            gchar* text = nullptr;
            g_object_get(widget, "text", &text, nullptr);
            self->text = text ? text : "";
            g_free(text);
            self->title = gtk_window_get_title(GTK_WINDOW(widget)) ? gtk_window_get_title(GTK_WINDOW(widget)) : "";
            if (GtkWidget* check = FindCheck(widget))
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), self->dontAskAgain);
            gtk_dialog_response(GTK_DIALOG(widget), self->response);
            break;
        }
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
    }
};

// An XEmbed system tray on the test's display, as panels without
// StatusNotifier support provide: the tray selection is owned.
struct SystemTrayOnScreen {
    GtkWidget* manager = gtk_invisible_new();
    GdkAtom selection = nullptr;
    SystemTrayOnScreen()
    {
        gtk_widget_realize(manager);
        GdkDisplay* display = gdk_display_get_default();
        const std::string name =
            "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display)));
        selection = gdk_atom_intern(name.c_str(), FALSE);
        EXPECT_TRUE(gdk_selection_owner_set_for_display(display, gtk_widget_get_window(manager), selection,
                                                        GDK_CURRENT_TIME, FALSE));
    }
    // Destroying the owner gives the selection up only while it still owns
    // it: another test's tray on the same display stays.
    ~SystemTrayOnScreen() { gtk_widget_destroy(manager); }
};

}  // namespace

TEST_F(MainWindow, PageMethodsGetTheirDispatchIdentifiersInRegistrationOrder)
{
    TestDlg dlg(PipeName());
    const wchar_t* const names[] = {
        L"Show", L"SetTitle", L"LogError", L"Search", L"AddTorrent", L"StopTorrent", L"ResumeTorrent",
        L"RemoveTorrent", L"OpenContainingFolder", L"OpenFileDefault", L"GetTorrentsList", L"SetTorrentsList",
        L"GetLocalNotifications", L"SetLocalNotifications", L"GetLocalSettings", L"SetLocalSettings",
        L"GetPlayItems", L"SetDefaultApp", L"IsDefaultApp", L"SetStartupApp", L"IsStartupApp",
        L"SetDownloadFolder", L"GetDefaultDownloadFolder", L"DownloadAndInstall", L"GetCurrentVersion",
        L"PauseSession", L"ShowMainWindow", L"ResizeWindow"};
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(dlg.FindDispId(names[i]), 100000 + static_cast<int32_t>(i)) << StringToUtf8(names[i]);
    EXPECT_EQ(dlg.FindDispId(L"Search"), 100003);
    EXPECT_EQ(dlg.FindDispId(L"ShowMainWindow"), 100026);
    EXPECT_EQ(dlg.GetExternalMethodMap().size(), std::size(names));
    EXPECT_EQ(dlg.MediaTypes().size(), 6u);
}

TEST_F(MainWindow, StatusTextsGoToTheirPageFunctionByTopLevelKeysAndWaitForTheWindow)
{
    struct Received {
        intptr_t code;
        std::wstring text;
    };
    std::vector<Received> received;
    WindowHandle window = RegisterWindow([&](WindowMessage& m) {
        if (m.message == WM_CALL_PAGE) received.push_back({m.lParam, m.text ? *m.text : L"<none>"});
    });

    // No main window known yet: dropped, not queued.
    EXPECT_EQ(CMainDlg::PostTorrentsJson("[{\"name\":\"early\"}]"), 0);
    PumpFor(100ms);
    EXPECT_TRUE(received.empty());

    g_mainWindow.store(window);
    struct Case {
        const char* json;
        intptr_t code;
    } cases[] = {
        {"{\"totalDownloadSpeed\":10,\"totalUploadSpeed\":2}\n", PageCallShowTotalSpeeds},
        {"[{\"name\":\"a\",\"downSpeed\":1}]\n", PageCallShowDownload},
        {"[]\n", PageCallShowDownload},
        // Items whose names or links hold the totals' key words are items.
        {"[{\"name\":\"totalDownloadSpeed totalUploadSpeed\"}]\n", PageCallShowDownload},
        {"[{\"name\":\"only totalDownloadSpeed\"}]\n", PageCallShowDownload},
        {"[{\"url\":\"magnet:?xt=urn:btih:00&tr=http://t.example/totalDownloadSpeed/totalUploadSpeed\"}]\n",
         PageCallShowDownload},
        {"[{\"totalDownloadSpeed\":1,\"totalUploadSpeed\":2}]\n", PageCallShowDownload},
        // An object keyed by one total only, or holding the keys deeper down, is no total.
        {"{\"totalDownloadSpeed\":1,\"name\":\"totalUploadSpeed\"}\n", PageCallShowDownload},
        {"{\"x\":{\"totalDownloadSpeed\":1,\"totalUploadSpeed\":2}}\n", PageCallShowDownload},
        {" {\"totalUploadSpeed\":0,\"totalDownloadSpeed\":0}", PageCallShowTotalSpeeds},
        {"[{\"name\":\"Gr\xC3\xBC\xC3\x9F\x65\"}]", PageCallShowDownload},
    };
    for (const Case& c : cases) EXPECT_EQ(CMainDlg::PostTorrentsJson(c.json), 0) << c.json;
    // Nothing to post: reported, not sent.
    EXPECT_EQ(CMainDlg::PostTorrentsJson(""), -1);
    ASSERT_TRUE(PumpUntil([&] { return received.size() == std::size(cases); }));
    PumpFor(100ms);
    ASSERT_EQ(received.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(received[i].code, cases[i].code) << cases[i].json;
        EXPECT_EQ(received[i].text, Utf8ToString(cases[i].json));
    }

    // A window that is gone gets nothing, and the call still succeeds.
    UnregisterWindow(window);
    EXPECT_EQ(CMainDlg::PostTorrentsJson("[]"), 0);
}

TEST_F(MainWindow, PostedResultsCallTheirPageFunctions)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(g_mainWindow.load(), dialog->GetWindow());  // recorded by Show's code 11
    dialog->TakeCalls();
    WindowHandle window = dialog->GetWindow();
    PostPageCall(window, PageCallShowResult, L"{\"timestamp\":1}");
    PostToWindow(window, WM_CALL_PAGE, 0, PageCallShowResult);  // no text: an empty string
    PostPageCall(window, PageCallShowDownload, L"[1]");
    PostPageCall(window, PageCallShowTotalSpeeds, L"{}");
    PostPageCall(window, PageCallPlayItemAdded, L"{\"file\":\"a\"}");
    PostPageCall(window, PageCallPlayItemDeleted, L"/x/y.mp3");
    PostPageCall(window, PageCallPlayItemUpdateThumbnail, L"t");
    PostPageCall(window, PageCallNothing, L"seven");
    PostPageCall(window, PageCallSetDownloadFolder, L"{\"ret\":\"success\"}");
    PostPageCall(window, PageCallDownloadInstallFinished);
    PostPageCall(window, PageCallDownloadInstallFinished, L"{\"ret\":\"error\"}");
    PostPageCall(window, PageCallShowVPNWarning);
    PostPageCall(window, PageCallShowDownloadTab);
    PostPageCall(window, static_cast<PageCallCode>(12), L"twelve");
    const std::vector<std::string> expected = {
        "ShowResult:{\"timestamp\":1}", "ShowResult:", "ShowDownload:[1]", "ShowTotalSpeeds:{}",
        "PlayItemAdded:{\"file\":\"a\"}", "PlayItemDeleted:/x/y.mp3", "PlayItemUpdateThumbnail:t",
        "SetDownloadFolder:{\"ret\":\"success\"}", "DownloadInstallFinished", "DownloadInstallFinished:{\"ret\":\"error\"}",
        "ShowVPNWarning", "ShowDownloadTab"};
    std::vector<std::string> calls;
    // Collects the page calls until there are `count`, and any late extra ones.
    auto collect = [&](size_t count) {
        bool enough = PumpUntil([&] {
            for (auto& c : dialog->TakeCalls()) calls.push_back(c);
            return calls.size() >= count;
        });
        PumpFor(200ms);
        for (auto& c : dialog->TakeCalls()) calls.push_back(c);
        return enough;
    };
    ASSERT_TRUE(collect(expected.size()));
    EXPECT_EQ(calls, expected);

    // A status text the page already took is not given to it again; another
    // is, and so is the first again after that.
    for (const wchar_t* text : {L"[1]", L"[1]", L"[2]", L"[1]"}) PostPageCall(window, PageCallShowDownload, text);
    for (const wchar_t* text : {L"{}", L"{}", L"{\"t\":1}"}) PostPageCall(window, PageCallShowTotalSpeeds, text);
    const std::vector<std::string> changed = {"ShowDownload:[2]", "ShowDownload:[1]", "ShowTotalSpeeds:{\"t\":1}"};
    calls.clear();
    ASSERT_TRUE(collect(changed.size()));
    EXPECT_EQ(calls, changed);
    // A page loaded anew is given the texts again, the play items it had
    // (the deleted one not) and the VPN question nobody answered.
    const unsigned loads = dialog->PageLoadCount();
    calls.clear();
    webkit_web_view_reload(dialog->GetWebView());
    ASSERT_TRUE(PumpUntil([&] { return dialog->PageLoadCount() == loads + 1; }));
    PostPageCall(window, PageCallShowDownload, L"[1]");
    ASSERT_TRUE(collect(3));
    EXPECT_EQ(calls, (std::vector<std::string>{"PlayItemAdded:{\"file\":\"a\"}", "ShowVPNWarning", "ShowDownload:[1]"}));
    // Answered, the question is not asked again.
    dialog->Invoke(L"PauseSession", {L"true"});
    webkit_web_view_reload(dialog->GetWebView());
    ASSERT_TRUE(PumpUntil([&] { return dialog->PageLoadCount() == loads + 2; }));
    calls.clear();
    PostPageCall(window, PageCallShowDownload, L"[2]");
    ASSERT_TRUE(collect(2));
    EXPECT_EQ(calls, (std::vector<std::string>{"PlayItemAdded:{\"file\":\"a\"}", "ShowDownload:[2]"}));

    // Code 11 records the window workers post to, and calls nothing.
    PostToWindow(window, WM_CALL_PAGE, 4242, PageCallSetMainWindow);
    ASSERT_TRUE(PumpUntil([] { return g_mainWindow.load() == 4242; }));
    EXPECT_TRUE(dialog->TakeCalls().empty());
}

TEST_F(MainWindow, FailedShowDownloadTabIsQueuedPerFailureAndReplayedOnLoad)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    dialog->Call(L"HideTab");
    PostPageCall(dialog->GetWindow(), PageCallShowDownloadTab);
    PostPageCall(dialog->GetWindow(), PageCallShowDownloadTab);
    ASSERT_TRUE(PumpUntil([&] { return dialog->Pending().size() == 2; }));
    EXPECT_EQ(dialog->Pending(), (std::list<std::wstring>{L"ShowDownloadTab", L"ShowDownloadTab"}));

    // The reloaded page has the function again: both calls reach it.
    webkit_web_view_reload(dialog->GetWebView());
    ASSERT_TRUE(PumpUntil([&] { return loads == 2 && dialog->Pending().empty(); }));
    EXPECT_EQ(dialog->TakeCalls(), (std::vector<std::string>{"ShowDownloadTab", "ShowDownloadTab"}));
}

// The VPN question reaches the user whatever the window's state: it brings up
// a window that "/autorun" kept hidden or that was closed to the tray, with a
// balloon, and a page that cannot take it yet gets it once it has loaded.
TEST_F(MainWindow, TheVpnQuestionShowsAHiddenWindowAndWaitsForThePage)
{
    // Something shows tray icons, so that closing hides to the tray.
    SystemTrayOnScreen tray;
    ASSERT_NO_FATAL_FAILURE(Start(/*tray=*/true, L"/autorun"));
    GtkWidget* window = dialog->GetGtkWindow();
    const WindowHandle handle = dialog->GetWindow();
    ASSERT_EQ(g_mainWindow.load(), handle);
    PumpFor(200ms);
    ASSERT_FALSE(gtk_widget_get_visible(window));
    dialog->TakeCalls();
    const std::wstring balloon = L"Your VPN connection is off: Orvo Telm has stopped all torrent traffic.";

    std::vector<std::string> calls;
    auto collect = [&](const std::string& last) {
        return PumpUntil([&] {
            for (auto& c : dialog->TakeCalls()) calls.push_back(c);
            return !calls.empty() && calls.back() == last;
        });
    };
    PostPageCall(handle, PageCallShowVPNWarning);
    ASSERT_TRUE(collect("ShowVPNWarning"));
    EXPECT_TRUE(gtk_widget_get_visible(window));
    EXPECT_EQ(calls, std::vector<std::string>{"ShowVPNWarning"});
    EXPECT_EQ(dialog->Icon()->BalloonText(), balloon);

    // Closed to the tray, and a page that cannot take the question (as while
    // it loads again after its process died): the question waits, once.
    gtk_window_close(GTK_WINDOW(window));
    ASSERT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(window); }));
    EXPECT_NE(dialog->Icon()->BalloonText(), balloon);
    dialog->Call(L"HideVpnWarning");
    calls.clear();
    PostPageCall(handle, PageCallShowVPNWarning);
    PostPageCall(handle, PageCallShowVPNWarning);
    PostPageCall(handle, PageCallShowDownloadTab);  // after both, in order
    ASSERT_TRUE(collect("ShowDownloadTab"));
    EXPECT_TRUE(gtk_widget_get_visible(window));
    EXPECT_EQ(dialog->Icon()->BalloonText(), balloon);
    EXPECT_EQ(dialog->Pending(), (std::list<std::wstring>{L"ShowVPNWarning"}));

    webkit_web_view_reload(dialog->GetWebView());
    ASSERT_TRUE(PumpUntil([&] { return loads == 2 && dialog->Pending().empty(); }));
    EXPECT_EQ(dialog->TakeCalls(), std::vector<std::string>{"ShowVPNWarning"});
}

TEST_F(MainWindow, InstallersAreFetchedOnlyOverHttpsFromTheUpdateHosts)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoopbackHttpServer server;
    const fs::path ran = sandbox->Root() / "ran";
    server.Fallback([&](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Ok("#!/bin/sh\ntouch '" + ran.string() + "'\n");
    });
    SetUpdateHosts(Utf8ToString(server.HostAndPort()));
    dialog->TakeCalls();
    const std::string host = server.HostAndPort();
    for (const std::string& url : std::vector<std::string>{"http://" + host + "/setup", "https://evil.example/setup",
                                   "https://" + host + "@evil.example/setup", "file://" + ran.string(),
                                   "https://evil.example/x?https://" + host + "/setup"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(dialog->Invoke(L"DownloadAndInstall", {Utf8ToString(url), L"/autoupdate"}), L"<none>");
        std::vector<std::string> calls;
        ASSERT_TRUE(PumpUntil([&] {
            for (auto& c : dialog->TakeCalls()) calls.push_back(c);
            return !calls.empty();
        }));
        EXPECT_EQ(calls, std::vector<std::string>{"DownloadInstallFinished:{\"ret\":\"error\"}"});
    }
    SetUpdateHosts(L"");
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_FALSE(fs::exists(ran));
}

TEST_F(MainWindow, ALaterStartsCloseRequestQuitsWithoutAddingOrHiding)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::thread later([name = PipeName()] {
        std::this_thread::sleep_for(200ms);
        InstancePipe(name).Send(L"/u");
    });
    int result = RunLoop();
    later.join();
    EXPECT_EQ(result, 0) << "the close request never ended the loop";
    EXPECT_TRUE(dialog->IsQuitting());
    EXPECT_TRUE(dialog->Adds().empty());
    // Quitting: the window went at once, but was not hidden to the tray
    // with its announcement.
    EXPECT_FALSE(gtk_widget_get_visible(dialog->GetGtkWindow()));
    ASSERT_NE(dialog->Icon(), nullptr);
    EXPECT_EQ(dialog->Icon()->BalloonText(), L"");
}

TEST_F(MainWindow, ArgumentsFromALaterStartAndFromTheOwnStartBecomeAddRequests)
{
    const std::wstring own = Utf8ToString((sandbox->Root() / "own.torrent").string());
    ASSERT_NO_FATAL_FAILURE(Start(true, own));
    const std::wstring magnet = L"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=later";
    auto later = std::async(std::launch::async, [name = PipeName(), magnet] { return InstancePipe(name).Send(magnet); });
    ASSERT_TRUE(PumpUntil([&] { return dialog->Adds().size() == 2; }));
    ASSERT_TRUE(PumpUntil([&] { return later.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(later.get(), InstancePipe::SendResult::Taken);
    std::vector<std::string> calls;
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& c : dialog->TakeCalls())
            if (c == "ShowDownloadTab") calls.push_back(c);
        return calls.size() == 2;
    }));

    auto adds = dialog->Adds();
    // Show hands the own argument over first.
    EXPECT_EQ(adds[0].id, StringToUtf8(own));
    EXPECT_EQ(adds[0].category, "startup");
    EXPECT_EQ(adds[0].folder, "");
    EXPECT_EQ(adds[0].number, "0");
    EXPECT_EQ(adds[1].id, StringToUtf8(magnet));
    EXPECT_EQ(adds[1].category, "outside");
    EXPECT_EQ(adds[1].folder, "");
    EXPECT_EQ(adds[1].number, "1");
    EXPECT_FALSE(dialog->IsQuitting());
}

TEST_F(MainWindow, EveryDroppedFileIsAddedEachWithItsTabAndOneThatIsNoTorrentSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    dialog->TakeCalls();
    // A picture dropped by mistake is not passed over in silence.
    WriteBytes(sandbox->Root() / "picture.png", "\x89PNG\r\n\x1a\n");
    std::vector<std::string> uris;
    const std::vector<std::string> names = {"a.torrent", "b.TORRENT", "picture.png"};
    for (const std::string& name : names) {
        gchar* uri = g_filename_to_uri((sandbox->Root() / name).c_str(), nullptr, nullptr);
        uris.push_back(uri);
        g_free(uri);
    }
    ASSERT_TRUE(dialog->AcceptDroppedUris(uris));
    ASSERT_TRUE(PumpUntil([&] { return dialog->Adds().size() == names.size(); }));
    auto adds = dialog->Adds();
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(adds[i].id, (sandbox->Root() / names[i]).string());
        EXPECT_EQ(adds[i].category, "ondrop");
        EXPECT_EQ(adds[i].folder, "");
    }
    std::vector<std::string> tabs;
    std::string pictureRow;
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& c : dialog->TakeCalls()) {
            if (c == "ShowDownloadTab") tabs.push_back(c);
            if (c.find("picture.png") != std::string::npos) pictureRow = c;
        }
        return tabs.size() == names.size() && !pictureRow.empty();
    })) << tabs.size() << " tabs";
    EXPECT_NE(pictureRow.find("Not a torrent file"), std::string::npos) << pictureRow;
}

TEST_F(MainWindow, WithTheTrayClosingHidesAndExitAsksBeforeQuitting)
{
    SystemTrayOnScreen tray;
    EXPECT_TRUE(TrayIcon::HostPresent());
    ASSERT_NO_FATAL_FAILURE(Start(true));
    TrayIcon* icon = dialog->Icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->IsAdded());
    EXPECT_EQ(icon->Tip(), L"Orvo Telm");
    GtkWidget* window = dialog->GetGtkWindow();
    ASSERT_TRUE(gtk_widget_get_visible(window));

    // The title-bar close hides the window into the tray with a balloon.
    gtk_window_close(GTK_WINDOW(window));
    ASSERT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(window); }));
    EXPECT_EQ(icon->BalloonText(), L"Orvo Telm will continue running in system tray.");
    EXPECT_FALSE(dialog->IsQuitting());

    // A double click on the icon brings it back; the menu's Hide hides it.
    PostToWindow(dialog->GetWindow(), WM_TRAY_NOTIFY, 0, CMainDlg::kTrayDoubleClick);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_visible(window); }));
    PostToWindow(dialog->GetWindow(), WM_COMMAND, CMainDlg::ID_TRAY_HIDE, 0);
    ASSERT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(window); }));
    PostToWindow(dialog->GetWindow(), WM_COMMAND, CMainDlg::ID_TRAY_SHOW, 0);
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_visible(window); }));

    // Exit answered No: nothing changes.
    {
        QuestionAnswerer answer(GTK_RESPONSE_NO, false);
        PostToWindow(dialog->GetWindow(), WM_COMMAND, CMainDlg::ID_TRAY_EXIT, 0);
        ASSERT_TRUE(PumpUntil([&] { return answer.asked == 1; }));
        PumpFor(200ms);
        EXPECT_EQ(answer.text, "Are you sure you want to quit Orvo Telm?");
        EXPECT_EQ(answer.title, "Orvo Telm");
    }
    EXPECT_FALSE(dialog->IsQuitting());
    EXPECT_FALSE(QuitConfirmation::IsRemembered());

    // Exit answered Yes, not to be asked again: the loop ends.
    {
        QuestionAnswerer answer(GTK_RESPONSE_YES, true);
        PostToWindow(dialog->GetWindow(), WM_COMMAND, CMainDlg::ID_TRAY_EXIT, 0);
        EXPECT_EQ(RunLoop(), 0);
        EXPECT_EQ(answer.asked, 1);
    }
    EXPECT_TRUE(dialog->IsQuitting());
    EXPECT_TRUE(QuitConfirmation::IsRemembered());
    EXPECT_NE(ReadBytes(QuitConfirmation::StorePath()).find("{ABE64BE8-0BE4-4c2b-A2E1-579C3FF5C8F5}"), std::string::npos);

    // From now on the question is not shown: the answer is -1.
    QuestionAnswerer never(GTK_RESPONSE_NO, false);
    EXPECT_EQ(QuitConfirmation::Ask(GTK_WINDOW(window)), QuitConfirmation::kRemembered);
    EXPECT_EQ(never.asked, 0);

    // Shutdown takes the icon away at once, while the save at exit runs.
    dialog->Destroy();
    dialog->Shutdown();
    initialised = false;
    EXPECT_EQ(dialog->Icon(), nullptr);
    dialog->Balloons()->ShowBalloon(L"after the icon is gone");
}

TEST_F(MainWindow, ABalloonFromAWorkerIsLeftToTheUiThread)
{
    TrayIcon icon;
    icon.Add();
    PumpFor(200ms);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The UI thread is between iterations, as before the loop runs or while
    // the window is taken down: the worker must not show the balloon itself.
    std::thread worker([&] { icon.ShowBalloon(L"Download finished"); });
    worker.join();
    EXPECT_EQ(icon.BalloonText(), L"Download finished");
    EXPECT_TRUE(g_main_context_pending(nullptr)) << "the balloon was shown on the worker thread";
    PumpFor(100ms);
}

TEST_F(MainWindow, WithoutTheTrayThereIsNoIconAndClosingQuitsAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start(false));
    EXPECT_EQ(dialog->Icon(), nullptr);
    GtkWidget* window = dialog->GetGtkWindow();
    QuestionAnswerer never(GTK_RESPONSE_NO, false);
    g_timeout_add(100, +[](gpointer w) -> gboolean {
        gtk_window_close(GTK_WINDOW(w));
        return G_SOURCE_REMOVE;
    }, window);
    EXPECT_EQ(RunLoop(), 0);
    EXPECT_EQ(never.asked, 0);
    EXPECT_FALSE(dialog->IsQuitting());
}

namespace {

// A worker that never looks at its stop flag.
class StubbornThread : public Thread {
public:
    StubbornThread() : Thread(ThreadKindUpdate) {}
    uint32_t Run() override
    {
        for (;;) std::this_thread::sleep_for(100ms);
    }
};

}  // namespace

TEST_F(MainWindow, AWorkerThatOutlivesTheWaitEndsTheProcessBeforeAnythingItUsesIsDestroyed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                TestDlg dlg(PipeName());
                dlg.Threads().AddThread(new StubbornThread());
            }
            // Reached only when the destruction went on past the abandoned worker.
            std::abort();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MainWindow, ACloseRequestWhileTheQuitQuestionIsOpenClosesItAndQuits)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    // Nobody answers the question; once it is up, a later start asks to close.
    std::future<InstancePipe::SendResult> later;
    auto ask = [&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w && !later.valid(); w = w->next)
            if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                later = std::async(std::launch::async, [name = PipeName()] { return InstancePipe(name).Send(L"/u"); });
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
    };
    guint tick = g_timeout_add(50, [](gpointer data) -> gboolean { return (*static_cast<decltype(ask)*>(data))(); }, &ask);
    PostToWindow(dialog->GetWindow(), WM_COMMAND, CMainDlg::ID_TRAY_EXIT, 0);
    EXPECT_EQ(RunLoop(), 0) << "the close request never ended the loop";
    g_source_remove(tick);
    ASSERT_TRUE(later.valid()) << "the question never came up";
    EXPECT_EQ(later.get(), InstancePipe::SendResult::Taken);
    EXPECT_TRUE(dialog->IsQuitting());
    EXPECT_FALSE(QuitConfirmation::IsRemembered()) << "the closed question stored an answer";
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) << "still asking";
    g_list_free(windows);
}

TEST_F(MainWindow, WhileQuittingALaterStartsArgumentIsLeftForTheNextInstance)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    dialog->RequestQuit();
    ASSERT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(dialog->GetGtkWindow()); })) << "quitting hides at once";
    const std::wstring magnet = L"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=late";
    auto later = std::async(std::launch::async, [name = PipeName(), magnet] { return InstancePipe(name).Send(magnet); });
    ASSERT_TRUE(PumpUntil([&] { return dialog->GetInstancePipe().GetReceivedText() == magnet; }));
    PumpFor(200ms);
    EXPECT_EQ(later.wait_for(0s), std::future_status::timeout) << "taken by an instance that is quitting";
    // The instance stops listening on its way out; the sender learns that
    // nothing was taken (and waits for the next instance).
    dialog->GetInstancePipe().Stop();
    EXPECT_EQ(later.get(), InstancePipe::SendResult::NotTaken);
    EXPECT_TRUE(dialog->Adds().empty());
}
