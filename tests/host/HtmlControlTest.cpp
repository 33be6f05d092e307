// The window with real GTK and WebKitGTK (under Xvfb in the test run), showing
// the tests' own page from resources compiled into this test.
#include "host/HtmlControl.h"

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/KeyPress.h"
#include "tests/support/MainLoopPump.h"
#include "page/PageResources.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <gtest/gtest.h>

#include <future>
#include <malloc.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::PumpFor;
using test_support::PumpUntil;

// The process id and a counter that grows on every call make each control's instance-pipe name
// distinct, within one run and across concurrent runs.
std::wstring UniquePipeName()
{
    static int counter = 0;
    return L"orvo-host-test-" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(++counter);
}

// A copy of one handled message, so the test can read it after the message is gone. hasText tells
// a null text from an empty one.
struct Recorded {
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
    bool hasText;
    std::wstring text;
};

// Stands where the application's icon will be: records what the window asks.
struct RecordingIcon : NotifyIcon {
    // These fields record the window handle passed in and how many times Add was called.
    WindowHandle window = 0;
    int added = 0;
    void SetWindow(WindowHandle w) override { window = w; }
    void Add() override { ++added; }
};

// The main window as the application will build it, with recording hooks and
// a few page methods of its own.
class TestControl : public HtmlControl {
public:
    // Every message that reached one of the overridden hooks, in the order of arrival.
    std::vector<Recorded> messages;
    // The close hook increments this count and never destroys the window.
    int closeHooks = 0;
    std::vector<std::wstring> echoed;
    // Starts as true, so a false value shows that the nested CallScript inside CallsBack failed.
    bool nestedCallResult = true;
    // Addresses handed to OpenOutsideAddress. Here they are recorded instead of being opened.
    std::vector<std::string> opened;

    // Registers the test's own page methods after the built-in ones.
    explicit TestControl(std::string prefix = "/orvo/hosttest") : HtmlControl(std::move(prefix), UniquePipeName())
    {
        // The string mixes non-Latin text, a character outside the BMP, quotes and a newline, so
        // the bridge's encoding is tested in both directions.
        RegisterMethod(L"GetText", [](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetString(L"Gr\u00FC\u00DFe \u65E5\u672C \U0001F3B5 \"q\"\n");
        });
        RegisterMethod(L"GetFlag", [](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetBool(true);
        });
        RegisterMethod(L"Nothing", [](const ScriptArguments&, ScriptResult*) {});
        RegisterMethod(L"Describe", &TestControl::Describe);
        // A handler that throws, so the tests can check how the exception reaches the page.
        RegisterMethod(L"Fails", [](const ScriptArguments&, ScriptResult*) { throw std::runtime_error("handler"); });
        RegisterMethod(L"CallsBack", [this](const ScriptArguments&, ScriptResult* r) {
            // The page waits for this method: a call into it cannot finish.
            auto start = Clock::now();
            // CallScript is made from inside a page method. The result tells the page whether the
            // nested call returned in under a second.
            nestedCallResult = CallScript(L"Echo", ScriptArguments::One(L"x"), nullptr);
            if (r) r->SetBool(Clock::now() - start < 1s);
        });
        RegisterMethod(L"PostsAndReturns", [this](const ScriptArguments&, ScriptResult*) {
            // Posts a command to its own window and then runs the main loop for 50 ms inside the
            // method.
            PostToWindow(GetWindow(), WM_COMMAND, 42, 0);
            // Deliveries wait for the method to return.
            PumpFor(50ms);
            // Records how many WM_COMMAND messages were delivered so far. The test expects 0.
            echoed.push_back(L"commands during method: " + std::to_wstring(CountOf(WM_COMMAND)));
        });
        // Hands the window the recording icon, so the tests can check what Show does with the tray
        // icon.
        trayData = &icon;
    }

    // Arguments as "count|type:value|...".
    void Describe(const ScriptArguments& a, ScriptResult* r)
    {
        // The text starts with the argument count, so "7|..." means seven arguments.
        std::wstring text = std::to_wstring(a.Count());
        for (size_t i = 0; i < a.Count(); ++i) {
            const ScriptValue& v = a.At(i);
            switch (v.type) {
            case ScriptValueType::String:
                // A string longer than 64 characters is reported only by its length, which keeps
                // the echo of a 4 MiB argument short.
                text += L"|s:" + (v.text.size() > 64 ? L"len" + std::to_wstring(v.text.size()) : v.text);
                break;
            case ScriptValueType::Integer:
                text += L"|i:" + std::to_wstring(v.integer);
                break;
            case ScriptValueType::Number:
                // Numbers are reported through Integer, which truncates, so 2.5 shows as n:2.
                text += L"|n:" + std::to_wstring(a.Integer(i));
                break;
            case ScriptValueType::Boolean:
                text += v.boolean ? L"|b:1" : L"|b:0";
                break;
            case ScriptValueType::Null:
                text += L"|z";
                break;
            case ScriptValueType::Undefined:
                text += L"|u";
                break;
            case ScriptValueType::Object:
                text += L"|o";
                break;
            }
        }
        // Each description is kept for the test and is also returned to the page.
        echoed.push_back(text);
        if (r) r->SetString(text);
    }

    // Counts the recorded messages that have the given number.
    size_t CountOf(uint32_t message) const
    {
        size_t n = 0;
        for (const Recorded& m : messages) n += m.message == message;
        return n;
    }

    // Evaluates page code through the page's Evaluate function.
    std::wstring Evaluate(const std::wstring& code, const wchar_t* function = L"Evaluate")
    {
        // Passes the code as the one argument of the page's Evaluate function, or of another
        // function such as Attempt. The tests expect answers of the form "type:value".
        ScriptResult result;
        // A failed call and an answer that is not a string get different markers, so a failing
        // test shows which of the two happened.
        if (!CallScript(function, ScriptArguments::One(code), &result)) return L"<call failed>";
        return result.IsString() ? result.String() : L"<no string>";
    }

    RecordingIcon icon;
    // Exposes the protected queue of script calls that wait for the next finished load.
    std::list<std::wstring>& Pending() { return pendingScriptCalls; }

protected:
    // Records the address instead of opening the desktop's browser.
    void OpenOutsideAddress(const std::string& address) override { opened.push_back(address); }
    // Copies the message's fields, and its text when there is one.
    void Record(WindowMessage& m)
    {
        messages.push_back({m.message, m.wParam, m.lParam, m.text != nullptr, m.text ? *m.text : L""});
    }
    intptr_t OnCallPage(WindowMessage& m, bool&) override
    {
        Record(m);
        // As the application does for code 6: a failed call waits for the page.
        if (m.lParam == PageCallShowDownloadTab && !CallScript(L"ShowDownloadTab", ScriptArguments(), nullptr))
            pendingScriptCalls.push_back(L"ShowDownloadTab");
        // Answers 1 for every page call, after any queuing above.
        return 1;
    }
    intptr_t OnOpenArguments(WindowMessage& m, bool&) override
    {
        Record(m);
        // wParam 0 marks text that came through the instance pipe and is echoed. The start-up
        // command arrives with 1 and is only recorded.
        if (m.wParam == 0) echoed.push_back(L"pipe:" + (m.text ? *m.text : L"(no text)"));
        return 0;
    }
    // Counts and records each close. It returns 0 and never destroys the window.
    intptr_t OnClose(WindowMessage& m, bool&) override
    {
        ++closeHooks;
        Record(m);
        return 0;
    }
    intptr_t OnTrayNotify(WindowMessage& m, bool&) override
    {
        Record(m);
        return 0;
    }
    intptr_t OnCommand(WindowMessage& m, bool&) override
    {
        Record(m);
        return 0;
    }
    // Echoes each dropped path as "drop:" followed by the path.
    intptr_t OnDropFiles(WindowMessage& m, bool&) override
    {
        Record(m);
        for (const std::wstring& file : DroppedFiles(m)) echoed.push_back(L"drop:" + file);
        return 0;
    }
};

// Reads the whole file into a string. A missing file gives an empty string.
std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture sets up one log folder per test and, through CreateAndLoad, one window whose
// finished loads are counted.
class Window : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any window is made.
    static void SetUpTestSuite()
    {
        // No accessibility bus in the test session.
        test_support::QuietDesktopBuses();
        // gtk_init_check fails when there is no display. The assertion then reports a hint instead
        // of crashing.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        // The process id and a static counter give every test a fresh folder, so each test reads
        // only its own log.
        folder = std::filesystem::temp_directory_path() /
                 ("orvo-host-window-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::create_directories(folder);
        // The log exists, so the window writes to it.
        std::ofstream(folder / "OrvoTelm.log").close();
        // The window finds its log file through this program folder.
        OverrideProgramFolder(folder.wstring());
    }

    void TearDown() override
    {
        // Skipped when the test made no control. Destroy runs before the pointer is reset.
        if (control) control->Destroy();
        control.reset();
        OverrideProgramFolder(L"");
        std::error_code ignored;
        // Removal errors are ignored, so cleanup never fails a test.
        std::filesystem::remove_all(folder, ignored);
    }

    // Creates the window and waits for the page to finish loading.
    void CreateAndLoad(const std::wstring& startupCommand = L"", std::string prefix = "/orvo/hosttest")
    {
        // The start-up command is stored before Create, because Show reads it later.
        control = std::make_unique<TestControl>(std::move(prefix));
        control->SetStartupCommand(startupCommand);
        control->Create();
        // Counts finished loads into the fixture's loads. It is connected before the main loop is
        // pumped, so the first load is still counted.
        g_signal_connect(control->GetWebView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, int* n) {
                             if (e == WEBKIT_LOAD_FINISHED) ++*n;
                         }),
                         &loads);
        // Pumps the main loop until the first load finishes, or fails the test.
        ASSERT_TRUE(PumpUntil([&] { return loads > 0; })) << "the page never finished loading";
    }

    // The window's log file for this test, read whole.
    std::string Log() const { return ReadAll(folder / "OrvoTelm.log"); }

    // A picture of what the web view shows, kept among the test artifacts
    // under `name`; the caller destroys `surface`.
    void Snapshot(cairo_surface_t*& surface, const char* name)
    {
        // The build supplies the folder in which the pictures are kept.
        std::filesystem::path artifacts = ORVO_TEST_ARTIFACTS;
        std::filesystem::create_directories(artifacts);
        // The snapshot arrives asynchronously. The callback stores the surface through the pointer
        // it was given.
        webkit_web_view_get_snapshot(
            control->GetWebView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                *static_cast<cairo_surface_t**>(data) =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            },
            &surface);
        // Pumps until the callback has filled the surface.
        ASSERT_TRUE(PumpUntil([&] { return surface != nullptr; }));
        // Writes the picture as a PNG under the given name.
        EXPECT_EQ(cairo_surface_write_to_png(surface, (artifacts / name).c_str()), CAIRO_STATUS_SUCCESS);
    }

    // Shared by all tests, so the folder names never repeat within one run.
    static inline int serial = 0;
    std::filesystem::path folder;
    std::unique_ptr<TestControl> control;
    // Finished loads of the current view, counted by the signal handler.
    int loads = 0;
};

}  // namespace

TEST_F(Window, LoadsThePageFromResourcesHiddenWithTheRightTypes)
{
    CreateAndLoad();
    EXPECT_EQ(webkit_web_view_get_uri(control->GetWebView()), control->PageAddress());
    EXPECT_EQ(control->PageAddress().rfind("res://", 0), 0u);
    // The window stays hidden, because the page has not called Show yet.
    EXPECT_FALSE(gtk_widget_get_visible(control->GetGtkWindow())) << "hidden until the page calls Show";

    // The page's Evaluate answers as "type:value", so the charset comes back as "string:UTF-8".
    EXPECT_EQ(control->Evaluate(L"document.characterSet"), L"string:UTF-8");
    EXPECT_EQ(control->Evaluate(L"document.getElementById('heading').textContent"),
              L"string:Orvo Telm \u2014 Gr\u00FC\u00DFe, \u65E5\u672C");
    // The script came through "JS/Test.js": type and name matched without case.
    EXPECT_EQ(control->Evaluate(L"typeof Echo"), L"string:function");
    EXPECT_EQ(control->Evaluate(L"getComputedStyle(document.body).color"), L"string:rgb(250, 240, 200)");
    // The image may finish after the document does, so the test waits for it before reading its
    // size.
    ASSERT_TRUE(PumpUntil([&] { return control->Evaluate(L"document.getElementById('dot').complete") == L"boolean:true"; }));
    EXPECT_EQ(control->Evaluate(L"document.getElementById('dot').naturalWidth"), L"number:4");

    // Runs a synchronous request from inside the page. It answers the status and the served
    // Content-Type, or "failed" when sending throws, as it does for a missing file.
    auto contentType = [&](const std::wstring& path) {
        return control->Evaluate(L"(function () { var x = new XMLHttpRequest(); x.open('GET', '" + path +
                                 L"', false); try { x.send(); } catch (e) { return 'failed'; }"
                                 L" return x.status + ' ' + x.getResponseHeader('Content-Type'); })()");
    };
    EXPECT_EQ(contentType(L"css/test.css"), L"string:200 text/css; charset=utf-8");
    // A path in mixed case still resolves to the lower-case resource.
    EXPECT_EQ(contentType(L"Img/DOT.png"), L"string:200 image/png");
    // The page's own file is also reachable by its full path under folder 23.
    EXPECT_EQ(contentType(L"23/main.html"), L"string:200 text/html; charset=utf-8");
    EXPECT_EQ(contentType(L"js/missing.js"), L"string:failed");
}

namespace {

// The page processes this test process started (its descendants named so).
std::vector<pid_t> WebProcessesOfThisTest()
{
    // Reads a process's parent from /proc/<pid>/stat. Searching for the last ')' skips the command
    // name, which may contain spaces or parentheses.
    auto parentOf = [](pid_t pid) -> pid_t {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Returns 0 when the file could not be read, which ends the walk up the parents.
        size_t close = text.rfind(')');
        if (close == std::string::npos) return 0;
        // Skips the ") " that follows the name. The state and the parent pid come next.
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        return parent;
    };
    std::vector<pid_t> found;
    // Looks at every numeric entry of /proc, that is, at every process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        // Linux cuts comm to 15 characters, so the web process is matched by that prefix.
        if (command.rfind("WebKitWebProces", 0) != 0) continue;
        // Walks up the parents until pid 1 or an unreadable entry. A process counts when this test
        // process is one of its ancestors.
        for (pid_t up = parentOf(pid); up > 1; up = parentOf(up)) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

}  // namespace

TEST_F(Window, ThePageIsLoadedAgainWhenItsProcessDies)
{
    CreateAndLoad();
    std::vector<pid_t> processes = WebProcessesOfThisTest();
    ASSERT_FALSE(processes.empty()) << "no page process found";
    // Ends every page process of this test at once.
    for (pid_t pid : processes) ::kill(pid, SIGKILL);
    // A second finished load shows that the page was loaded again.
    ASSERT_TRUE(PumpUntil([&] { return loads >= 2; })) << "the page stayed gone";
    EXPECT_EQ(control->Evaluate(L"typeof Echo"), L"string:function");
    // The reload is also recorded in the log.
    EXPECT_NE(Log().find("The page's process ended; loading the page again"), std::string::npos);
}

TEST_F(Window, PageMethodsReturnStringBooleanOrNothing)
{
    CreateAndLoad();
    // The bridge's methods appear to the page as functions.
    EXPECT_EQ(control->Evaluate(L"typeof window.external.GetText"), L"string:function");
    EXPECT_EQ(control->Evaluate(L"window.external.GetText()"),
              L"string:Gr\u00FC\u00DFe \u65E5\u672C \U0001F3B5 \"q\"\n");
    EXPECT_EQ(control->Evaluate(L"external.GetFlag()"), L"boolean:true");
    EXPECT_EQ(control->Evaluate(L"external.Nothing()"), L"undefined:undefined");
    // Seven arguments: the string, 800 as an integer, 2.5 as a number truncated to 2, true, null,
    // undefined and an object.
    EXPECT_EQ(control->Evaluate(L"external.Describe('a\u00E9', 800, 2.5, true, null, undefined, {})"),
              L"string:7|s:a\u00E9|i:800|n:2|b:1|z|u|o");
    // Show, SetTitle and LogError return nothing to the page.
    EXPECT_EQ(control->Evaluate(L"external.SetTitle('Orvo Telm')"), L"undefined:undefined");
    // The page's SetTitle call sets the GTK window's title.
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(control->GetGtkWindow())), "Orvo Telm");
    // The page passes a real newline (\n in the script). The log holds é in UTF-8 followed by that
    // newline.
    EXPECT_EQ(control->Evaluate(L"external.LogError('UI: broken \u00E9\\n')"), L"undefined:undefined");
    std::string log = Log();
    EXPECT_NE(log.find("[ERR]: "), std::string::npos);
    EXPECT_NE(log.find("HtmlControl Line "), std::string::npos);
    EXPECT_NE(log.find("UI: broken \xC3\xA9\n"), std::string::npos);
}

TEST_F(Window, UnknownNamesAreLoggedAndRefusedSoThePageSeesTheError)
{
    CreateAndLoad();
    // Attempt reports what a call threw. A name that differs only in case is no member of the
    // bridge, so calling it is a TypeError.
    EXPECT_EQ(control->Evaluate(L"external.show()", L"Attempt"), L"threw:TypeError");
    EXPECT_EQ(control->Evaluate(L"external.ResizeWindow(10)", L"Attempt"), L"threw:TypeError");
    // The in operator shows that the bridge has exactly the registered names, with their case.
    EXPECT_EQ(control->Evaluate(L"'Show' in external"), L"boolean:true");
    EXPECT_EQ(control->Evaluate(L"'show' in external"), L"boolean:false");
    // Uncaught, the error reaches window.onerror.
    control->Evaluate(L"Later('external.show()')");
    // Waits until the page has recorded the uncaught error in its seen list.
    ASSERT_TRUE(PumpUntil([&] { return control->Evaluate(L"seen.join('|')").find(L"onerror:") != std::wstring::npos; }));
    std::string log = Log();
    EXPECT_NE(log.find("[INF]: "), std::string::npos);
    EXPECT_NE(log.find("GetIDsOfNames: name unknown - show\n"), std::string::npos);
    EXPECT_NE(log.find("GetIDsOfNames: name unknown - ResizeWindow\n"), std::string::npos);
    EXPECT_EQ(log.find("name unknown - Show\n"), std::string::npos);
}

TEST_F(Window, BadCallsFromThePageNeitherCrashNorBlock)
{
    CreateAndLoad();
    // Wrong argument counts and types: the methods do nothing.
    gtk_window_set_title(GTK_WINDOW(control->GetGtkWindow()), "before");
    // A missing argument, a wrong type, an extra argument, and Show with three strings: each
    // returns undefined and changes nothing.
    for (const wchar_t* call : {L"external.SetTitle()", L"external.SetTitle(5)", L"external.SetTitle(null, 'x')",
                                L"external.LogError()", L"external.LogError({})", L"external.Show('a', 'b', 'c')"})
        EXPECT_EQ(control->Evaluate(call), L"undefined:undefined") << call;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(control->GetGtkWindow())), "before");

    // A very long string and text that is not well formed.
    EXPECT_EQ(control->Evaluate(L"external.Describe('x'.repeat(4 * 1024 * 1024))"), L"string:1|s:len4194304");
    // Lone surrogates in the script's strings arrive as U+FFFD replacement characters.
    EXPECT_EQ(control->Evaluate(L"external.Describe('a\\ud800b', 'c\\udc00')"), L"string:2|s:a\uFFFDb|s:c\uFFFD");
    // A handler that throws becomes a script error, not a crash.
    EXPECT_EQ(control->Evaluate(L"external.Fails()", L"Attempt"), L"threw:Error");
    // A page method that calls into the page gets a failure at once.
    EXPECT_EQ(control->Evaluate(L"external.CallsBack()"), L"boolean:true");
    // The nested call inside CallsBack returned false. CallsBack's own answer of true shows that
    // it returned within a second.
    EXPECT_FALSE(control->nestedCallResult);
    // Dialogs stay silent and do not block.
    EXPECT_EQ(control->Evaluate(L"String(prompt('question?'))"), L"string:null");
    EXPECT_EQ(control->Evaluate(L"confirm('sure?')"), L"boolean:false");
    EXPECT_EQ(control->Evaluate(L"alert('hello')"), L"undefined:undefined");
    // The page cannot replace window.external.
    EXPECT_EQ(control->Evaluate(L"window.external = 1; typeof window.external.GetFlag"), L"string:function");
    // Messages posted during a page method wait until it has returned.
    EXPECT_EQ(control->Evaluate(L"external.PostsAndReturns()"), L"undefined:undefined");
    // The 50 ms pump inside the method delivered no WM_COMMAND. The posted command arrives only
    // after the method has returned.
    ASSERT_EQ(control->echoed.back(), L"commands during method: 0");
    ASSERT_TRUE(PumpUntil([&] { return control->CountOf(WM_COMMAND) == 1; }));
    // Still alive and answering.
    EXPECT_EQ(control->Evaluate(L"external.GetFlag()"), L"boolean:true");
}

TEST_F(Window, CallScriptReportsSuccessOrFailure)
{
    CreateAndLoad();
    ScriptResult result;
    // Quotes, a backslash, a newline, é and a character outside the BMP all reach the page's Echo
    // unchanged.
    EXPECT_TRUE(control->CallScript(L"Echo", ScriptArguments::One(L"a'b\"c\\d\n\u00E9 \U0001F3B5"), &result));
    ASSERT_TRUE(result.IsString());
    EXPECT_EQ(result.String(), L"echo:a'b\"c\\d\n\u00E9 \U0001F3B5");
    // Calling a missing function fails and leaves the result empty.
    EXPECT_FALSE(control->CallScript(L"NoSuchFunction", ScriptArguments(), &result));
    EXPECT_TRUE(result.IsEmpty());
    // A page function that throws counts as a failed call.
    EXPECT_FALSE(control->CallScript(L"Throws", ScriptArguments(), nullptr));
    EXPECT_FALSE(control->CallScript(L"seen", ScriptArguments(), nullptr)) << "not a function";
    // A name that contains script text is not a function name, so the call fails.
    EXPECT_FALSE(control->CallScript(L"Echo');alert('", ScriptArguments(), nullptr));
    // A page function that calls window.external while the host waits for it.
    EXPECT_EQ(control->Evaluate(L"external.GetText().length"), L"number:16");
    // ShowDownloadTab takes no arguments and succeeds on the test page.
    EXPECT_TRUE(control->CallScript(L"ShowDownloadTab", ScriptArguments(), nullptr));
}

// Status passes and search answers go through these calls all day: what a
// call hands the page is freed once it has returned.
TEST_F(Window, LargeCallsIntoThePageLeaveNoHeapBehind)
{
    CreateAndLoad();
    // 4 << 20 wide characters, one argument reused for every call.
    const ScriptArguments large = ScriptArguments::One(std::wstring(4 << 20, L'x'));
    // Heap in use as glibc's mallinfo2 reports it: small allocations plus blocks from mmap.
    auto heapInUse = [] {
        const struct mallinfo2 info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    // A first call outside the measurement, so allocations made once are not counted as growth.
    ASSERT_TRUE(control->CallScript(L"ShowDownloadTab", large, nullptr));
    ::malloc_trim(0);
    // The baseline, taken after malloc_trim has returned free memory.
    const size_t before = heapInUse();
    // Twenty more calls with the same large argument.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(control->CallScript(L"ShowDownloadTab", large, nullptr));
    ::malloc_trim(0);
    // Shrinking counts as zero growth, which avoids an unsigned underflow.
    const size_t grown = heapInUse() > before ? heapInUse() - before : 0;
    // Each call hands over well over 4 MiB; a leak would keep 80 MiB or more.
    EXPECT_LT(grown, size_t{16} << 20) << "heap grew by " << (grown >> 20) << " MiB";
}

TEST_F(Window, APageFunctionThatNeverReturnsDoesNotHoldTheWindowForever)
{
    CreateAndLoad();
    // A command posted before the call. It must wait while the call blocks the loop.
    PostToWindow(control->GetWindow(), WM_COMMAND, 5, 0);
    auto start = Clock::now();
    // The endless loop makes CallScript give up and return false. The bounds check that it waited
    // at least 9 seconds but less than 30.
    EXPECT_FALSE(control->CallScript(L"Evaluate", ScriptArguments::One(L"for (;;) {}"), nullptr));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 9s);
    EXPECT_LT(waited, 30s);
    // The message that came meanwhile is handled once the call has given up.
    ASSERT_TRUE(PumpUntil([&] { return control->CountOf(WM_COMMAND) == 1; }, 5s));
    // Stops the page process, which is still running the loop.
    webkit_web_view_terminate_web_process(control->GetWebView());
}

TEST_F(Window, FailedShowDownloadTabCallsAreReplayedWhenTheDocumentCompletes)
{
    CreateAndLoad();
    // Two calls while the page is not ready fail and wait.
    control->Evaluate(L"HideShowDownloadTab()");
    PostPageCall(control->GetWindow(), PageCallShowDownloadTab);
    PostPageCall(control->GetWindow(), PageCallShowDownloadTab);
    // Waits until both page calls have been handled.
    ASSERT_TRUE(PumpUntil([&] { return control->CountOf(WM_CALL_PAGE) == 2; }));
    // Two failures leave two entries in the queue, duplicates kept.
    ASSERT_EQ(control->Pending(), (std::list<std::wstring>{L"ShowDownloadTab", L"ShowDownloadTab"}));

    // The first replay fails: both stay queued.
    control->Evaluate(L"sessionStorage.setItem('failTab', 'yes')");
    // sessionStorage survives the reload, so the reloaded page's ShowDownloadTab fails. tabCalls
    // of 1 shows that replay stopped at the first failure.
    webkit_web_view_reload(control->GetWebView());
    // Waits for the reload to finish.
    ASSERT_TRUE(PumpUntil([&] { return loads == 2; }));
    EXPECT_EQ(control->Evaluate(L"tabCalls"), L"number:1");
    EXPECT_EQ(control->Pending().size(), 2u);

    // The next completion replays both.
    control->Evaluate(L"sessionStorage.removeItem('failTab')");
    // With the flag gone, the next reload replays the queue.
    webkit_web_view_reload(control->GetWebView());
    ASSERT_TRUE(PumpUntil([&] { return loads == 3; }));
    // tabCalls of 2 on this document means both queued calls ran, and the queue is now empty.
    EXPECT_EQ(control->Evaluate(L"tabCalls"), L"number:2");
    EXPECT_TRUE(control->Pending().empty());
}

TEST_F(Window, ShowDownloadTabPostedBeforeTheFirstLoadRunsOnceEach)
{
    // Create runs without waiting for the load, and two calls are posted at once. Each either runs
    // or is queued and replayed when the load completes.
    control = std::make_unique<TestControl>();
    control->Create();
    g_signal_connect(control->GetWebView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, int* n) {
                         if (e == WEBKIT_LOAD_FINISHED) ++*n;
                     }),
                     &loads);
    PostPageCall(control->GetWindow(), PageCallShowDownloadTab);
    PostPageCall(control->GetWindow(), PageCallShowDownloadTab);
    // Waits for the load, for both messages to be handled and for an empty queue.
    ASSERT_TRUE(PumpUntil([&] { return loads > 0 && control->CountOf(WM_CALL_PAGE) == 2 && control->Pending().empty(); }));
    // Whether each ran at once or was replayed, the loaded page saw two.
    EXPECT_EQ(control->Evaluate(L"tabCalls"), L"number:2");
}

TEST_F(Window, ShowCentresShowsAndStartsTheRest)
{
    // The start-up command is a path containing é. Show must hand it on unchanged.
    CreateAndLoad(L"/home/user/Caf\u00E9.torrent");
    // With two arguments, Show takes the width and height and centres the window on the monitor.
    EXPECT_EQ(control->Evaluate(L"external.Show(800, 610)"), L"undefined:undefined");
    GtkWindow* window = GTK_WINDOW(control->GetGtkWindow());
    EXPECT_TRUE(gtk_widget_get_visible(control->GetGtkWindow()));

    GdkDisplay* display = gtk_widget_get_display(control->GetGtkWindow());
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Falls back to the first monitor when the display names none as primary.
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle desktop;
    gdk_monitor_get_geometry(monitor, &desktop);
    // The resize happens asynchronously, so the test pumps until the size is applied.
    ASSERT_TRUE(PumpUntil([&] {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        return w == 800 && h == 610;
    }));
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    // Centred means x = desktop.x + (desktop.width - 800) / 2, written as a single division. A
    // 1280-wide monitor at 0 gives 240.
    EXPECT_EQ(x, (2 * desktop.x + desktop.width - 800) / 2);
    EXPECT_EQ(y, (2 * desktop.y + desktop.height - 610) / 2);
    // Show gives the window an icon.
    EXPECT_NE(gtk_window_get_icon(window), nullptr);

    // Code 11 with the window first, then the start-up command.
    ASSERT_TRUE(PumpUntil([&] { return control->messages.size() >= 2; }));
    EXPECT_EQ(control->messages[0].message, WM_CALL_PAGE);
    EXPECT_EQ(control->messages[0].lParam, PageCallSetMainWindow);
    // wParam carries the window's handle.
    EXPECT_EQ(control->messages[0].wParam, control->GetWindow());
    EXPECT_EQ(control->messages[1].message, WM_OPEN_ARGUMENTS);
    // wParam 1 marks the start-up command.
    EXPECT_EQ(control->messages[1].wParam, 1u);
    // The command is still stored after it has been sent.
    EXPECT_EQ(control->GetStartupCommand(), L"/home/user/Caf\u00E9.torrent");

    // The tray icon learns the window and is added.
    EXPECT_EQ(control->icon.window, control->GetWindow());
    EXPECT_EQ(control->icon.added, 1);

    // The instance server listens: a later start's text arrives.
    ASSERT_TRUE(control->GetInstancePipe().IsListening());
    // A magnet link with non-ASCII text in its dn part, sent as a second start would send it.
    const std::wstring link = L"magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=\u00C9t\u00E9 \u00FC";
    // It waits for the answer, which comes once the window handled it.
    auto later = std::async(std::launch::async, [name = std::filesystem::path(control->GetInstancePipe().SocketPath())
                                                            .filename()
                                                            .wstring(),
                                                 link] { return InstancePipe(name).Send(link); });
    // The sender runs on another thread and blocks until the window has handled the text, so this
    // thread must keep pumping. The pipe's message arrives with wParam 0.
    ASSERT_TRUE(PumpUntil([&] { return control->CountOf(WM_OPEN_ARGUMENTS) == 2; }));
    EXPECT_EQ(control->messages.back().wParam, 0u);
    EXPECT_EQ(control->echoed.back(), L"pipe:" + link);
    // Once the window has handled the text, the sender's answer is Taken.
    ASSERT_TRUE(PumpUntil([&] { return later.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(later.get(), InstancePipe::SendResult::Taken);

    // Drops are taken by the window: local files only, as WM_DROPFILES.
    GtkTargetList* targets = gtk_drag_dest_get_target_list(control->GetGtkWindow());
    ASSERT_NE(targets, nullptr);
    EXPECT_TRUE(gtk_target_list_find(targets, gdk_atom_intern_static_string("text/uri-list"), nullptr));
    EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(control->GetWebView())), nullptr);
    // Returns true when the URIs include local files. File URIs are percent-decoded and web
    // addresses are dropped. A list holding only a web address is refused.
    EXPECT_TRUE(control->AcceptDroppedUris({"file:///tmp/a%20b.torrent", "http://example.invalid/x.torrent",
                                            "file:///tmp/c%C3%A9.TORRENT"}));
    EXPECT_FALSE(control->AcceptDroppedUris({"http://example.invalid/x.torrent"}));
    // The accepted list makes one message. A further 100 ms shows that the refused drop posted
    // none.
    ASSERT_TRUE(PumpUntil([&] { return control->CountOf(WM_DROPFILES) == 1; }));
    PumpFor(100ms);
    EXPECT_EQ(control->CountOf(WM_DROPFILES), 1u);
    // The last two echoed entries are the two dropped paths.
    std::vector<std::wstring> dropped(control->echoed.end() - 2, control->echoed.end());
    EXPECT_EQ(dropped, (std::vector<std::wstring>{L"drop:/tmp/a b.torrent", L"drop:/tmp/c\u00E9.TORRENT"}));

    // A picture of the shown window for the test record.
    cairo_surface_t* surface = nullptr;
    // Fails the test here if the snapshot failed.
    ASSERT_NO_FATAL_FAILURE(Snapshot(surface, "main-window.png"));
    // The snapshot is as wide as the window's 800 pixels.
    EXPECT_EQ(cairo_image_surface_get_width(surface), 800);
    cairo_surface_destroy(surface);
}

TEST_F(Window, ShowWithAutorunStaysHiddenButStillServes)
{
    // "/autorun" as the start-up command.
    CreateAndLoad(L"/autorun");
    EXPECT_EQ(control->Evaluate(L"external.Show(800, 610)"), L"undefined:undefined");
    PumpFor(200ms);
    // Show keeps the window hidden, clears the command and sends no open-arguments message. It
    // still sends the main window, listens on the pipe and adds the icon.
    EXPECT_FALSE(gtk_widget_get_visible(control->GetGtkWindow()));
    EXPECT_EQ(control->GetStartupCommand(), L"");
    ASSERT_EQ(control->CountOf(WM_CALL_PAGE), 1u);
    EXPECT_EQ(control->messages[0].lParam, PageCallSetMainWindow);
    EXPECT_EQ(control->CountOf(WM_OPEN_ARGUMENTS), 0u);
    EXPECT_TRUE(control->GetInstancePipe().IsListening());
    EXPECT_EQ(control->icon.added, 1);
}

TEST_F(Window, ShowPlacesByOffsetAndKeepsTheWindowForOtherForms)
{
    CreateAndLoad();
    GtkWindow* window = GTK_WINDOW(control->GetGtkWindow());
    GdkDisplay* display = gtk_widget_get_display(control->GetGtkWindow());
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle desktop;
    gdk_monitor_get_geometry(monitor, &desktop);

    // With four arguments, Show takes x and y offsets from the monitor's corner, then the width
    // and height.
    control->Evaluate(L"external.Show(30, 40, 750, 640)");
    ASSERT_TRUE(PumpUntil([&] {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        return w == 750 && h == 640;
    }));
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    EXPECT_EQ(x, desktop.x + 30);
    EXPECT_EQ(y, desktop.y + 40);

    // Below the minimum: the window keeps 700 by 610.
    control->Evaluate(L"external.Show(10, 10, 300, 200)");
    // Nothing changes that could be waited for, so the size is checked after a fixed wait and must
    // still be at least 700 by 610.
    PumpFor(200ms);
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    EXPECT_GE(w, 700);
    EXPECT_GE(h, 610);

    // Forms the page never uses leave the window as it is.
    gtk_window_get_position(window, &x, &y);
    // Argument counts other than two or four, and a string where a number is expected, leave the
    // window where it was.
    for (const wchar_t* call : {L"external.Show()", L"external.Show(1)", L"external.Show(1, 2, 3)",
                                L"external.Show('nose', 1, 2, 800, 610)", L"external.Show(1, 2, 3, 4, 5, 6)"})
        EXPECT_EQ(control->Evaluate(call), L"undefined:undefined") << call;
    PumpFor(100ms);
    int x2 = 0, y2 = 0;
    gtk_window_get_position(window, &x2, &y2);
    EXPECT_EQ(x2, x);
    EXPECT_EQ(y2, y);
    EXPECT_TRUE(control->GetInstancePipe().IsListening()) << "a second Show keeps the one server";
}

TEST_F(Window, CloseButtonReachesTheHookOnlyAPostedCloseEndsTheLoop)
{
    CreateAndLoad();
    control->Evaluate(L"external.Show(800, 610)");
    // gtk_window_close acts as the close button does.
    gtk_window_close(GTK_WINDOW(control->GetGtkWindow()));
    // The close hook ran, but the window still exists.
    ASSERT_TRUE(PumpUntil([&] { return control->closeHooks == 1; }));
    EXPECT_TRUE(IsWindow(control->GetWindow()));
    EXPECT_NE(control->GetGtkWindow(), nullptr);

    // A message for the window ends nothing; the posted close, once handled, ends the loop.
    WindowHandle handle = control->GetWindow();
    // A timer posts, 100 ms into RunMessageLoop, a command and then a close. The close's wParam of
    // 7 becomes the loop's return value.
    g_timeout_add(100, +[](gpointer data) -> gboolean {
        WindowHandle w = reinterpret_cast<uintptr_t>(data);
        PostToWindow(w, WM_COMMAND, 1, 0);
        PostToWindow(w, WM_CLOSE, 7, 0);
        return G_SOURCE_REMOVE;
    }, reinterpret_cast<gpointer>(handle));
    auto start = Clock::now();
    // The ten-second bound shows that the loop ended on the posted close.
    EXPECT_EQ(control->RunMessageLoop(), 7);
    EXPECT_LT(Clock::now() - start, 10s);
    // The posted close also passed through the hook, which makes two. The command posted before it
    // was handled.
    EXPECT_EQ(control->closeHooks, 2);
    EXPECT_EQ(control->CountOf(WM_COMMAND), 1u);
}

TEST_F(Window, ProgramMessagesReachTheirHooksWithTheirText)
{
    CreateAndLoad();
    WindowHandle w = control->GetWindow();
    // A page call with text: the JSON rides in the message's text.
    PostPageCall(w, PageCallShowDownload, L"[{\"name\":\"T\u00E9l\u00E9\"}]");
    PostToWindow(w, WM_OPEN_ARGUMENTS, 1, 0);
    // The lParam 0x203 reaches the hook unchanged.
    PostToWindow(w, WM_TRAY_NOTIFY, 0, 0x203);
    PostToWindow(w, WM_COMMAND, 0x8001, 0);
    // A length of 11 keeps the trailing NUL that the drop list needs.
    PostToWindow(w, WM_DROPFILES, 0, 0, std::make_unique<std::wstring>(std::wstring(L"/a.torrent\0", 11)));
    // A message number for which there is no hook.
    PostToWindow(w, 0x7777, 1, 2);
    ASSERT_TRUE(PumpUntil([&] { return control->messages.size() == 5; }));
    PumpFor(100ms);
    ASSERT_EQ(control->messages.size(), 5u) << "a message of no hook is not handled";
    EXPECT_EQ(control->messages[0].message, WM_CALL_PAGE);
    EXPECT_EQ(control->messages[0].lParam, PageCallShowDownload);
    EXPECT_EQ(control->messages[0].text, L"[{\"name\":\"T\u00E9l\u00E9\"}]");
    EXPECT_EQ(control->messages[1].message, WM_OPEN_ARGUMENTS);
    EXPECT_EQ(control->messages[2].message, WM_TRAY_NOTIFY);
    EXPECT_EQ(control->messages[2].lParam, 0x203);
    EXPECT_EQ(control->messages[3].message, WM_COMMAND);
    EXPECT_EQ(control->messages[3].wParam, 0x8001u);
    EXPECT_EQ(control->messages[4].message, WM_DROPFILES);
    EXPECT_EQ(control->echoed.back(), L"drop:/a.torrent");
    // Dispatching an unhandled message directly returns false and sets the result to 0.
    WindowMessage unknown{0x7777, 0, 0, nullptr};
    intptr_t result = 5;
    EXPECT_FALSE(control->ProcessWindowMessage(unknown, result));
    EXPECT_EQ(result, 0);
}

TEST_F(Window, RunCreatesLoopsAndDestroys)
{
    control = std::make_unique<TestControl>();
    TestControl* c = control.get();
    // The timer fires inside Run's loop. By then the window exists, and the posted close with
    // wParam 9 ends the loop.
    g_timeout_add(300, +[](gpointer data) -> gboolean {
        auto* self = static_cast<TestControl*>(data);
        EXPECT_NE(self->GetGtkWindow(), nullptr);
        PostToWindow(self->GetWindow(), WM_CLOSE, 9, 0);
        return G_SOURCE_REMOVE;
    }, c);
    // Run creates the window, loops, and returns the close's wParam. Afterwards both window
    // handles are cleared.
    EXPECT_EQ(c->Run(), 9);
    EXPECT_EQ(c->GetGtkWindow(), nullptr);
    EXPECT_EQ(c->GetWindow(), 0u);
    // The posted close reached the hook once.
    EXPECT_EQ(c->closeHooks, 1);
    ScriptResult result;
    EXPECT_FALSE(c->CallScript(L"Echo", ScriptArguments::One(L"x"), &result)) << "no page without a window";
}

TEST_F(Window, TheProgramsOwnPageLoadsTitlesAndShowsItself)
{
    // Every web request of the page goes to this loopback server as its
    // proxy: it sees what the page asks of the outside.
    LoopbackHttpServer outside;
    // Sets the default context's network proxy. An empty address restores the default mode.
    auto setProxy = [](const std::string& address) {
        WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
        if (address.empty()) {
            webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
            return;
        }
        WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(address.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
    };
    setProxy("http://" + outside.HostAndPort());
    // Restores the default proxy when the test ends, even after a failed assertion.
    struct RestoreProxy {
        std::function<void(const std::string&)> set;
        ~RestoreProxy() { set(""); }
    } restore{setProxy};
    // Registers the program's page resources, so the default prefix serves the real page.
    OrvoPageResourcesRegister();

    // Loads the real page under the default resource prefix.
    CreateAndLoad(L"", HtmlControl::kDefaultResourcePrefix);
    GtkWindow* window = GTK_WINDOW(control->GetGtkWindow());
    // The page calls Show by itself.
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_visible(control->GetGtkWindow()); }))
        << "the page did not call Show";
    EXPECT_STREQ(gtk_window_get_title(window), "Orvo Telm");
    ASSERT_TRUE(PumpUntil([&] {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        return w == 800 && h == 610;
    }));
    // The page's first page call sends the main window.
    ASSERT_TRUE(PumpUntil([&] { return control->CountOf(WM_CALL_PAGE) >= 1; }));
    EXPECT_EQ(control->messages[0].lParam, PageCallSetMainWindow);
    // Its scripts, style sheets and libraries all came from the resources.
    // (The page allows no eval: the test evaluates as the host, outside it.)
    auto evaluate = [&](const std::wstring& code) {
        // Evaluates through WebKit directly instead of through a page function. String() turns
        // every value into text, and an exception leaves "<failed>".
        std::string text = "<failed>";
        bool done = false;
        // The code is sent to WebKit as UTF-8.
        const std::string script = StringToUtf8(L"String(" + code + L")");
        struct Answer {
            std::string* text;
            bool* done;
        } answer{&text, &done};
        webkit_web_view_evaluate_javascript(
            control->GetWebView(), script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* a = static_cast<Answer*>(data);
                // A thrown error produces no value, so the text keeps its initial marker.
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                    gchar* t = jsc_value_to_string(value);
                    *a->text = t ? t : "";
                    g_free(t);
                    g_object_unref(value);
                }
                *a->done = true;
            },
            &answer);
        // Pumps until the callback has run.
        PumpUntil([&] { return done; });
        return Utf8ToString(text);
    };
    // The libraries were loaded and defined their globals.
    EXPECT_EQ(evaluate(L"typeof jQuery + ' ' + typeof UI"), L"function object");
    EXPECT_EQ(evaluate(L"document.characterSet"), L"UTF-8");
    EXPECT_EQ(evaluate(L"document.styleSheets.length > 0 && document.styleSheets[0].cssRules.length > 0"), L"true");
    // The host still calls the page's functions.
    ScriptResult size;
    // The page's bytesToSize turns "2048" into "2 KB".
    EXPECT_TRUE(control->CallScript(L"bytesToSize", ScriptArguments::One(L"2048"), &size));
    EXPECT_EQ(size.IsString() ? size.String() : L"", L"2 KB");

    // No script from outside runs in the page, nor one its own code would
    // write into it; an image from outside still shows.
    evaluate(L"(function () { var s = document.createElement('script'); s.src = 'http://evil.example/x.js';"
             L" document.head.appendChild(s); var t = document.createElement('script');"
             L" t.textContent = 'window.inlineRan = true'; document.head.appendChild(t);"
             L" new Image().src = 'http://evil.example/pic.png'; return 0; })()");
    // The image request reaching the proxy shows that the evaluated code ran and that outside
    // loads go through the proxy.
    ASSERT_TRUE(PumpUntil([&] {
        for (const auto& request : outside.Requests())
            if (request.target == "http://evil.example/pic.png") return true;
        return false;
    })) << "the control image was never asked for";
    // The inline script was not run.
    EXPECT_EQ(evaluate(L"typeof window.inlineRan"), L"undefined");
    // eval throws, so the evaluation returns no value.
    EXPECT_EQ(evaluate(L"typeof eval('1')"), L"<failed>") << "eval must be refused";
    bool script = false, plainFeatured = false, secureFeatured = false;
    for (const auto& request : outside.Requests()) {
        script = script || request.target.find("x.js") != std::string::npos;
        plainFeatured = plainFeatured || request.target.find("/qxrb/") != std::string::npos;
        // An HTTPS request through the proxy appears as a CONNECT to host:443.
        secureFeatured = secureFeatured || (request.method == "CONNECT" && request.target == "content.orvotelm.com:443");
    }
    EXPECT_FALSE(script);
    EXPECT_FALSE(plainFeatured) << "the featured content is asked for over https only";
    EXPECT_TRUE(secureFeatured);
    // The web-search provider's script is asked for by its sandboxed frame,
    // which has no bridge.
    EXPECT_TRUE(PumpUntil([&] {
        for (const auto& request : outside.Requests())
            if (request.method == "CONNECT" && request.target == "www.google.com:443") return true;
        return false;
    })) << "the web-search frame never asked for its loader";
    // The frame may run scripts but lacks allow-same-origin, so it stays apart from the page.
    EXPECT_EQ(evaluate(L"document.getElementById('web_search_frame').getAttribute('sandbox')"), L"allow-scripts");

    // Lets the page settle before the picture is taken.
    PumpFor(500ms);
    cairo_surface_t* surface = nullptr;
    ASSERT_NO_FATAL_FAILURE(Snapshot(surface, "program-page.png"));
    cairo_surface_destroy(surface);
}

namespace {

using AccelContext = std::pair<std::vector<std::string>*, std::string>;

// Records the shortcut's name and returns TRUE, which claims the key.
gboolean AccelFired(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data)
{
    auto* context = static_cast<AccelContext*>(data);
    context->first->push_back(context->second);
    return TRUE;
}

}  // namespace

TEST_F(Window, FilteredKeysNeverReachTheWindowsAcceleratorsButTypingWorks)
{
    CreateAndLoad();
    control->Evaluate(L"external.Show(800, 610)");
    GtkWidget* window = control->GetGtkWindow();
    // Keys are sent only after the window is mapped.
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(window); }));

    // Accelerators stand for the browser's own shortcuts.
    GtkAccelGroup* group = gtk_accel_group_new();
    std::vector<std::string> fired;
    struct Shortcut {
        const char* name;
        guint key;
        GdkModifierType mods;
    };
    const Shortcut shortcuts[] = {
        {"F5", GDK_KEY_F5, GdkModifierType(0)},           {"Ctrl+F", GDK_KEY_f, GDK_CONTROL_MASK},
        {"Ctrl+P", GDK_KEY_p, GDK_CONTROL_MASK},          {"Ctrl+O", GDK_KEY_o, GDK_CONTROL_MASK},
        {"Ctrl+N", GDK_KEY_n, GDK_CONTROL_MASK},          {"Ctrl+L", GDK_KEY_l, GDK_CONTROL_MASK},
        {"Left", GDK_KEY_Left, GdkModifierType(0)},       {"Right", GDK_KEY_Right, GdkModifierType(0)},
        {"BackSpace", GDK_KEY_BackSpace, GdkModifierType(0)}, {"Ctrl+G", GDK_KEY_g, GDK_CONTROL_MASK},
        {"F6", GDK_KEY_F6, GdkModifierType(0)},
    };
    // Reserved up front, so the pointers given to the closures stay valid while entries are added.
    std::vector<std::pair<std::vector<std::string>*, std::string>> contexts;
    contexts.reserve(std::size(shortcuts));
    for (const Shortcut& s : shortcuts) {
        contexts.emplace_back(&fired, s.name);
        // Each closure gets a pointer to its own context entry.
        GClosure* closure = g_cclosure_new(G_CALLBACK(AccelFired), &contexts.back(), nullptr);
        gtk_accel_group_connect(group, s.key, s.mods, GTK_ACCEL_VISIBLE, closure);
    }
    gtk_window_add_accel_group(GTK_WINDOW(window), group);
    // Sends each shortcut's key to the window.
    for (const Shortcut& s : shortcuts) SendKey(window, s.key, s.mods);
    PumpFor(300ms);
    // Of the eleven shortcuts, only Ctrl+G and F6 reach the accelerators. The other nine are
    // filtered out.
    EXPECT_EQ(fired, (std::vector<std::string>{"Ctrl+G", "F6"}));
    gtk_window_remove_accel_group(GTK_WINDOW(window), group);
    g_object_unref(group);
    // The page itself still sees the keys.
    ASSERT_TRUE(PumpUntil([&] { return control->Evaluate(L"keys.indexOf('F5') >= 0") == L"boolean:true"; }, 5s))
        << StringToUtf8(control->Evaluate(L"keys.join(',')"));

    // Typing in a field, with Backspace and Left, works as usual.
    control->Evaluate(L"document.getElementById('field').focus()");
    // a, then b, then Backspace removes b, Left moves in front of a, and c is inserted there:
    // "ca".
    for (guint key : {GDK_KEY_a, GDK_KEY_b, GDK_KEY_BackSpace, GDK_KEY_Left, GDK_KEY_c})
        SendKey(window, key, GdkModifierType(0));
    ASSERT_TRUE(PumpUntil([&] { return control->Evaluate(L"document.getElementById('field').value") == L"string:ca"; }, 5s))
        << StringToUtf8(control->Evaluate(L"document.getElementById('field').value"));
    // Backspace outside a field does not go back in the page's history.
    control->Evaluate(L"document.getElementById('field').blur()");
    // A fragment change adds a history entry without starting a new load.
    control->Evaluate(L"location.hash = 'second'");
    ASSERT_TRUE(PumpUntil([&] { return webkit_web_view_can_go_back(control->GetWebView()); }, 5s));
    SendKey(window, GDK_KEY_BackSpace, GdkModifierType(0));
    PumpFor(300ms);
    // Backspace did not go back: the address keeps #second, and there was still only one load.
    EXPECT_EQ(webkit_web_view_get_uri(control->GetWebView()), control->PageAddress() + "#second");
    EXPECT_EQ(loads, 1);
}

TEST_F(Window, OnlyTheProgramsOwnPageHasTheBridgeAndTheViewNeverLeavesIt)
{
    LoopbackHttpServer outside;
    // A foreign page served by the loopback server.
    outside.Route("/foreign", LoopbackHttpServer::Ok("<html><body>foreign</body></html>"));
    CreateAndLoad();
    const std::wstring foreign = Utf8ToString(outside.Url("/foreign"));
    const std::string page = control->PageAddress();

    // A frame has no bridge.
    control->Evaluate(L"document.body.appendChild(document.createElement('iframe')); 0");
    // A frame the page created has no external object.
    EXPECT_EQ(control->Evaluate(L"typeof frames[0].external"), L"string:undefined");
    EXPECT_EQ(control->Evaluate(L"frames[0].eval('typeof external')"), L"string:undefined");

    // Navigations away from the page, in the view or in a frame, are refused,
    // whoever asks: a page's own script (from a timer late enough that no
    // user action carries over to it) or the program itself.
    control->Evaluate(L"setTimeout(function () { var g = document.createElement('iframe'); g.src = '" + foreign +
                      L"'; document.body.appendChild(g); location.href = '" + foreign + L"'; window.open('" +
                      foreign + L"'); document.title = 'moved'; }, 1500); 0");
    webkit_web_view_load_uri(control->GetWebView(), "res:///elsewhere/main.html");
    webkit_web_view_load_uri(control->GetWebView(), "data:text/html,<p>x</p>");
    // The title change is the timer's last step, so once it shows, the other steps have run.
    ASSERT_TRUE(PumpUntil([&] { return control->Evaluate(L"document.title") == L"string:moved"; }));
    PumpFor(300ms);
    EXPECT_EQ(webkit_web_view_get_uri(control->GetWebView()), page);
    // The outside server received no request at all from the frame, the location change or
    // window.open.
    EXPECT_EQ(outside.RequestCount(), 0u);
    // Nothing was handed to the browser.
    EXPECT_TRUE(control->opened.empty()) << "nothing goes to the browser unasked";
    EXPECT_EQ(control->Evaluate(L"typeof Echo"), L"string:function") << "the page is still the same document";
    // What the user opens (the host's own evaluation counts as the user's
    // action) goes to the desktop's browser, web addresses only.
    control->Evaluate(L"location.href = 'file:///etc/passwd'; 0");
    // Set through the host's own evaluation. Only this http address is handed on, not the file:
    // address set before it.
    control->Evaluate(L"location.href = '" + foreign + L"'; 0");
    ASSERT_TRUE(PumpUntil([&] { return !control->opened.empty(); }));
    PumpFor(100ms);
    // Exactly one address was handed on, and the view stayed on the page.
    EXPECT_EQ(control->opened, std::vector<std::string>{outside.Url("/foreign")});
    EXPECT_EQ(webkit_web_view_get_uri(control->GetWebView()), page);
    // Nor may the view show the program's other resources (frames may) or a
    // blank page: it goes back to the page, which is loaded again.
    for (const std::string other : {"css/test.css", "main.html?x", "about:blank"}) {
        // A stylesheet of the program, the page with a query, and about:blank, each loaded into
        // the view.
        control->Evaluate(L"location.href = '" + Utf8ToString(other) + L"'; 0");
        // The log names the full address, resolved against the page's folder, except for
        // about:blank.
        const std::string folder = other == "about:blank" ? "" : page.substr(0, page.rfind('/') + 1);
        const std::string left = "The view left the page for " + folder + other;
        ASSERT_TRUE(PumpUntil([&] { return Log().find(left) != std::string::npos; })) << other;
        // Waits until the view is back on the page and the reloaded document is complete.
        ASSERT_TRUE(PumpUntil([&] {
            return webkit_web_view_get_uri(control->GetWebView()) == page &&
                   control->Evaluate(L"document.readyState + typeof Echo") == L"string:completefunction";
        })) << other;
    }

    // The check runs on every call: once the document's address is no longer
    // the page's, the bridge refuses.
    EXPECT_EQ(control->Evaluate(L"external.GetFlag()"), L"boolean:true");
    // other.html is not the page, so the next call throws.
    control->Evaluate(L"history.pushState(null, '', 'other.html'); 0");
    EXPECT_EQ(control->Evaluate(L"external.GetFlag()", L"Attempt"), L"threw:Error");
    EXPECT_NE(Log().find("window.external refused to res://"), std::string::npos);
    // The page's own address with a fragment is accepted again.
    control->Evaluate(L"history.pushState(null, '', 'main.html#again'); 0");
    EXPECT_EQ(control->Evaluate(L"external.GetFlag()"), L"boolean:true");
    // The outside server was reachable all along: an image from it loads.
    control->Evaluate(L"new Image().src = '" + foreign + L"'; 0");
    // Exactly one request arrives, the one for the image.
    EXPECT_TRUE(PumpUntil([&] { return outside.RequestCount() == 1; }));
}

TEST_F(Window, ThePageReadsItsServicesWithoutCorsHeadersButNothingElse)
{
    LoopbackHttpServer outside;
    outside.Route("/service/answer.json", LoopbackHttpServer::Ok("{\"ver\":\"1\"}"));
    outside.Route("/other.json", LoopbackHttpServer::Ok("{}"));
    CreateAndLoad();
    // Only addresses matching the pattern may be read. The pattern gives no port, yet the server's
    // address matches it.
    control->SetOutsideReads({"http://127.0.0.1/service/*"});
    auto read = [&](const std::string& path) {
        return control->Evaluate(L"(function () { var x = new XMLHttpRequest(); x.open('GET', '" +
                                 Utf8ToString(outside.Url(path)) + L"', false); try { x.send(); }"
                                 L" catch (e) { return 'failed'; } return x.status + ' ' + x.responseText; })()");
    };
    EXPECT_EQ(read("/service/answer.json"), L"string:200 {\"ver\":\"1\"}");
    // An address outside the pattern cannot be read.
    EXPECT_EQ(read("/other.json"), L"string:failed");
}

// A focused field's caret blinks after an input, rests (shown, still) once
// the desktop's blink timeout passed without one, and blinks again at the next
// key; the field keeps its focus and the page sees no focus change.
TEST_F(Window, TheCaretRestsAfterTheBlinkTimeoutAndBlinksAgainAtTheNextKey)
{
    GtkSettings* settings = gtk_settings_get_default();
    gint desktopTime = 0;
    gint desktopTimeout = 0;
    // The desktop's blink values, restored at the end of the test.
    g_object_get(settings, "gtk-cursor-blink-time", &desktopTime, "gtk-cursor-blink-timeout", &desktopTimeout, nullptr);
    // Blinking is switched on with a one-second timeout, so the caret rests quickly.
    g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-timeout", 1, nullptr);
    auto blinkTime = [&] {
        gint time = 0;
        g_object_get(settings, "gtk-cursor-blink-time", &time, nullptr);
        return time;
    };
    CreateAndLoad();
    // The listeners count every blur and focus, so after focus() the count is 1.
    EXPECT_EQ(control->Evaluate(L"window.focusChanges = 0; var f = document.getElementById('field');"
                                L" f.addEventListener('blur', function () { focusChanges++; });"
                                L" f.addEventListener('focus', function () { focusChanges++; }); f.focus(); focusChanges"),
              L"number:1");
    // A blink time of G_MAXINT marks the caret at rest.
    ASSERT_TRUE(PumpUntil([&] { return blinkTime() == G_MAXINT; }, 10s)) << "the caret never rested";
    EXPECT_EQ(control->Evaluate(L"document.activeElement.id + ' ' + focusChanges"), L"string:field 1");

    // The hidden window gets its keys once it has a window of the system's.
    gtk_widget_realize(control->GetGtkWindow());
    // A key press emitted straight into the window's signal. The event takes its own reference to
    // the GDK window, which gdk_event_free releases.
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(control->GetGtkWindow())));
    key->key.keyval = GDK_KEY_Right;
    gboolean handled = FALSE;
    g_signal_emit_by_name(control->GetGtkWindow(), "key-press-event", key, &handled);
    gdk_event_free(key);
    // A single key restores the desktop's blink time at once.
    EXPECT_EQ(blinkTime(), desktopTime);
    ASSERT_TRUE(PumpUntil([&] { return blinkTime() == G_MAXINT; }, 10s)) << "the caret never rested again";

    // Destroys the window while the caret is at rest.
    control->Destroy();
    EXPECT_EQ(blinkTime(), desktopTime) << "a closed window leaves the desktop's blink time";
    // Restores the desktop's timeout. The blink switch itself stays on.
    g_object_set(settings, "gtk-cursor-blink-timeout", desktopTimeout, nullptr);
}
