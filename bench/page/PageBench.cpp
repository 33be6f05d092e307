// The page at a seeder's scale, in the real window: the program's own
// HtmlControl (GTK + WebKitGTK) showing the compiled-in page, fed N synthetic
// downloads as the status loop feeds it.
//
//   page_bench [N ...]        (default: 0 100 1000 2000; each N in a process of its own)
//
// For each N it prints the time of a status pass (first pass, a pass where
// every download's progress changed, a pass where nothing changed): the
// page's script time and forced layout as the page measures them, and the
// wall time seen from the native side, with the list saves the pass made. Then
// it shows each tab in turn, as a key press would leave it, and passes the
// unchanged list every 3000 ms, as the status loop does: it prints the CPU of
// this process and its web processes, and their anonymous memory, over the
// desktop's caret blink timeout after the key press (a focused field's caret
// blinks) and over an idle span after it; finally the time of N PlayItemAdded
// calls. Before the idle spans it times switches between the tabs (the
// page's script and the layout that follows). ORVO_BENCH_IDLE_SECS sets the idle span (default 20);
// ORVO_BENCH_IDLE_TAB the tabs shown while idle (comma-separated, default every
// tab); ORVO_BENCH_SETUP_JS and ORVO_BENCH_IDLE_JS page code run before the
// passes and before each tab's idle span; ORVO_BENCH_NO_PASSES=1 idle spans
// without passes. ORVO_BENCH_SOAK_PASSES=1000 measures instead the
// memory before and after that many passes with every download's progress
// changed, with ORVO_BENCH_SOAK_SEARCHES (default 50) searches of 16 answers
// of 4 MiB among them. ORVO_BENCH_SEEDING=1 makes each N instead the number
// of small torrents a real engine seeds (libtorrent on loopback, no peers),
// its status loop feeding the page as the program's does: the idle spans then
// show the program at rest with that many seeding torrents (the synthetic
// passes and the play items are left out). Runs under Xvfb; the
// page's requests to outside hosts stay in a network namespace of its own
// when the system allows one.
#include "engine/ThreadGetTorrents.h"
#include "host/HtmlControl.h"
#include "page/PageResources.h"
#include "runtime/Files.h"
#include "runtime/Text.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/QuietControl.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <malloc.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lt = libtorrent;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The window with the page methods the page calls at start and per pass.
class BenchControl : public QuietControl {
public:
    size_t saves = 0;
    size_t savedBytes = 0;
    int nextRequest = 0;

    explicit BenchControl(std::filesystem::path dir)
        : QuietControl(kDefaultResourcePrefix, L"orvo-page-bench-" + std::to_wstring(::getpid())),
          listFile(dir / "torrents.json")
    {
        RegisterMethod(L"GetTorrentsList", [](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetString(L"");
        });
        // Written as the program writes it: the whole text, atomically.
        RegisterMethod(L"SetTorrentsList", [this](const ScriptArguments& a, ScriptResult* r) {
            if (a.Count() != 1 || !a.IsString(0)) return;
            const std::wstring text = a.String(0);
            ++saves;
            savedBytes += text.size();
            WriteTextFile(listFile.wstring(), text, TextEncodingUtf8);
            if (r) r->SetString(L"saved");
        });
        RegisterMethod(L"GetLocalSettings", [](const ScriptArguments&, ScriptResult* r) {
            // A recent update check: none is scheduled during the run.
            if (r)
                r->SetString(L"{\"downloadFolder\":\"/tmp\",\"downloadSpeed\":0,\"enableSystemTray\":1,"
                             L"\"enableVPNTraffic\":0,\"uploadSpeed\":0,\"lastCheckForUpdate\":\"" +
                             std::to_wstring(time(nullptr)) + L"\"}");
        });
        RegisterMethod(L"AddTorrent", [this](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetString(std::to_wstring(nextRequest++));
        });
        for (const wchar_t* name : {L"StopTorrent", L"ResumeTorrent", L"RemoveTorrent", L"OpenContainingFolder",
                                    L"OpenFileDefault", L"SetLocalSettings", L"PauseSession", L"Search"}) {
            RegisterMethod(name, [](const ScriptArguments&, ScriptResult*) {});
        }
        RegisterMethod(L"IsDefaultApp", [](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetBool(true);
        });
        RegisterMethod(L"IsStartupApp", [](const ScriptArguments&, ScriptResult* r) {
            if (r) r->SetBool(false);
        });
    }

private:
    std::filesystem::path listFile;
};

struct JsCall {
    bool done = false;
    std::string text;
};

void JsFinished(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* call = static_cast<JsCall*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) {
        gchar* text = jsc_value_to_string(value);
        call->text = text ? text : "";
        g_free(text);
        g_object_unref(value);
    } else {
        call->text = std::string("error: ") + (error ? error->message : "?");
    }
    if (error) g_error_free(error);
    call->done = true;
}

// Runs `body` in the page with the string `arg` bound as `arg`, without a time
// limit (the page's own calls to the native side are answered meanwhile).
std::string RunJs(WebKitWebView* view, const char* body, const std::string& arg = std::string())
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "arg", g_variant_new_string(arg.c_str()));
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    JsCall call;
    webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr, JsFinished,
                                                   &call);
    g_variant_unref(arguments);
    while (!call.done) g_main_context_iteration(nullptr, TRUE);
    return call.text;
}

// Runs the loop for `ms`, sleeping in it as the program does (no polling: the
// bench's own process is measured too).
void PumpFor(double ms)
{
    bool done = false;
    guint timer = g_timeout_add(
        static_cast<guint>(std::max(ms, 0.0)), [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        }, &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    (void)timer;
}

// The synthetic status pass: N seeding or downloading torrents.
std::string Items(int count, int round)
{
    std::ostringstream out;
    out << '[';
    for (int i = 0; i < count; ++i) {
        char key[41];
        std::snprintf(key, sizeof key, "%08x%032x", i, 0x5eed);
        const bool seeding = i % 2 == 0;
        const int percent = seeding ? 100 : (i + round) % 100;
        const int down = seeding ? 0 : 1000 * (round + 1) + i;
        out << (i ? "," : "") << "{\"category\":\"Video\",\"containingFolder\":\"/tmp/d\",\"downSpeed\":" << down
            << ",\"error\":\"\",\"eta\":\"" << (down ? "1m 5s" : "0s") << "\",\"file\":\"/tmp/s/t" << i
            << ".torrent\",\"folder\":\"/tmp/d\",\"id\":\"" << i << "\",\"key\":\"" << key
            << "\",\"leechers\":" << (i % 7) << ",\"name\":\"Synthetic download " << i
            << "\",\"paused\":false,\"peers\":" << (i % 9) << ",\"percent\":" << percent
            << ",\"ratio\":\"0.50\",\"seeders\":" << (i % 5) << ",\"size\":\"" << (1048576LL * (i + 1))
            << "\",\"upSpeed\":" << (seeding ? 0 : 10 * round) << ",\"url\":\"\"}";
    }
    out << "]\n";
    return out.str();
}

const char* const kPassBody =
    "var t0 = performance.now(); ShowDownload(arg); var t1 = performance.now();"
    "document.body.offsetHeight; var t2 = performance.now();"
    "return (t1 - t0).toFixed(1) + ' ' + (t2 - t1).toFixed(1);";

// What the set-up code left in window.benchParts about the last step.
void PrintBenchParts(BenchControl& control)
{
    if (!std::getenv("ORVO_BENCH_SETUP_JS")) return;
    std::string parts = RunJs(control.GetWebView(), "return String(window.benchParts || '');");
    if (!parts.empty()) std::printf("    %s\n", parts.c_str());
}

void Pass(BenchControl& control, const char* label, const std::string& json)
{
    // The program's passes come 3000 ms apart: the page has drawn the last
    // one by then, so that drawing is not counted in this one's wall time.
    RunJs(control.GetWebView(), "return '';");
    PumpFor(300);
    const size_t saves = control.saves;
    const size_t bytes = control.savedBytes;
    const auto start = Clock::now();
    std::string page = RunJs(control.GetWebView(), kPassBody, json);
    double wall = MsSince(start);
    double script = 0, layout = 0;
    std::sscanf(page.c_str(), "%lf %lf", &script, &layout);
    std::printf("  %-24s script %9.1f ms  layout %7.1f ms  wall %9.1f ms  saves %5zu (%zu chars)\n", label, script,
                layout, wall, control.saves - saves, control.savedBytes - bytes);
    PrintBenchParts(control);
    std::fflush(stdout);
}

// CPU ticks (user + system) and anonymous memory of a process.
struct ProcStat {
    long long ticks = 0;
    long anonKb = 0;
    std::string name;
};

ProcStat ReadProc(int pid)
{
    ProcStat s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return s;
    s.name = text.substr(text.find('(') + 1, close - text.find('(') - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    // Fields from 3 (state) on; utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) s.ticks += std::atoll(field.c_str());
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) s.anonKb = std::atol(line.c_str() + 8);
    }
    return s;
}

// This process and every process below it (the web and network processes).
std::vector<int> Family()
{
    std::map<int, int> parent;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        std::sscanf(text.c_str() + close + 2, "%*c %d", &ppid);
        parent[pid] = ppid;
    }
    if (proc) closedir(proc);
    std::vector<int> family{::getpid()};
    for (size_t i = 0; i < family.size(); ++i) {
        for (const auto& [pid, ppid] : parent) {
            if (ppid == family[i]) family.push_back(pid);
        }
    }
    return family;
}

void Idle(BenchControl& control, const std::string& json, double seconds, const char* label, bool synthetic)
{
    const long hz = sysconf(_SC_CLK_TCK);
    const std::vector<int> family = Family();
    std::map<int, ProcStat> before;
    for (int pid : family) before[pid] = ReadProc(pid);
    const std::wstring text = Utf8ToString(json.c_str());
    const std::wstring totals = L"{\"totalDownloadSpeed\":0,\"totalUploadSpeed\":0}\n";
    const auto start = Clock::now();
    int passes = 0;
    // Called as the program's routing calls the page: a text the page
    // already took is not given to it again.
    HtmlControl::ShownText shown[2];
    // Whole milliseconds: a last fraction of one would wait for nothing, again and again.
    while (seconds * 1000.0 - MsSince(start) >= 1.0) {
        // What the status loop posts every 3000 ms, called as the routing calls it.
        if (synthetic && !std::getenv("ORVO_BENCH_NO_PASSES")) {
            control.CallScriptOnChange(L"ShowDownload", text, shown[0]);
            control.CallScriptOnChange(L"ShowTotalSpeeds", totals, shown[1]);
        }
        ++passes;
        PumpFor(std::min(3000.0, seconds * 1000.0 - MsSince(start)));
    }
    const double span = MsSince(start) / 1000.0;
    double total = 0;
    if (synthetic)
        std::printf("  %-28s %2.0f s, %d unchanged passes:", label, span, passes);
    else
        std::printf("  %-28s %2.0f s, the status loop's passes:", label, span);
    for (int pid : family) {
        ProcStat after = ReadProc(pid);
        if (after.name.empty()) continue;
        double percent = 100.0 * static_cast<double>(after.ticks - before[pid].ticks) / static_cast<double>(hz) / span;
        total += percent;
        std::printf(" %s %.2f %% (%ld MiB anon);", pid == ::getpid() ? "program" : after.name.c_str(), percent,
                    after.anonKb / 1024);
    }
    std::printf(" together %.2f %% of one core\n", total);
    std::fflush(stdout);
}

// A key press as the window gets it from the keyboard (one that moves nothing
// in an empty field).
void PressKey(GtkWidget* window, guint key)
{
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = key;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gboolean handled = FALSE;
    g_signal_emit_by_name(window, "key-press-event", event, &handled);
    gdk_event_free(event);
}

const char* const kSwitchBody =
    "var t0 = performance.now(); UI.showTab(arg); var t1 = performance.now();"
    "document.body.offsetHeight; var t2 = performance.now();"
    "return (t1 - t0).toFixed(1) + ' ' + (t2 - t1).toFixed(1);";

// Switches away from the downloads tab and back, and around every tab, each
// as a click would make it, with a frame's time between them.
void TabSwitches(BenchControl& control)
{
    for (const char* tab : {"home", "download", "settings", "download", "search", "play", "download", "home", "download"}) {
        PumpFor(300);
        const auto start = Clock::now();
        std::string page = RunJs(control.GetWebView(), kSwitchBody, tab);
        const double wall = MsSince(start);
        double script = 0, layout = 0;
        std::sscanf(page.c_str(), "%lf %lf", &script, &layout);
        std::printf("  switch to %-14s script %9.1f ms  layout %7.1f ms  wall %9.1f ms\n", tab, script, layout, wall);
    }
    std::fflush(stdout);
}

const char* const kPlayBody =
    "var items = JSON.parse(arg); var t0 = performance.now();"
    "for (var i = 0; i < items.length; i++) PlayItemAdded(JSON.stringify(items[i]));"
    "var t1 = performance.now(); UI.showTab('play'); document.body.offsetHeight;"
    "return (t1 - t0).toFixed(1) + ' ' + (performance.now() - t1).toFixed(1);";

void Play(BenchControl& control, int count)
{
    std::ostringstream out;
    out << '[';
    for (int i = 0; i < count; ++i) {
        // Arrival order is not "created" order: each goes somewhere inside.
        out << (i ? "," : "") << "{\"file\":\"/tmp/d/f" << i << ".mp3\",\"name\":\"Song " << i
            << "\",\"type\":\"audio\",\"extension\":\"mp3\",\"size\":\"" << (4096 * (i + 1)) << "\",\"length\":\"3:0"
            << (i % 10) << "\",\"created\":\"" << ((i * 7919) % 100003) << "\"}";
    }
    out << ']';
    std::string page = RunJs(control.GetWebView(), kPlayBody, out.str());
    double script = 0, layout = 0;
    std::sscanf(page.c_str(), "%lf %lf", &script, &layout);
    std::printf("  %d PlayItemAdded           script %9.1f ms  layout %7.1f ms\n", count, script, layout);
    PrintBenchParts(control);
}

// Memory of this process (the program's) and of the processes below it.
struct Memory {
    double rssMb = 0;
    double heapMb = 0;
    double webAnonMb = 0;
};

Memory ReadMemory()
{
    Memory memory;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) memory.rssMb = std::atof(line.c_str() + 6) / 1024.0;
    }
    const struct mallinfo2 heap = ::mallinfo2();
    memory.heapMb = static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0;
    for (int pid : Family()) {
        if (pid != ::getpid()) memory.webAnonMb += static_cast<double>(ReadProc(pid).anonKb) / 1024.0;
    }
    return memory;
}

// A search service's answer of about `bytes`, as ShowResult receives it.
std::wstring LargeAnswer(size_t bytes, int number)
{
    std::wstring text = L"{\"timestamp\":\"" + std::to_wstring(number) + L"\",\"searchResults\":[";
    for (int i = 0; text.size() < bytes; ++i) {
        text += (i ? L"," : L"") + std::wstring(L"{\"n\":\"Result ") + std::to_wstring(i) +
                L"\",\"s\":5,\"p\":2,\"l\":\"1 GB\",\"r\":0.5,\"dl\":\"magnet:?xt=urn:btih:" +
                std::wstring(40, L'0') + L"\"}";
    }
    return text + L"]}";
}

// `passes` status passes through the program's own call into the page, each
// with every download's progress changed, and `searches` searches of 16
// answers of 4 MiB spread among them; the memory after a warm-up and at the
// end.
void Soak(BenchControl& control, int count, int passes, int searches)
{
    constexpr int kWarmUpPasses = 50;
    constexpr int kAnswersPerSearch = 16;
    const std::wstring answer = LargeAnswer(4 << 20, 0);
    const std::wstring totals = L"{\"totalDownloadSpeed\":0,\"totalUploadSpeed\":0}\n";
    int searched = 0;
    auto pass = [&](int round) {
        control.CallScript(L"ShowDownload", ScriptArguments::One(Utf8ToString(Items(count, round).c_str())), nullptr);
        control.CallScript(L"ShowTotalSpeeds", ScriptArguments::One(totals), nullptr);
    };
    auto search = [&] {
        for (int i = 0; i < kAnswersPerSearch; ++i) control.CallScript(L"ShowResult", ScriptArguments::One(answer), nullptr);
        ++searched;
    };
    for (int round = 0; round < kWarmUpPasses; ++round) pass(round);
    search();
    ::malloc_trim(0);
    const Memory start = ReadMemory();
    const auto began = Clock::now();
    const int every = searches > 0 ? std::max(1, passes / searches) : 0;
    for (int round = 0; round < passes; ++round) {
        pass(kWarmUpPasses + round);
        if (every && round % every == every - 1 && searched <= searches) search();
        PumpFor(0);
    }
    ::malloc_trim(0);
    const Memory end = ReadMemory();
    auto growth = [](double from, double to) { return from > 0 ? 100.0 * (to - from) / from : 0.0; };
    std::printf("  soak: %d passes, %d searches of %d x 4 MiB answers in %.0f s\n", passes, searched - 1,
                kAnswersPerSearch, MsSince(began) / 1000.0);
    std::printf("  program RSS %.1f -> %.1f MiB (%+.1f %%), heap in use %.1f -> %.1f MiB (%+.1f %%); "
                "web processes' anonymous memory %.1f -> %.1f MiB (%+.1f %%)\n",
                start.rssMb, end.rssMb, growth(start.rssMb, end.rssMb), start.heapMb, end.heapMb,
                growth(start.heapMb, end.heapMb), start.webAnonMb, end.webAnonMb, growth(start.webAnonMb, end.webAnonMb));
    std::fflush(stdout);
}

// A real engine seeding `count` small torrents on loopback (no peers come),
// with the program's status loop, whose texts reach the page as the
// program's routing hands them over: on the main loop, an unchanged text not
// again.
class Seeding {
public:
    Seeding(BenchControl& control, int count) : control(control)
    {
        downloads = sandbox.Root() / "downloads";
        std::filesystem::create_directories(downloads);
        Json::Value settings(Json::objectValue);
        settings["downloadFolder"] = downloads.string();
        settings["downloadSpeed"] = 0;
        settings["uploadSpeed"] = 0;
        settings["enableSystemTray"] = 0;
        settings["enableVPNTraffic"] = 0;
        settings["lastCheckForUpdate"] = std::to_string(time(nullptr));
        sandbox.WriteSettings(Json::FastWriter().write(settings));
        if (loopback.Start()) {
            std::fprintf(stderr, "the engine did not start\n");
            return;
        }
        StatusCallback toPage = [this](const char* text) { return Post(text); };
        for (int i = 0; i < count; ++i) {
            const std::string name = "seeding-" + std::to_string(i) + ".bin";
            std::vector<char> torrent = MakeTorrent(downloads, name, {{name, 256 * 1024}});
            const std::filesystem::path file = sandbox.Root() / "in" / (name + ".torrent");
            WriteBytes(file, std::string(torrent.begin(), torrent.end()));
            std::string balloon;
            loopback.engine.AddTorrent({std::to_string(i), file.string(), "Other", "", true}, toPage, balloon);
        }
        loop = std::make_unique<ThreadGetTorrents>(toPage, &loopback.engine, StatusLoopHost{});
        runner = std::thread([this] { loop->Run(); });
        // Checked and seeding (the queue starts a few; the rest wait seeded).
        const auto start = Clock::now();
        size_t finished = 0;
        while (MsSince(start) < 120000) {
            finished = 0;
            for (const lt::torrent_status& s : loopback.session->get_torrent_status([](const lt::torrent_status&) { return true; })) finished += s.is_finished ? 1 : 0;
            if (finished == static_cast<size_t>(count)) break;
            PumpFor(200);
        }
        std::printf("  %zu of %d torrents seeding after %.1f s\n", finished, count, MsSince(start) / 1000.0);
        // The first passes with every row new are not the rest measured.
        PumpFor(2 * ThreadGetTorrents::kPassIntervalMs);
        std::printf("  the page shows %s rows\n",
                    RunJs(control.GetWebView(), "return String(document.querySelectorAll('#downloads tr.download').length);")
                        .c_str());
    }

    ~Seeding()
    {
        if (loop) loop->RequestStop();
        if (runner.joinable()) runner.join();
        closing = true;
        // What the loop posted before it stopped refers to this object.
        while (posted.load() > 0) g_main_context_iteration(nullptr, TRUE);
    }

private:
    struct Text {
        Seeding* self;
        bool totals;
        std::wstring text;
    };

    // On the status thread: the text goes to the main loop, as the program
    // posts it to its window.
    int Post(const char* utf8)
    {
        if (!utf8) return -1;
        const char* start = utf8 + std::strspn(utf8, " \t\r\n");
        ++posted;
        g_idle_add(
            [](gpointer data) {
                std::unique_ptr<Text> text(static_cast<Text*>(data));
                Seeding* self = text->self;
                if (!self->closing)
                    self->control.CallScriptOnChange(text->totals ? L"ShowTotalSpeeds" : L"ShowDownload", text->text,
                                                     self->shown[text->totals ? 1 : 0]);
                --self->posted;
                return G_SOURCE_REMOVE;
            },
            new Text{this, *start == '{', Utf8ToString(utf8)});
        return 0;
    }

    BenchControl& control;
    Sandbox sandbox;
    LoopbackEngine loopback;
    std::filesystem::path downloads;
    std::unique_ptr<ThreadGetTorrents> loop;
    std::thread runner;
    HtmlControl::ShownText shown[2];
    std::atomic<int> posted{0};
    bool closing = false;
};

int Measure(int count, int idleSeconds)
{
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvo-page-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    OrvoPageResourcesRegister();
    BenchControl control(dir);
    control.Create();
    const auto start = Clock::now();
    while (RunJs(control.GetWebView(), "return typeof tabDownload === 'object' && tabDownload ? 'y' : 'n';") != "y") {
        if (MsSince(start) > 60000) {
            std::fprintf(stderr, "the page did not load\n");
            return 1;
        }
        PumpFor(50);
    }
    PumpFor(1000);
    RunJs(control.GetWebView(), "ShowDownloadTab(); return '';");
    // Page code to run before the passes (to time parts of them, say).
    if (const char* js = std::getenv("ORVO_BENCH_SETUP_JS")) RunJs(control.GetWebView(), js);
    std::printf("N=%d\n", count);
    if (const char* soak = std::getenv("ORVO_BENCH_SOAK_PASSES")) {
        const char* searches = std::getenv("ORVO_BENCH_SOAK_SEARCHES");
        Soak(control, count, std::atoi(soak), searches ? std::atoi(searches) : 50);
        control.Destroy();
        std::filesystem::remove_all(dir);
        return 0;
    }
    const bool seedingMode = std::getenv("ORVO_BENCH_SEEDING") && std::strcmp(std::getenv("ORVO_BENCH_SEEDING"), "1") == 0;
    std::unique_ptr<Seeding> seeding;
    if (seedingMode) {
        std::printf("  a real engine seeding %d torrents, its status loop feeding the page\n", count);
        seeding = std::make_unique<Seeding>(control, count);
    }
    if (count > 0 && !seedingMode) {
        Pass(control, "first pass", Items(count, 0));
        Pass(control, "every progress changed", Items(count, 1));
        Pass(control, "nothing changed", Items(count, 1));
        Pass(control, "every progress changed", Items(count, 2));
        // The machine is shared: a few more of the pass that matters.
        for (int round = 3; round <= 5; ++round) Pass(control, "every progress changed", Items(count, round));
    }
    if (!seedingMode) TabSwitches(control);
    const char* tabs = std::getenv("ORVO_BENCH_IDLE_TAB");
    std::istringstream tabList(tabs ? tabs : "download,home,search,play,settings");
    for (std::string tab; idleSeconds > 0 && std::getline(tabList, tab, ',');) {
        RunJs(control.GetWebView(), "UI.showTab(arg); return '';", tab);
        if (const char* js = std::getenv("ORVO_BENCH_IDLE_JS")) RunJs(control.GetWebView(), js);
        // As a user's key press leaves the window: the caret of a focused
        // field blinks until the desktop's timeout has passed.
        PressKey(control.GetGtkWindow(), GDK_KEY_Right);
        gint blinkSeconds = 10;
        g_object_get(gtk_settings_get_default(), "gtk-cursor-blink-timeout", &blinkSeconds, nullptr);
        Idle(control, Items(count, 5), blinkSeconds, (tab + ", after a key").c_str(), !seedingMode);
        Idle(control, Items(count, 5), idleSeconds, (tab + ", at rest").c_str(), !seedingMode);
    }
    seeding.reset();
    if (count > 0 && !seedingMode) Play(control, count);
    control.Destroy();
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* idleText = std::getenv("ORVO_BENCH_IDLE_SECS");
    const int idleSeconds = idleText ? std::atoi(idleText) : 20;
    if (argc == 3 && std::strcmp(argv[1], "--one") == 0) return Measure(std::atoi(argv[2]), idleSeconds);
    std::vector<std::string> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(argv[i]);
    if (counts.empty()) counts = {"0", "100", "1000", "2000"};
    int result = 0;
    for (const std::string& count : counts) {
        // A fresh process each, with its own web processes, in a network
        // namespace of its own when the system gives one: the page's outside
        // requests (featured content, web search) go nowhere.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        char* inNamespace[] = {const_cast<char*>("unshare"), const_cast<char*>("-c"), const_cast<char*>("-n"),
                               const_cast<char*>(self.c_str()), const_cast<char*>("--one"),
                               const_cast<char*>(count.c_str()), nullptr};
        char* plain[] = {argv[0], const_cast<char*>("--one"), const_cast<char*>(count.c_str()), nullptr};
        const bool namespaces = std::system("unshare -c -n true 2>/dev/null") == 0;
        if (!namespaces) std::printf("(no network namespace: the page's outside requests fail as they may)\n");
        std::fflush(stdout);
        pid_t child = 0;
        if (namespaces ? posix_spawnp(&child, "unshare", nullptr, nullptr, inNamespace, environ) != 0
                       : posix_spawn(&child, self.c_str(), nullptr, nullptr, plain, environ) != 0)
            return 1;
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result = 1;
    }
    return result;
}
