// The media helper's confinement and limits, shown by the helper itself
// trying what a decoder exploit or a decode bomb would: each attempt that is
// let through answers as a good decode does, so every case here fails when
// the rule or limit that stops it is taken out.
#include "media/MediaHelper.h"
#include "media/TempFile.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Folder {
public:
    Folder()
    {
        char pattern[] = "/tmp/orvo-helper-test-XXXXXX";
        path = ::mkdtemp(pattern) ? pattern : "";
    }
    ~Folder()
    {
        std::error_code error;
        fs::remove_all(path, error);
    }
    fs::path path;
};

// Limits wide enough that only the one under test can stop the helper.
MediaHelperLimits Generous()
{
    MediaHelperLimits limits;
    limits.cpuSeconds = 120;
    limits.deadlineMs = 120000;
    return limits;
}

MediaHelperOutcome Probe(const std::vector<std::string>& what, const MediaHelperLimits& limits = Generous())
{
    std::vector<std::string> arguments{"--probe"};
    arguments.insert(arguments.end(), what.begin(), what.end());
    std::string answer;
    return RunMediaHelperCommand(ORVO_MEDIA_HELPER, arguments, limits, nullptr, answer);
}

TEST(MediaHelper, WhatADecodeNeedsIsLetThroughAndASocketAProcessOrAWriteEndsTheHelper)
{
    Folder folder;
    const std::string readable = (folder.path / "song.mp3").string();
    std::ofstream(readable) << "ID3";
    const std::string elsewhere = (folder.path / "planted").string();

    struct Case {
        std::vector<std::string> probe;
        MediaHelperOutcome outcome;
    };
    const Case cases[] = {
        {{"read", readable}, MediaHelperOutcome::Done},
        {{"memory-file"}, MediaHelperOutcome::Done},
        {{"socket"}, MediaHelperOutcome::Failed},
        {{"process"}, MediaHelperOutcome::Failed},
        {{"write", elsewhere}, MediaHelperOutcome::Failed},
        {{"write", readable}, MediaHelperOutcome::Failed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Probe(c.probe), c.outcome) << c.probe[0];
    }
    EXPECT_FALSE(fs::exists(elsewhere));
}

TEST(MediaHelper, GetsNoneOfTheProgramsSessionThroughItsEnvironment)
{
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere", 1);
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    EXPECT_EQ(Probe({"environment"}), MediaHelperOutcome::Done);
    ::unsetenv("DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("http_proxy");
}

TEST(MediaHelper, ACpuBombIsStoppedByTheCpuLimitLongBeforeTheClock)
{
    MediaHelperLimits limits = Generous();
    limits.cpuSeconds = 1;
    EXPECT_EQ(Probe({"spin"}, limits), MediaHelperOutcome::OutOfCpu);
}

TEST(MediaHelper, AnAllocationBombIsStoppedByTheMemoryLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's build runs the helper without an address-space limit";
#endif
    // The bomb writes through 1 GiB, twice the limit.
    EXPECT_EQ(Probe({"allocate"}), MediaHelperOutcome::Failed);
}

TEST(MediaHelper, TheWallClockStopsAHelperThatWaits)
{
    MediaHelperLimits limits = Generous();
    limits.deadlineMs = 500;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Probe({"wait"}, limits), MediaHelperOutcome::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The cover picture's temporary file has no name in any folder: a process
// killed while it holds one leaves nothing behind.
TEST(TemporaryFile, LeavesNothingInTheTemporaryFolderEvenWhenItsProcessIsKilled)
{
    Folder folder;
    const std::string previous = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", folder.path.c_str(), 1);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        TemporaryFile file;
        const char bytes[] = "picture";
        const bool made = file.Create() && file.Write(bytes, sizeof bytes);
        std::ifstream back(file.NativePath(), std::ios::binary);
        std::string text(sizeof bytes, '\0');
        const bool read = back.read(text.data(), sizeof bytes) && text == std::string(bytes, sizeof bytes);
        const char answer = made && read ? 'y' : 'n';
        if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(answer, 'y') << "the file took and gave back its bytes";
    EXPECT_TRUE(fs::is_empty(folder.path)) << "left in the temporary folder";

    if (previous.empty()) {
        ::unsetenv("TMPDIR");
    } else {
        ::setenv("TMPDIR", previous.c_str(), 1);
    }
}

}  // namespace
