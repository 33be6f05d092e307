// The real program, started from a sandbox copy of its folder, with its home,
// configuration and runtime folders inside the sandbox and its engine on
// loopback only.
#include "runtime/Text.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// What X shows of the program's window.
struct WindowState {
    bool found = false;
    bool viewable = false;
};

std::string TitleOf(Display* display, Window window)
{
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success && data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// The tray icon's own window (an XEmbed client) carries the title as well.
bool IsEmbedded(Display* display, Window window)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, XInternAtom(display, "_XEMBED_INFO", False), 0, 2, False, AnyPropertyType,
                       &type, &format, &items, &after, &data);
    if (data) XFree(data);
    return type != None;
}

// The display of the test: a private X server, so that windows of other
// tests running at the same time never meet these.
std::string g_display;

WindowState FindWindow(const std::string& title)
{
    WindowState state;
    Display* display = XOpenDisplay(g_display.c_str());
    if (!display) return state;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            if (TitleOf(display, children[i]) != title || IsEmbedded(display, children[i])) continue;
            XWindowAttributes attributes;
            state.found = true;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                state.viewable = true;
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return state;
}

// Presses the title-bar close button of the program's window, as a window
// manager does: WM_DELETE_WINDOW to the top-level window with that title (the
// tray icon's embedded window carries the title too and is left alone).
bool PressCloseButton(const std::string& title)
{
    Display* display = XOpenDisplay(g_display.c_str());
    if (!display) return false;
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    bool sent = false;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            if (TitleOf(display, children[i]) != title || IsEmbedded(display, children[i])) continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(deleteWindow);
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display, children[i], False, NoEventMask, &event);
            sent = true;
        }
        if (children) XFree(children);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

class Program : public ::testing::Test {
protected:
    // Starts a private X server and learns its display number.
    void StartDisplay()
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
        int spawned = ::posix_spawnp(&xserver, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ASSERT_EQ(spawned, 0) << "Xvfb is missing";
        std::string number;
        char c = 0;
        auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
        g_display = ":" + number;
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartDisplay());
        std::string pattern = (fs::temp_directory_path() / "orvo-program-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        folder = root / "Orvo Telm";
        for (const char* sub : {"home", "config", "data", "cache", "tmp", "downloads"}) fs::create_directories(root / sub);
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        fs::create_directories(folder);
        fs::copy_file(ORVO_PROGRAM, folder / "orvotelm");
        std::ofstream(folder / "OrvoTelm.log").close();

        Json::Value settings(Json::objectValue);
        settings["downloadFolder"] = (root / "downloads").string();
        settings["downloadSpeed"] = 0;
        settings["uploadSpeed"] = 0;
        settings["enableSystemTray"] = 1;
        settings["enableVPNTraffic"] = 0;
        settings["lastCheckForUpdate"] = std::to_string(::time(nullptr));
        settings["updateInterval"] = "100000";
        std::ofstream(folder / "settings.json", std::ios::binary) << "\xEF\xBB\xBF" << Json::FastWriter().write(settings);

        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            for (const char* drop : {"HOME=", "XDG_", "TMPDIR=", "DBUS_SESSION_BUS_ADDRESS=", "ORVO_", "DISPLAY=",
                                     "WAYLAND_DISPLAY=", "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=",
                                     "all_proxy=", "ALL_PROXY=", "no_proxy=", "NO_PROXY="})
                if (entry.rfind(drop, 0) == 0) entry.clear();
            if (!entry.empty()) environment.push_back(entry);
        }
        environment.push_back("HOME=" + (root / "home").string());
        environment.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        environment.push_back("XDG_DATA_HOME=" + (root / "data").string());
        environment.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
        environment.push_back("TMPDIR=" + (root / "tmp").string());
        environment.push_back("DISPLAY=" + g_display);
        environment.push_back("GDK_BACKEND=x11");
        environment.push_back("NO_AT_BRIDGE=1");
        // The graphics library's shader cache is of no use to a sandbox that goes away.
        environment.push_back("MESA_SHADER_CACHE_DISABLE=true");
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
        environment.push_back("ORVO_TELM_LOOPBACK_NETWORK=1");
        // The page asks outside services for content at start; a closed
        // loopback port as the proxy keeps every such request on this machine.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            environment.push_back(std::string(name) + "=http://127.0.0.1:9");
        environment.push_back("no_proxy=127.0.0.1,localhost");
    }

    void TearDown() override
    {
        for (pid_t pid : started) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (xserver > 0) {
            ::kill(xserver, SIGTERM);
            ::waitpid(xserver, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    pid_t Start(std::vector<std::string> arguments)
    {
        std::string exe = (folder / "orvotelm").string();
        std::vector<char*> argv{exe.data()};
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
        pid_t pid = -1;
        int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        started.push_back(pid);
        return pid;
    }

    // The exit code, or -1 when the process did not end in time.
    static int WaitExit(pid_t pid, std::chrono::milliseconds limit)
    {
        int status = 0;
        bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Whether the program still runs, or how it ended.
    static std::string Describe(pid_t pid)
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return "the program still runs";
        if (WIFEXITED(status)) return "the program ended with " + std::to_string(WEXITSTATUS(status));
        return "the program was killed by signal " + std::to_string(WTERMSIG(status));
    }

    int Run(std::vector<std::string> arguments, std::chrono::milliseconds limit = 20s)
    {
        pid_t pid = Start(std::move(arguments));
        return pid < 0 ? -2 : WaitExit(pid, limit);
    }

    // Runs with the C library's plain "C" locale, as a start from a file
    // manager or at log-on may.
    int RunInCLocale(std::vector<std::string> arguments)
    {
        std::vector<std::string> saved = environment;
        std::erase_if(environment, [](const std::string& entry) {
            return entry.rfind("LANG=", 0) == 0 || entry.rfind("LC_", 0) == 0;
        });
        environment.push_back("LC_ALL=C");
        int result = Run(std::move(arguments));
        environment = saved;
        return result;
    }

    // A small torrent of a file of the sandbox; its info-hash in hex.
    std::string MakeTorrent(const fs::path& torrentFile, const std::string& contentName = "forwarded.bin")
    {
        fs::path content = root / "content" / contentName;
        fs::create_directories(content.parent_path());
        std::ofstream(content, std::ios::binary) << std::string(40000, 'x');
        libtorrent::file_storage files;
        libtorrent::add_files(files, content.string());
        libtorrent::create_torrent torrent(files, 16384);
        libtorrent::set_piece_hashes(torrent, content.parent_path().string());
        std::vector<char> bytes;
        libtorrent::bencode(std::back_inserter(bytes), torrent.generate());
        std::ofstream(torrentFile, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        libtorrent::torrent_info info(bytes.data(), static_cast<int>(bytes.size()));
        return libtorrent::aux::to_hex(info.info_hashes().v1);
    }

    fs::path root;
    fs::path folder;
    std::vector<std::string> environment;
    std::vector<pid_t> started;
    pid_t xserver = -1;
    // Where started programs run; empty: the test's own working folder.
    fs::path workingFolder;
};

}  // namespace

TEST_F(Program, CommandLinesItDoesNotKnowEndAtOnceWithZero)
{
    const std::vector<std::vector<std::string>> lines = {
        {"/add"}, {"/add", "a.torrent", "b.torrent"}, {"/ADD", "a.torrent"}, {"/u", "x"},
        {"/autorun", "x"}, {"a.torrent"}, {""}, {"/U"},
        // Nothing to close when no instance runs.
        {"/u"},
    };
    for (const auto& line : lines) {
        std::string shown;
        for (auto& part : line) shown += "[" + part + "]";
        EXPECT_EQ(Run(line, 15s), 0) << shown;
        EXPECT_FALSE(fs::exists(folder / ".resume")) << shown << ": the engine was started";
        EXPECT_FALSE(FindWindow("Orvo Telm").found) << shown;
    }
}

TEST_F(Program, FirstStartShowsItsWindowALaterStartForwardsAndUCloses)
{
    pid_t first = Start({});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 60s))
        << "no window titled Orvo Telm; " << Describe(first);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(root / "runtime" / "p{82DD527A-77D0-4e7e-B738-72D0622268AF}"); }, 20s))
        << "the running instance does not listen";

    // A later start hands its torrent over and leaves.
    fs::path torrentFile = root / "forwarded.torrent";
    std::string hash = MakeTorrent(torrentFile);
    EXPECT_EQ(Run({"/add", torrentFile.string()}), 0);
    fs::path copy = folder / ".resume" / ("forwarded.bin." + hash + ".torrent");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(copy); }, 30s)) << "the forwarded torrent never reached the engine";
    EXPECT_EQ(WaitExit(first, 0ms), -1) << "the first instance ended";

    // A path with letters outside ASCII, handed over from a start in the C locale.
    fs::path accentedFile = root / "Ärger über Größe.torrent";
    std::string accentedHash = MakeTorrent(accentedFile, "accented.bin");
    EXPECT_EQ(RunInCLocale({"/add", accentedFile.string()}), 0);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(folder / ".resume" / ("accented.bin." + accentedHash + ".torrent")); },
                        30s))
        << "the path with accents was not handed over unchanged";

    // A path relative to the later start's working folder, not the running instance's.
    fs::create_directories(root / "elsewhere");
    std::string relativeHash = MakeTorrent(root / "elsewhere" / "relative.torrent", "relative.bin");
    workingFolder = root / "elsewhere";
    EXPECT_EQ(Run({"/add", "relative.torrent"}), 0);
    workingFolder.clear();
    EXPECT_TRUE(WaitFor([&] { return fs::exists(folder / ".resume" / ("relative.bin." + relativeHash + ".torrent")); },
                        30s))
        << "the relative path was taken in the running instance's folder";

    // A magnet link reaches the page, which keeps it in its stored list.
    const std::string magnet = "magnet:?xt=urn:btih:5a8d0f6a3b1e9c2d4f7a6b5c4d3e2f1a0b9c8d7e&dn=forwarded-magnet";
    EXPECT_EQ(Run({"/add", magnet}), 0);
    EXPECT_TRUE(WaitFor([&] {
        std::ifstream in(folder / "torrents.json", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("5a8d0f6a3b1e9c2d4f7a6b5c4d3e2f1a0b9c8d7e") != std::string::npos;
    }, 30s)) << "the forwarded magnet link never reached the page's list";

    // A start without arguments while it runs changes nothing and ends.
    EXPECT_EQ(Run({}), 0);
    // "/autorun" while it runs does nothing at all.
    EXPECT_EQ(Run({"/autorun"}), 0);
    EXPECT_EQ(WaitExit(first, 0ms), -1);

    // "/u" from a later start ends it, with the engine state saved.
    auto asked = Clock::now();
    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(first, 40s), 0) << "the running instance did not quit";
    EXPECT_LT(Clock::now() - asked, 35s);
    EXPECT_TRUE(fs::exists(folder / ".resume" / ".session_state"));
    EXPECT_TRUE(fs::exists(folder / ".resume" / (hash + ".resume")));
}

TEST_F(Program, ALaterStartWithoutArgumentsBringsTheHiddenWindowUp)
{
    pid_t first = Start({"/autorun"});
    ASSERT_GT(first, 0);
    // The page titles the window but leaves it hidden.
    ASSERT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").found; }, 60s))
        << "no window titled Orvo Telm; " << Describe(first);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(FindWindow("Orvo Telm").viewable);

    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 20s)) << "the window stayed hidden";

    // Closed to the tray after it was shown, it comes back the same way.
    ASSERT_TRUE(PressCloseButton("Orvo Telm"));
    EXPECT_TRUE(WaitFor([] { return !FindWindow("Orvo Telm").viewable; }, 20s)) << "closing did not hide the window";
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 20s)) << "the window stayed in the tray";

    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(first, 40s), 0);
}

TEST_F(Program, TerminationSignalQuitsWithTheStateSaved)
{
    for (int signal : {SIGTERM, SIGINT}) {
        fs::remove_all(folder / ".resume");
        pid_t first = Start({});
        ASSERT_GT(first, 0);
        ASSERT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 60s))
            << "no window titled Orvo Telm; " << Describe(first);
        ASSERT_EQ(::kill(first, signal), 0);
        EXPECT_EQ(WaitExit(first, 40s), 0) << "signal " << signal << " did not end the program cleanly";
        EXPECT_TRUE(fs::exists(folder / ".resume" / ".session_state")) << "signal " << signal;
    }
}
