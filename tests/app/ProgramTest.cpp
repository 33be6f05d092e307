// The real program, started from a sandbox copy of its folder, with its home,
// configuration and runtime folders inside the sandbox and its engine on
// loopback only.
#include "runtime/Text.h"
#include "tests/support/ProgramSandbox.h"

#include <gtest/gtest.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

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

    PrivateDisplay display;
    ProgramSandbox sandbox;
    fs::path root;
    fs::path folder;
    std::vector<std::string> environment;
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
        << "no window titled Orvo Telm; " << DescribeEnd(first);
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
        << "no window titled Orvo Telm; " << DescribeEnd(first);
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
            << "no window titled Orvo Telm; " << DescribeEnd(first);
        ASSERT_EQ(::kill(first, signal), 0);
        EXPECT_EQ(WaitExit(first, 40s), 0) << "signal " << signal << " did not end the program cleanly";
        EXPECT_TRUE(fs::exists(folder / ".resume" / ".session_state")) << "signal " << signal;
    }
}
