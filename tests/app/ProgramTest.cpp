// The real program, started from a sandbox copy of its folder, with its home,
// configuration and runtime folders inside the sandbox and its engine on
// loopback only.
#include "platform/ShellIntegration.h"
#include "runtime/Text.h"
#include "tests/support/IdleConnections.h"
#include "tests/support/ProgramSandbox.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <X11/Xlib.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    return WaitUntil(done, limit, 50ms);
}

// The display of the test: a private X server, so that windows of other
// tests running at the same time never meet these.
std::string g_display;

TopLevelWindow FindWindow(const std::string& title)
{
    return FindTopLevelWindow(g_display, title);
}

bool PressCloseButton(const std::string& title)
{
    return ::PressCloseButton(g_display, title);
}

// Every process of the system: its parent and its name (as the kernel keeps
// it, at most 15 characters).
struct ProcessEntry {
    pid_t parent = 0;
    std::string name;
};

std::map<pid_t, ProcessEntry> ProcessTable()
{
    std::map<pid_t, ProcessEntry> table;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        table[std::stoi(id)] = {ppid, stat.substr(open + 1, close - open - 1)};
    }
    return table;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(display.Start(1280, 1024, why)) << why;
        g_display = display.Name();
        sandbox.Create("orvo-program", ORVO_PROGRAM);
        root = sandbox.Root();
        folder = sandbox.Folder();
        sandbox.WriteSettings(true);
        // The page asks outside services for content at start; a closed
        // loopback port as the proxy keeps every such request on this machine.
        environment = sandbox.ProgramEnvironment(g_display, "http://127.0.0.1:9");
    }

    void TearDown() override
    {
        sandbox.EndPrograms();
        display.Stop();
        sandbox.Remove();
    }

    pid_t Start(std::vector<std::string> arguments)
    {
        return sandbox.Start(arguments, environment, workingFolder);
    }

    int Run(std::vector<std::string> arguments, std::chrono::milliseconds limit = 20s)
    {
        return sandbox.Run(arguments, environment, limit, workingFolder);
    }

    // Runs the program to its end and keeps what it wrote.
    CommandRun RunProgram(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), (folder / "orvotelm").string());
        return RunCommand(arguments, environment, 15s);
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
    std::string MakeTorrent(const fs::path& torrentFile, const std::string& contentName = "forwarded.bin",
                            const std::string& tracker = {})
    {
        fs::path content = root / "content" / contentName;
        fs::create_directories(content.parent_path());
        std::ofstream(content, std::ios::binary) << std::string(40000, 'x');
        libtorrent::file_storage files;
        libtorrent::add_files(files, content.string());
        libtorrent::create_torrent torrent(files, 16384);
        if (!tracker.empty()) torrent.add_tracker(tracker);
        libtorrent::set_piece_hashes(torrent, content.parent_path().string());
        std::vector<char> bytes;
        libtorrent::bencode(std::back_inserter(bytes), torrent.generate());
        std::ofstream(torrentFile, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        libtorrent::torrent_info info(bytes.data(), static_cast<int>(bytes.size()));
        return libtorrent::aux::to_hex(info.info_hashes().v1);
    }

    std::string LogText() const
    {
        std::ifstream in(folder / "OrvoTelm.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // A child process of `parent` whose name (as the kernel keeps it, at
    // most 15 characters) is `name`; -1 when there is none.
    static pid_t ChildNamed(pid_t parent, const std::string& name)
    {
        for (const auto& [pid, process] : ProcessTable()) {
            if (process.parent == parent && process.name == name) return pid;
        }
        return -1;
    }

    // The page's stored list, as text.
    std::string StoredList() const
    {
        std::ifstream in(folder / "torrents.json", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The copy of an added torrent file that the engine keeps.
    fs::path EngineCopy(const std::string& contentName, const std::string& hash) const
    {
        return folder / ".resume" / (contentName + "." + hash + ".torrent");
    }

    // The running instance's socket, in its runtime folder.
    fs::path PipePath() const { return root / "runtime" / "p{82DD527A-77D0-4e7e-B738-72D0622268AF}"; }

    // Starts the first instance and waits until its window shows and it
    // listens for later starts.
    pid_t StartFirst()
    {
        pid_t first = Start({});
        EXPECT_GT(first, 0);
        EXPECT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 60s))
            << "no window titled Orvo Telm; " << DescribeEnd(first);
        EXPECT_TRUE(WaitFor([&] { return fs::exists(PipePath()); }, 20s)) << "the running instance does not listen";
        return first;
    }

    PrivateDisplay display;
    ProgramSandbox sandbox;
    fs::path root;
    fs::path folder;
    std::vector<std::string> environment;
    // Where started programs run; empty: the test's own working folder.
    fs::path workingFolder;
};

}  // namespace

TEST_F(Program, CommandLinesItDoesNotKnowPrintTheUsageAndEndWithTwo)
{
    const std::vector<std::vector<std::string>> lines = {
        {"/add"}, {"/add", "a.torrent", "b.torrent"}, {"/ADD", "a.torrent"}, {"/u", "x"},
        {"/autorun", "x"}, {"a.torrent"}, {"magnet:?xt=urn:btih:5a8d0f6a3b1e9c2d4f7a6b5c4d3e2f1a0b9c8d7e"}, {""},
        {"/U"}, {"--help", "x"}, {"--version", "x"}, {"-h"}, {"--HELP"},
    };
    for (const auto& line : lines) {
        std::string shown;
        for (auto& part : line) shown += "[" + part + "]";
        CommandRun run = RunProgram(line);
        EXPECT_EQ(run.exitCode, 2) << shown;
        EXPECT_NE(run.err.find("Usage: orvotelm"), std::string::npos) << shown << ": " << run.err;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_FALSE(fs::exists(folder / ".resume")) << shown << ": the engine was started";
        EXPECT_FALSE(FindWindow("Orvo Telm").found) << shown;
    }
}

TEST_F(Program, HelpAndVersionAnswerOnTheirOutputAndEndWithZero)
{
    CommandRun help = RunProgram({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* form : {"/add FILE-OR-LINK", "/u", "/autorun", "--version"})
        EXPECT_NE(help.out.find(form), std::string::npos) << form << " is not in the help: " << help.out;
    EXPECT_EQ(help.err, "");

    CommandRun version = RunProgram({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // The version, then the commit the build came from.
    const std::string versionText = "Orvo Telm " ORVO_VERSION " (commit ";
    EXPECT_EQ(version.out.substr(0, versionText.size()), versionText) << version.out;
    EXPECT_TRUE(std::regex_match(version.out.substr(std::min(versionText.size(), version.out.size())),
                                 std::regex("([0-9a-f]{12}(, with local changes)?|unknown)\\)\n")))
        << version.out;

    // "/u" with no instance running still has nothing to close.
    EXPECT_EQ(RunProgram({"/u"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(folder / ".resume")) << "the engine was started";
    EXPECT_FALSE(FindWindow("Orvo Telm").found);
}

TEST_F(Program, FirstStartShowsItsWindowALaterStartForwardsAndUCloses)
{
    pid_t first = StartFirst();
    ASSERT_FALSE(HasFailure());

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

    // A file: URI, as launchers pass a desktop entry's %u, is taken as the path.
    fs::path uriFile = root / "as uri #1.torrent";
    std::string uriHash = MakeTorrent(uriFile, "uri.bin");
    gchar* uri = g_filename_to_uri(uriFile.c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(Run({"/add", uri}), 0);
    g_free(uri);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(EngineCopy("uri.bin", uriHash)); }, 30s))
        << "the file: URI was not taken as the file";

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

TEST_F(Program, AHiddenWindowStaysHiddenWhenThePageIsReloadedAndALaterStartBringsItUp)
{
    pid_t first = Start({"/autorun"});
    ASSERT_GT(first, 0);
    // The page titles the window but leaves it hidden.
    ASSERT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").found; }, 60s))
        << "no window titled Orvo Telm; " << DescribeEnd(first);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(PipePath()); }, 20s));
    EXPECT_FALSE(FindWindow("Orvo Telm").viewable);

    // The page's process dies: the page is loaded again, and the window
    // stays as it was.
    pid_t page = -1;
    ASSERT_TRUE(WaitFor([&] { return (page = ChildNamed(first, "WebKitWebProces")) > 0; }, 20s))
        << "no page process";
    ASSERT_EQ(::kill(page, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return LogText().find("The page was loaded again") != std::string::npos; }, 60s))
        << "the page was not loaded again; log: " << LogText();
    EXPECT_FALSE(FindWindow("Orvo Telm").viewable) << "the hidden window came up with the reloaded page";

    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 20s)) << "the window stayed hidden";

    // The tray setting is on, but nothing on this desktop shows tray icons:
    // closing quits as with the tray off instead of hiding the window where
    // nothing could bring it back.
    ASSERT_TRUE(PressCloseButton("Orvo Telm"));
    EXPECT_EQ(WaitExit(first, 40s), 0) << "closing without a tray did not quit";
}

TEST_F(Program, TerminationSignalQuitsWithTheStateSaved)
{
    for (int signal : {SIGTERM, SIGINT}) {
        fs::remove_all(folder / ".resume");
        pid_t first = Start({});
        ASSERT_GT(first, 0);
        ASSERT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 60s))
            << "no window titled Orvo Telm; " << DescribeEnd(first);
        ASSERT_EQ(::kill(first, signal), 0);
        EXPECT_EQ(WaitExit(first, 40s), 0) << "signal " << signal << " did not end the program cleanly";
        EXPECT_TRUE(fs::exists(folder / ".resume" / ".session_state")) << "signal " << signal;
    }
}

TEST_F(Program, ABurstOfStartsHandsEveryArgumentOverWhole)
{
    pid_t first = StartFirst();
    ASSERT_FALSE(HasFailure());

    // As a file manager starts one process per selected file, and browsers
    // hand over links: fifty starts at once, files and magnet links.
    std::mt19937_64 random(std::random_device{}());
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> keys;
    for (int i = 0; i < 25; ++i) {
        const fs::path file = root / ("burst " + std::to_string(i) + ".torrent");
        keys.push_back(MakeTorrent(file, "burst-" + std::to_string(i) + ".bin"));
        lines.push_back({"/add", file.string()});
    }
    std::string longMagnet;
    for (int i = 0; i < 25; ++i) {
        char hash[41];
        std::snprintf(hash, sizeof hash, "%016llx%016llx%08x", static_cast<unsigned long long>(random()),
                      static_cast<unsigned long long>(random()), static_cast<unsigned>(i));
        keys.push_back(hash);
        std::string magnet = std::string("magnet:?xt=urn:btih:") + hash + "&dn=burst-magnet-" + std::to_string(i);
        // One of them with many trackers: 6000 bytes in all.
        if (i == 0) {
            for (int t = 0; magnet.size() < 6000; ++t)
                magnet += "&tr=http%3A%2F%2Ftracker-" + std::to_string(t) + ".example.invalid%3A6969%2Fannounce";
            magnet.resize(6000);
            longMagnet = magnet;
        }
        lines.push_back({"/add", magnet});
    }
    std::vector<pid_t> starts;
    for (const auto& line : lines) starts.push_back(Start(line));
    for (size_t i = 0; i < starts.size(); ++i) {
        ASSERT_GT(starts[i], 0);
        EXPECT_EQ(WaitExit(starts[i], 120s), 0) << lines[i][1];
    }
    std::vector<std::string> missing;
    EXPECT_TRUE(WaitFor([&] {
        const std::string list = StoredList();
        missing.clear();
        for (const std::string& key : keys)
            if (list.find(key) == std::string::npos) missing.push_back(key);
        return missing.empty();
    }, 120s)) << missing.size() << " of " << keys.size() << " never reached the list, the first " << missing.front();
    EXPECT_NE(StoredList().find(longMagnet), std::string::npos) << "the long magnet link was not kept whole";

    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(first, 40s), 0);
}

TEST_F(Program, TorrentFilesHandedOverJustBeforeAQuitAreListedAtTheNextStart)
{
    // Forty torrent files whose data are there already (they check rather
    // than download), handed over at once; then a quit, by "/u" or by the
    // termination signal, soon after the last start heard "taken".
    struct Trial {
        std::chrono::milliseconds delay;
        bool signal;
    };
    const std::vector<Trial> trials = {{0ms, false}, {300ms, true}, {600ms, false}, {0ms, true}};
    pid_t instance = StartFirst();
    ASSERT_FALSE(HasFailure());
    for (size_t t = 0; t < trials.size(); ++t) {
        SCOPED_TRACE("trial " + std::to_string(t));
        std::vector<std::string> keys;
        std::vector<pid_t> starts;
        for (int i = 0; i < 40; ++i) {
            const std::string name = "quit-" + std::to_string(t) + "-" + std::to_string(i);
            const fs::path file = root / (name + ".torrent");
            keys.push_back(MakeTorrent(file, name + ".bin"));
            fs::copy_file(root / "content" / (name + ".bin"), sandbox.Downloads() / (name + ".bin"));
        }
        for (int i = 0; i < 40; ++i)
            starts.push_back(Start({"/add", (root / ("quit-" + std::to_string(t) + "-" + std::to_string(i) +
                                                     ".torrent")).string()}));
        for (pid_t start : starts) ASSERT_EQ(WaitExit(start, 120s), 0) << "a hand-off was not taken";
        std::this_thread::sleep_for(trials[t].delay);
        if (trials[t].signal) {
            ASSERT_EQ(::kill(instance, SIGTERM), 0);
        } else {
            ASSERT_EQ(Run({"/u"}), 0);
        }
        ASSERT_EQ(WaitExit(instance, 60s), 0);

        // What the next start reads: every torrent is in its list.
        instance = StartFirst();
        ASSERT_FALSE(HasFailure());
        const std::string list = StoredList();
        int missing = 0;
        for (const std::string& key : keys) missing += list.find(key) == std::string::npos ? 1 : 0;
        EXPECT_EQ(missing, 0) << missing << " of 40 torrents were forgotten";
    }
    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(instance, 60s), 0);
}

TEST_F(Program, ATorrentFileKilledRightAfterItsTakenIsListedAtTheNextStart)
{
    // No quit that waits for the add: the process dies the moment the
    // start that handed the file over hears "taken". Its disk is slow to
    // sync, so a copy still on its way would be lost with it.
    environment.push_back(std::string("LD_PRELOAD=") + ORVO_SLOW_SYNC_SHIM);
    environment.push_back("ORVO_SLOW_SYNC_MS=400");
    pid_t instance = StartFirst();
    ASSERT_FALSE(HasFailure());
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "killed-" + std::to_string(i);
        const fs::path file = root / (name + ".torrent");
        keys.push_back(MakeTorrent(file, name + ".bin"));
        ASSERT_EQ(Run({"/add", file.string()}), 0) << "not taken";
        ASSERT_EQ(::kill(instance, SIGKILL), 0);
        WaitExit(instance, 20s);
        instance = StartFirst();
        ASSERT_FALSE(HasFailure());
        const std::string list = StoredList();
        for (const std::string& key : keys) EXPECT_NE(list.find(key), std::string::npos) << key << " was forgotten";
    }
    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(instance, 60s), 0);
}

TEST_F(Program, AStartThatCannotUseItsFoldersSaysWhyInAWindowAndEndsWithOne)
{
    // A file where a folder must be made stops even a privileged user, as an
    // unplugged drive does.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"engine store", [&] { std::ofstream(folder / ".resume") << "x"; }, "cannot create the engine store"},
        {"download folder",
         [&] {
             std::ofstream(root / "unplugged") << "x";
             Json::Value settings = QuietSettings((root / "unplugged" / "Downloads").string(), true);
             settings["lastCheckForUpdate"] = std::to_string(::time(nullptr));
             settings["updateInterval"] = "100000";
             std::ofstream(folder / "settings.json", std::ios::binary) << Json::FastWriter().write(settings);
         },
         "cannot create the download folder"},
        // Without a runtime folder of the session, one of the user's own in
        // the temporary folder; someone's link there is never used.
        {"runtime folder",
         [&] {
             std::erase_if(environment, [](const std::string& entry) { return entry.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
             fs::create_directories(root / "someone-elses");
             fs::create_symlink(root / "someone-elses", root / "tmp" / ("orvotelm-" + std::to_string(::getuid())));
         },
         "tmp/orvotelm-" + std::to_string(::getuid()) + " (a link is never used)"},
        // Or one that another user made first.
        {"runtime folder of another user",
         [&] {
             std::erase_if(environment, [](const std::string& entry) { return entry.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
             const fs::path taken = root / "tmp" / ("orvotelm-" + std::to_string(::getuid()));
             fs::remove(taken);
             fs::create_directories(taken);
             // Root makes it another user's; anyone else leaves it open to others.
             if (::getuid() == 0) {
                 ASSERT_EQ(::chown(taken.c_str(), 47105, 47105), 0);
             } else {
                 fs::permissions(taken, fs::perms::all);
             }
         },
         "tmp/orvotelm-" + std::to_string(::getuid()) + " belongs to someone else or is open to others"},
    };
    const std::vector<std::string> saved = environment;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        environment = saved;
        fs::remove_all(folder / ".resume");
        sandbox.WriteSettings(true);
        c.arrange();
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            // The error window carries the program's title; closing it ends the start.
            if (WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 60s)) closed = PressCloseButton("Orvo Telm");
        });
        const CommandRun run = RunProgram({});
        closer.join();
        EXPECT_TRUE(closed) << "no window told why";
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
    EXPECT_TRUE(fs::is_empty(root / "someone-elses"));
}

TEST_F(Program, HandOffsWhileTheInstanceStartsAndWhileItSavesAtExitArrive)
{
    // Two first starts at once: one becomes the instance, the other hands
    // its argument over while that one is still starting.
    const fs::path a = root / "a.torrent", b = root / "b.torrent", c = root / "c.torrent";
    const std::string hashA = MakeTorrent(a, "a.bin"), hashB = MakeTorrent(b, "b.bin"), hashC = MakeTorrent(c, "c.bin");
    std::vector<pid_t> pair = {Start({"/add", a.string()}), Start({"/add", b.string()})};
    ASSERT_GT(pair[0], 0);
    ASSERT_GT(pair[1], 0);
    pid_t instance = -1;
    int handedOver = -1;
    ASSERT_TRUE(WaitFor([&] {
        for (size_t i = 0; i < 2 && instance < 0; ++i)
            if ((handedOver = WaitExit(pair[i], 0ms)) != -1) instance = pair[1 - i];
        return instance > 0;
    }, 60s)) << "neither start handed over";
    EXPECT_EQ(handedOver, 0);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(EngineCopy("a.bin", hashA)) && fs::exists(EngineCopy("b.bin", hashB)); },
                        60s))
        << "an argument of the two first starts was lost";
    EXPECT_EQ(WaitExit(instance, 0ms), -1) << "the instance ended";

    // Once "/u" is taken the instance saves and ends; a start meanwhile
    // waits for it to be gone and then runs as the first instance.
    EXPECT_EQ(Run({"/u"}), 0);
    pid_t later = Start({"/add", c.string()});
    ASSERT_GT(later, 0);
    EXPECT_EQ(WaitExit(instance, 40s), 0) << "the old instance did not end";
    EXPECT_TRUE(WaitFor([&] { return fs::exists(EngineCopy("c.bin", hashC)); }, 60s))
        << "the start during the save at exit lost its argument; " << DescribeEnd(later);
    EXPECT_EQ(WaitExit(later, 0ms), -1) << "the later start did not become the instance";
    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(later, 40s), 0);
}

TEST_F(Program, AnInstanceLockThatCannotBeMadeIsAnErrorNotASecondInstance)
{
    // Something that is not a file where the lock belongs.
    fs::create_directories(root / "runtime" / "OrvoTelm_E28EEB6C-FCF9-4e25-9EA2-96AAA007A0CA");
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        // The start error window says why.
        if (WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 60s)) closed = PressCloseButton("Orvo Telm");
    });
    const CommandRun run = RunProgram({});
    closer.join();
    EXPECT_TRUE(closed) << "no window told why";
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("cannot open the instance lock"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(folder / ".resume")) << "the engine was started";
}

// One instance per program folder, whatever the environment of a later
// start: the instance runs without a session runtime folder in a temporary
// folder whose path is longer than a socket address holds; a start from
// another environment (its own runtime folder) hands over to it all the same.
// Its lock files go when it quits.
TEST_F(Program, StartsFromAnyEnvironmentMeetTheOneInstanceOfTheirFolder)
{
    const std::string lockName = "OrvoTelm_E28EEB6C-FCF9-4e25-9EA2-96AAA007A0CA";
    fs::path longTemp = root / "tmp";
    while (longTemp.string().size() < 120) longTemp /= "a-long-temporary-folder";
    fs::create_directories(longTemp);
    const fs::path instanceRuntime = longTemp / ("orvotelm-" + std::to_string(::getuid()));
    const std::vector<std::string> session = environment;
    std::erase_if(environment, [](const std::string& entry) {
        return entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0;
    });
    environment.push_back("TMPDIR=" + longTemp.string());
    const std::vector<std::string> shell = environment;

    const pid_t first = Start({});
    ASSERT_GT(first, 0);
    const fs::path socket = instanceRuntime / "p{82DD527A-77D0-4e7e-B738-72D0622268AF}";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); }, 60s)) << "it does not listen; " << DescribeEnd(first);

    const fs::path a = root / "a.torrent", b = root / "b.torrent";
    const std::string hashA = MakeTorrent(a, "a.bin"), hashB = MakeTorrent(b, "b.bin");
    EXPECT_EQ(Run({"/add", a.string()}), 0);
    EXPECT_TRUE(WaitFor([&] { return fs::exists(EngineCopy("a.bin", hashA)); }, 30s)) << "not handed over";

    // From the session, with its own runtime folder.
    environment = session;
    EXPECT_EQ(Run({"/add", b.string()}), 0) << "a second instance ran on the same folder";
    EXPECT_TRUE(WaitFor([&] { return fs::exists(EngineCopy("b.bin", hashB)); }, 30s)) << "not handed over";
    EXPECT_EQ(WaitExit(first, 0ms), -1);
    EXPECT_FALSE(fs::exists(root / "runtime" / lockName)) << "the later start left its lock behind";
    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(first, 60s), 0);
    for (const fs::path& left : {instanceRuntime / lockName, folder / "OrvoTelm.lock", socket})
        EXPECT_FALSE(fs::exists(left)) << left;
    environment = shell;
}

// Idle connections to the instance socket (a stuck client, a careless
// script) do not hold up a later start's hand-off.
TEST_F(Program, AHandOffGetsThroughAThousandIdleConnections)
{
    if (!AllowOpenFiles(1200)) GTEST_SKIP() << "too few descriptors allowed";
    const pid_t first = StartFirst();
    ASSERT_FALSE(HasFailure());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = PipePath().string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), path.size());
    IdleConnections idle;
    ASSERT_EQ(idle.Open(address, 1000, 30s), 1000u);

    // Served one by one with their 2 s each, it would wait past its minute.
    const std::string magnet = "magnet:?xt=urn:btih:6b9e0f6a3b1e9c2d4f7a6b5c4d3e2f1a0b9c8d7e&dn=past-the-idle";
    const auto asked = Clock::now();
    EXPECT_EQ(Run({"/add", magnet}, 20s), 0);
    EXPECT_LT(Clock::now() - asked, 10s);
    EXPECT_TRUE(WaitFor([&] { return StoredList().find("6b9e0f6a3b1e9c2d4f7a6b5c4d3e2f1a0b9c8d7e") != std::string::npos; },
                        30s));
    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(first, 60s), 0);
}

TEST_F(Program, DesktopLaunchersHandFilesAndLinksToTheRunningProgram)
{
    pid_t first = StartFirst();
    ASSERT_FALSE(HasFailure());

    // Made the default handler, as the settings' switch does, in the
    // sandbox's own folders.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    // Installed where the path has no blank: xdg-open without a desktop
    // cannot start a program whose (quoted) path has one. The start it makes
    // is a later start, handing over through the runtime folder.
    fs::create_directories(root / "bin");
    fs::create_symlink(folder / "orvotelm", root / "bin" / "orvotelm");
    const std::wstring programPath = Utf8ToString((root / "bin" / "orvotelm").string());
    EXPECT_EQ(RegisterTorrentFileType(programPath, L"Orvo Telm"), 0);
    EXPECT_EQ(RegisterMagnetProtocol(programPath), 0);
    for (auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

    // The launchers run as a desktop session would run them, but with no
    // desktop detected: xdg-open then reads the entries itself.
    const std::vector<std::string> launcherEnvironment = WithoutDesktopSession(environment);
    struct Case {
        std::string launcher;
        bool file;
    };
    for (const Case& c : {Case{"gio", true}, Case{"gio", false}, Case{"xdg-open", true}, Case{"xdg-open", false}}) {
        const std::string label = c.launcher + (c.file ? " file" : " magnet");
        std::string target, key, contentName;
        if (c.file) {
            contentName = "launched-" + c.launcher + ".bin";
            const fs::path file = root / ("launched by " + c.launcher + ".torrent");
            // With a tracker, as torrent files come: `file`, which xdg-open
            // asks, knows them by their leading "announce".
            key = MakeTorrent(file, contentName, "http://127.0.0.1:9/announce");
            target = file.string();
        } else {
            key = c.launcher == "gio" ? "1111111111111111111111111111111111111111" : "2222222222222222222222222222222222222222";
            target = "magnet:?xt=urn:btih:" + key + "&dn=launched%20by%20" + c.launcher +
                     "&tr=http%3A%2F%2F127.0.0.1%3A9%2Fannounce&x.pe=127.0.0.1:9";
        }
        std::vector<std::string> command = c.launcher == "gio" ? std::vector<std::string>{"gio", "open", target}
                                                                : std::vector<std::string>{"xdg-open", target};
        EXPECT_TRUE(RunTool(command, launcherEnvironment, 30s).has_value()) << label << " failed";
        if (c.file) {
            EXPECT_TRUE(WaitFor([&] { return fs::exists(EngineCopy(contentName, key)); }, 30s))
                << label << " did not reach the running program";
        } else {
            EXPECT_TRUE(WaitFor([&] { return StoredList().find(target) != std::string::npos; }, 30s))
                << label << " did not reach the running program whole: " << StoredList();
        }
    }
    EXPECT_EQ(WaitExit(first, 0ms), -1) << "the running program ended";
    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(first, 40s), 0);
}

TEST_F(Program, ABareStartThatCannotUseX11AsksTheInstanceAndPassesTheActivationToken)
{
    pid_t first = Start({"/autorun"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").found; }, 60s))
        << "no window titled Orvo Telm; " << DescribeEnd(first);
    EXPECT_FALSE(FindWindow("Orvo Telm").viewable);

    // A start in a Wayland session: no X11 look-up to be had. It asks the
    // running instance over its socket, with the compositor's token.
    std::vector<std::string> wayland = environment;
    std::erase_if(wayland, [](const std::string& entry) {
        return entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("GDK_BACKEND=", 0) == 0;
    });
    wayland.push_back("GDK_BACKEND=wayland");
    wayland.push_back("WAYLAND_DISPLAY=orvo-no-compositor");
    wayland.push_back("XDG_ACTIVATION_TOKEN=orvo-test-token_TIME42");
    EXPECT_EQ(sandbox.Run({}, wayland, 30s), 0);
    EXPECT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 20s)) << "the window stayed hidden";

    // The program's windows carry the token for the window manager (on
    // their client leader, as X11's startup notification has it).
    std::vector<std::string> tools = ProgramSandbox::InheritedEnvironment();
    tools.push_back("DISPLAY=" + g_display);
    auto ids = RunTool({"xdotool", "search", "--name", "^Orvo Telm$"}, tools);
    ASSERT_TRUE(ids.has_value());
    bool tokenSeen = false;
    std::string seen;
    std::istringstream lines(*ids);
    for (std::string id; std::getline(lines, id) && !tokenSeen;) {
        auto leader = RunTool({"xprop", "-id", id, "WM_CLIENT_LEADER"}, tools).value_or("");
        const size_t hex = leader.find("0x");
        if (hex == std::string::npos) continue;
        const std::string leaderId = leader.substr(hex, leader.find_first_of(" \n", hex) - hex);
        auto property = RunTool({"xprop", "-id", leaderId, "_NET_STARTUP_ID"}, tools);
        seen += leaderId + ": " + property.value_or("(xprop failed)");
        tokenSeen = property && property->find("orvo-test-token_TIME42") != std::string::npos;
    }
    EXPECT_TRUE(tokenSeen) << "the activation token did not reach the window: " << seen;

    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(first, 40s), 0);
}

namespace {

// Every process below `root`, with its name.
std::vector<std::pair<pid_t, std::string>> Descendants(pid_t root)
{
    const std::map<pid_t, ProcessEntry> all = ProcessTable();
    std::vector<std::pair<pid_t, std::string>> found;
    std::set<pid_t> inside = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, process] : all) {
            if (inside.count(process.parent) && inside.insert(pid).second) {
                found.emplace_back(pid, process.name);
                grew = true;
            }
        }
    }
    return found;
}

// What the descriptors of a process name: "socket:[N]", paths, pipes.
std::vector<std::string> DescriptorTargets(pid_t pid)
{
    std::vector<std::string> targets;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        targets.push_back(fs::read_symlink(entry.path(), ignored).string());
    }
    return targets;
}

// The TCP and UDP sockets of the network the process is in, by inode.
std::set<std::string> InternetSocketInodes(pid_t pid)
{
    std::set<std::string> inodes;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            if (!field.empty()) inodes.insert("socket:[" + field + "]");
        }
    }
    return inodes;
}

}  // namespace

// The web view's processes hold none of the program's own descriptors: no
// engine socket (so a stop of the engine really closes its port), no lock,
// log or store file.
TEST_F(Program, ItsWebProcessesInheritNoneOfItsSocketsOrFiles)
{
    pid_t first = StartFirst();
    ASSERT_FALSE(HasFailure());
    std::vector<std::pair<pid_t, std::string>> web;
    ASSERT_TRUE(WaitFor([&] {
        web.clear();
        for (const auto& process : Descendants(first)) {
            if (process.second.rfind("WebKit", 0) == 0) web.push_back(process);
        }
        return web.size() >= 2;
    }, 30s)) << "the web view's processes never started";
    std::set<std::string> engineSockets;
    ASSERT_TRUE(WaitFor([&] {
        const std::set<std::string> internet = InternetSocketInodes(first);
        for (const std::string& target : DescriptorTargets(first)) {
            if (internet.count(target)) engineSockets.insert(target);
        }
        return !engineSockets.empty();
    }, 30s)) << "the engine never listened";
    for (const auto& [pid, name] : web) {
        SCOPED_TRACE(name);
        for (const std::string& target : DescriptorTargets(pid)) {
            EXPECT_EQ(engineSockets.count(target), 0u) << target;
            // The program folder (store, log, settings) and the lock's folder.
            for (const fs::path& own : {folder, root / "runtime"}) {
                EXPECT_NE(target.rfind(own.string() + "/", 0), 0u) << target;
            }
        }
    }
    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(first, 40s), 0);
}

// A bare later start brings up the program's own window, never another
// program's window that carries the same title (made here before the program
// starts, so it comes first in the display's list).
TEST_F(Program, ABareStartRaisesOnlyTheProgramsOwnWindow)
{
    Display* display = XOpenDisplay(g_display.c_str());
    ASSERT_NE(display, nullptr);
    const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    const std::string title = "Orvo Telm";
    XChangeProperty(display, other, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XFlush(display);

    pid_t first = Start({"/autorun"});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(PipePath()); }, 60s)) << DescribeEnd(first);
    ASSERT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").found; }, 30s));
    EXPECT_FALSE(FindWindow("Orvo Telm").viewable);

    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(WaitFor([] { return FindWindow("Orvo Telm").viewable; }, 20s)) << "the program's window stayed hidden";
    XEvent event;
    EXPECT_FALSE(XCheckTypedWindowEvent(display, other, ClientMessage, &event)) << "the other window was asked to show";
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, other, &attributes);
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    XDestroyWindow(display, other);
    XCloseDisplay(display);

    EXPECT_EQ(Run({"/u"}), 0);
    EXPECT_EQ(WaitExit(first, 40s), 0);
}
