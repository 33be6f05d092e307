// The real program with a program folder it cannot write: made read-only
// under it while it runs, or before it starts. Each runs in a namespace of
// the test's own, whose mounts nobody else sees.
#include "../engine/EngineTestSupport.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ProgramSandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <thread>

namespace {

const char kPipeName[] = "p{82DD527A-77D0-4e7e-B738-72D0622268AF}";

// The folder, read-only even for a privileged user, or writable again.
std::string MakeReadOnly(const fs::path& folder)
{
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::strerror(errno);
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return std::strerror(errno);
    return "";
}

std::string MakeWritable(const fs::path& folder)
{
    return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0 ? "" : std::strerror(errno);
}

// A sandboxed program on a private X server of its own.
struct Program {
    Program()
    {
        std::string why;
        EXPECT_TRUE(display.Start(1280, 1024, why)) << why;
        sandbox.Create("orvo-unwritable", ORVO_PROGRAM);
        sandbox.WriteSettings(false);
        environment = sandbox.ProgramEnvironment(display.Name(), "http://127.0.0.1:9");
    }
    ~Program()
    {
        sandbox.EndPrograms();
        display.Stop();
    }

    // Starts the instance and waits until it listens for later starts.
    pid_t StartInstance()
    {
        const pid_t pid = sandbox.Start({}, environment);
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(sandbox.Runtime() / kPipeName); }, 60s))
            << "the instance does not listen; " << DescribeEnd(pid);
        return pid;
    }

    // A torrent file of a small file whose data are in the download folder
    // already; its info-hash in hex.
    std::string HandOverTorrent(const std::string& name)
    {
        const fs::path content = sandbox.Root() / "content";
        const std::vector<char> torrent = MakeTorrent(content, name, {{name, 40000}});
        fs::copy_file(content / name, sandbox.Downloads() / name, fs::copy_options::overwrite_existing);
        const fs::path file = sandbox.Root() / (name + ".torrent");
        WriteBytes(file, std::string(torrent.begin(), torrent.end()));
        EXPECT_EQ(sandbox.Run({"/add", file.string()}, environment, 30s), 0) << name << " was not taken";
        return HexOf(HashOfTorrent(torrent));
    }

    fs::path Copy(const std::string& name, const std::string& hex) const
    {
        return sandbox.Folder() / ".resume" / (name + "." + hex + ".torrent");
    }
    std::string List() const { return ReadBytes(sandbox.Folder() / "torrents.json"); }

    PrivateDisplay display;
    ProgramSandbox sandbox;
    std::vector<std::string> environment;
};

}  // namespace

TEST(UnwritableFolder, HandOffsWhileTheProgramFolderIsReadOnlyAreKeptOnceItIsWritableAgain)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE(
        "UnwritableFolderInsideNamespace.HandOffsWhileTheProgramFolderIsReadOnlyAreKeptOnceItIsWritableAgain");
}

TEST(UnwritableFolderInsideNamespace, HandOffsWhileTheProgramFolderIsReadOnlyAreKeptOnceItIsWritableAgain)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns::BringUp("lo"), "");
    Program program;
    ASSERT_FALSE(::testing::Test::HasFailure());
    pid_t instance = program.StartInstance();
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The folder turns read-only under the running program (a remount after
    // an error of the disk); two files are handed over meanwhile.
    const fs::path folder = program.sandbox.Folder();
    ASSERT_EQ(MakeReadOnly(folder), "");
    const std::string first = program.HandOverTorrent("first.bin");
    const std::string second = program.HandOverTorrent("second.bin");
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(fs::exists(program.Copy("first.bin", first)));

    // Writable again: the program keeps them within a pass or two, not only
    // at its exit; killed then, the next start lists both.
    ASSERT_EQ(MakeWritable(folder), "");
    EXPECT_TRUE(WaitUntil([&] {
        return fs::exists(program.Copy("first.bin", first)) && fs::exists(program.Copy("second.bin", second));
    }, 30s)) << "the torrents were not kept once the folder could be written";
    ASSERT_EQ(::kill(instance, SIGKILL), 0);
    WaitExit(instance, 20s);
    ::umount(folder.c_str());

    instance = program.StartInstance();
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_TRUE(WaitUntil([&] {
        const std::string list = program.List();
        return list.find(first) != std::string::npos && list.find(second) != std::string::npos;
    }, 30s)) << program.List();
    EXPECT_EQ(program.sandbox.Run({"/u"}, program.environment, 30s), 0);
    EXPECT_EQ(WaitExit(instance, 60s), 0);
}

TEST(UnwritableFolder, AReadOnlyProgramFolderStopsTheStartWithItsReason)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("UnwritableFolderInsideNamespace.AReadOnlyProgramFolderStopsTheStartWithItsReason");
}

TEST(UnwritableFolderInsideNamespace, AReadOnlyProgramFolderStopsTheStartWithItsReason)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns::BringUp("lo"), "");
    Program program;
    ASSERT_FALSE(::testing::Test::HasFailure());
    // Everything an earlier run made is there, the store too.
    const fs::path folder = program.sandbox.Folder();
    fs::create_directories(folder / ".resume");
    WriteBytes(folder / "torrents.json", "[]");
    // The whole folder read-only, or only the store (a mount of its own).
    for (const fs::path& readOnly : {folder, folder / ".resume"}) {
        SCOPED_TRACE(readOnly.string());
        ASSERT_EQ(MakeReadOnly(readOnly), "");
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            // The error window carries the program's title; closing it ends the start.
            if (WaitUntil([&] { return FindTopLevelWindow(program.display.Name(), "Orvo Telm").viewable; }, 60s))
                closed = PressCloseButton(program.display.Name(), "Orvo Telm");
        });
        const CommandRun run = RunCommand({(folder / "orvotelm").string()}, program.environment, 60s);
        closer.join();
        ::umount(readOnly.c_str());
        EXPECT_TRUE(closed) << "no window told why";
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find(readOnly.string()), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(std::strerror(EROFS)), std::string::npos) << run.err;
    }
}
