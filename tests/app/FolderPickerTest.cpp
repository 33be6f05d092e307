// The desktop's folder chooser as the download-folder worker shows it,
// answered from the keyboard as a user answers it. Each test process has an
// X server of its own, so no window of a test running beside it can take the
// keyboard focus away.
#include "../engine/EngineTestSupport.h"

#include "tests/support/MainLoopPump.h"
#include "tests/support/ProgramSandbox.h"
#include "tests/support/RecordingWindow.h"
#include "OpenFolderChoosers.h"

#include "app/FolderPicker.h"
#include "engine/ThreadSetDownloadFolder.h"
#include "runtime/JsonText.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After the test framework: X's macros (None, Bool) would clash with it.
#include <gdk/gdkx.h>

#include <algorithm>
#include <future>

namespace {

using test_support::PumpFor;
using test_support::PumpUntil;

class FolderPickerOnScreen : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test_support::QuietDesktopBuses();
        std::string why;
        ASSERT_TRUE(display.Start(1024, 768, why)) << why;
        setenv("DISPLAY", display.Name().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "cannot open " << display.Name();
    }

    static void TearDownTestSuite() { display.Stop(); }

    void SetUp() override
    {
        sandbox = std::make_unique<Sandbox>();
        // The chooser remembers recent folders in the user's data folder.
        setenv("XDG_DATA_HOME", (sandbox->Root() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (sandbox->Root() / "config").c_str(), 1);
    }

    void TearDown() override
    {
        if (complaints) g_source_remove(complaints);
        threads.StopAll(5000);
        sandbox.reset();
    }

    // Asks for a folder as the page's SetDownloadFolder does and waits until
    // a chooser of this request is on screen and has the keyboard.
    void OpenPicker()
    {
        const std::vector<GtkWidget*> before = OpenFolderChoosers();
        const FolderPicker withoutWindow = [](const std::wstring& title, const std::function<bool()>& abandon) {
            return ShowFolderPicker(title, abandon);
        };
        ASSERT_TRUE(threads.AddThread(new ThreadSetDownloadFolder(&engine, window.handle, withoutWindow)));
        ASSERT_TRUE(PumpUntil([&] {
            picker = nullptr;
            for (GtkWidget* shown : OpenFolderChoosers())
                if (std::find(before.begin(), before.end(), shown) == before.end()) picker = shown;
            return picker && gtk_widget_get_mapped(picker) && ViewableOnServer(picker);
        })) << "the folder chooser never came up";
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(picker)), "Select download folder");
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(picker)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        ASSERT_NO_FATAL_FAILURE(Focus(picker));
    }

    // GTK counts a window as mapped once it asked for the map; the server may
    // not have shown it yet, and giving the focus to a window that is not
    // viewable fails.
    static bool ViewableOnServer(GtkWidget* chooser)
    {
        GdkWindow* gdkWindow = gtk_widget_get_window(chooser);
        if (!gdkWindow) return false;
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdkWindow), GDK_WINDOW_XID(gdkWindow), &attributes)) return false;
        return attributes.map_state == IsViewable;
    }

    // Gives a chooser the keyboard, as a click on it would.
    void Focus(GtkWidget* chooser)
    {
        const std::string id = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(chooser)));
        ASSERT_NO_FATAL_FAILURE(Keyboard({"xdotool", "windowfocus", "--sync", id}));
        // Let the chooser settle its own focus before the first key.
        PumpFor(std::chrono::milliseconds(300));
    }

    // Types a folder's path into the focused chooser and presses Enter; what
    // the chooser complained about, if anything, is added to `complaint`.
    void TypeFolder(GtkWidget* chooser, const fs::path& folder, std::string& complaint)
    {
        // A slash opens the chooser's location field; the rest of the path
        // goes there once it has the focus (keys typed before are lost).
        ASSERT_NO_FATAL_FAILURE(Keyboard({"xdotool", "type", "/"}));
        ASSERT_TRUE(PumpUntil([&] {
            GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(chooser));
            return focus && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus) &&
                   std::string(gtk_entry_get_text(GTK_ENTRY(focus))) == "/";
        })) << "the location field never opened";
        ASSERT_NO_FATAL_FAILURE(Keyboard({"xdotool", "type", "--delay", "30", folder.string().substr(1)}));
        PumpFor(std::chrono::milliseconds(300));
        complaints = AnswerComplaints(complaint);
        ASSERT_NO_FATAL_FAILURE(Keyboard({"xdotool", "key", "Return"}));
    }

    // Pumps until `count` answers reached the page.
    bool Answers(size_t count)
    {
        return PumpUntil([&] {
            window.Drain();
            return window.received.size() >= count;
        });
    }

    void ExpectSuccess(const PostedMessage& answer, const fs::path& folder)
    {
        EXPECT_EQ(answer.message, static_cast<uint32_t>(WM_CALL_PAGE));
        EXPECT_EQ(answer.lParam, static_cast<intptr_t>(PageCallSetDownloadFolder));
        const Json::Value json = ParseJson(StringToUtf8(answer.text));
        EXPECT_EQ(json["ret"].asString(), "success");
        EXPECT_EQ(fs::path(json["value"].asString()), folder);
    }

    // Runs xdotool while this thread keeps the main loop turning, so the
    // keys are read while the keyboard map they were typed with still holds.
    void Keyboard(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> environment = ProgramSandbox::InheritedEnvironment();
        environment.push_back("DISPLAY=" + display.Name());
        auto done = std::async(std::launch::async, [&] { return RunTool(arguments, environment); });
        ASSERT_TRUE(PumpUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        ASSERT_TRUE(done.get().has_value()) << arguments[1] << " failed";
    }

    // The chooser complains about a typed path it cannot use in a modal
    // message box of its own, whose loop would hold the test's loop up: it
    // is answered and its text kept.
    static guint AnswerComplaints(std::string& complaint)
    {
        return g_timeout_add(
            100,
            +[](gpointer data) -> gboolean {
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w; w = w->next) {
                    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
                    gchar* text = nullptr;
                    gchar* detail = nullptr;
                    g_object_get(w->data, "text", &text, "secondary-text", &detail, nullptr);
                    *static_cast<std::string*>(data) += std::string(text ? text : "") + ": " + (detail ? detail : "");
                    g_free(text);
                    g_free(detail);
                    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
                }
                g_list_free(windows);
                return G_SOURCE_CONTINUE;
            },
            &complaint);
    }

    bool WorkerEnded()
    {
        return PumpUntil([&] { return threads.RunningCount() == 0; }, std::chrono::seconds(10));
    }

    static PrivateDisplay display;
    std::unique_ptr<Sandbox> sandbox;
    TorrentEngine engine;
    RecordingWindow window;
    ThreadManager threads;
    GtkWidget* picker = nullptr;
    guint complaints = 0;
};

PrivateDisplay FolderPickerOnScreen::display;

}  // namespace

TEST_F(FolderPickerOnScreen, ATypedFolderAndEnterAnswerSuccessWithThatFolder)
{
    // Plain ASCII: xdotool types other characters through a keyboard map it
    // changes and changes back, which a busy client may read too late.
    const fs::path chosen = sandbox->Root() / "Films to watch" / "2026";
    fs::create_directories(chosen);
    ASSERT_NO_FATAL_FAILURE(OpenPicker());

    std::string complaint;
    ASSERT_NO_FATAL_FAILURE(TypeFolder(picker, chosen, complaint));
    ASSERT_TRUE(Answers(1)) << "no answer reached the page; the chooser said: " << complaint;
    EXPECT_EQ(complaint, "");
    ASSERT_EQ(window.received.size(), 1u);
    ExpectSuccess(window.received[0], chosen);
    EXPECT_TRUE(WorkerEnded());
    EXPECT_TRUE(OpenFolderChoosers().empty());
}

TEST_F(FolderPickerOnScreen, EscapeClosesTheChooserAndThePageHearsNothing)
{
    ASSERT_NO_FATAL_FAILURE(OpenPicker());
    ASSERT_NO_FATAL_FAILURE(Keyboard({"xdotool", "key", "Escape"}));

    ASSERT_TRUE(WorkerEnded()) << "the worker still waits for the chooser";
    PumpFor(std::chrono::milliseconds(300));
    window.Drain();
    EXPECT_TRUE(window.received.empty());
    EXPECT_TRUE(OpenFolderChoosers().empty());
}

// A second request while a chooser is open gets a chooser of its own; each
// is answered on its own.
TEST_F(FolderPickerOnScreen, TwoOpenChoosersAnswerSeparately)
{
    const fs::path chosen = sandbox->Root() / "Second choice";
    fs::create_directories(chosen);
    ASSERT_NO_FATAL_FAILURE(OpenPicker());
    GtkWidget* first = picker;
    ASSERT_NO_FATAL_FAILURE(OpenPicker());
    GtkWidget* second = picker;
    ASSERT_NE(first, second);

    ASSERT_NO_FATAL_FAILURE(Keyboard({"xdotool", "key", "Escape"}));
    ASSERT_TRUE(PumpUntil([&] { return OpenFolderChoosers() == std::vector<GtkWidget*>{first}; }))
        << "Escape did not close just the chooser that had the keyboard";
    EXPECT_EQ(threads.RunningCount(), 1u);

    ASSERT_NO_FATAL_FAILURE(Focus(first));
    std::string complaint;
    ASSERT_NO_FATAL_FAILURE(TypeFolder(first, chosen, complaint));
    ASSERT_TRUE(Answers(1)) << "no answer reached the page; the chooser said: " << complaint;
    ASSERT_TRUE(WorkerEnded());
    PumpFor(std::chrono::milliseconds(300));
    window.Drain();
    ASSERT_EQ(window.received.size(), 1u);
    ExpectSuccess(window.received[0], chosen);
}
