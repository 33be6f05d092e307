#include "runtime/FailureLog.h"

#include "runtime/Files.h"
#include "runtime/Paths.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct FailureLogTest : ::testing::Test {
    TempFolder folder;
    void SetUp() override
    {
        OverrideProgramFolder(folder.wide());
        std::ofstream(folder.path() / "OrvoTelm.log").close();
    }
    void TearDown() override { OverrideProgramFolder(L""); }

    std::vector<std::string> LogLines() const
    {
        std::ifstream in(folder.path() / "OrvoTelm.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // A real write of a kept file, reported as the program reports it.
    bool Write(const char* kind, const fs::path& path)
    {
        return ReportWrite(kind, path.string(), AtomicWriteFile(path.string(), "data", 4));
    }
};

}  // namespace

// A file that cannot be written at every pass is one line, with its path and
// the system's reason; once every file of the kind was written again, the
// next failure is a line again.
TEST_F(FailureLogTest, ARunOfFailuresOfAKindIsOneLineWithThePathAndTheReason)
{
    const fs::path a = folder.path() / "a.resume", b = folder.path() / "b.resume";
    fs::create_directory(a);
    fs::create_directory(b);
    for (int pass = 0; pass < 5; ++pass) {
        EXPECT_FALSE(Write("resume data", a));
        EXPECT_FALSE(Write("resume data", b));
    }
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot write the resume data " + a.string() + ": Is a directory"), std::string::npos)
        << lines[0];

    // Another kind has its own line.
    const fs::path list = folder.path() / "no such folder" / "torrents.json";
    EXPECT_FALSE(Write("list", list));
    EXPECT_FALSE(Write("list", list));
    lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("cannot write the list " + list.string() + ": No such file or directory"), std::string::npos)
        << lines[1];

    // One file works again, the other still fails: still the one run.
    fs::remove(a);
    EXPECT_TRUE(Write("resume data", a));
    EXPECT_FALSE(Write("resume data", b));
    EXPECT_EQ(LogLines().size(), 2u);
    // Both work; a new failure is told again.
    fs::remove(b);
    EXPECT_TRUE(Write("resume data", b));
    fs::remove(a);
    fs::create_directory(a);
    EXPECT_FALSE(Write("resume data", a));
    lines = LogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(a.string()), std::string::npos);
}

// Failures of work without a file (an exception in a loop) are one line per
// kind however often and on however many threads they come.
TEST_F(FailureLogTest, FailuresInLoopsAreOneLinePerKind)
{
    std::vector<std::thread> loops;
    for (int t = 0; t < 4; ++t)
        loops.emplace_back([] {
            for (int pass = 0; pass < 200; ++pass) {
                ReportFailure("alert handling", "", "handling an alert failed: gone");
                ReportFailure("status pass", "", "reading a status failed: gone");
            }
        });
    for (std::thread& loop : loops) loop.join();
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("failed: gone"), std::string::npos);
    EXPECT_NE(lines[1].find("failed: gone"), std::string::npos);
}
