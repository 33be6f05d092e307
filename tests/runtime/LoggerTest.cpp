/*
 * Tests for Logger that point the program folder at a fresh temporary folder, so whether the log
 * file already exists there decides whether anything is logged. They check that Open uses the file
 * only if it is present at that moment, that each line reads "[LEVEL]: hh:mm:ss file Line n
 * message" in UTF-8 and ends in a bare "\n", and that Write calls from many threads never split or
 * mix lines. Each fixture test points the folder back at the real one in TearDown by overriding
 * with an empty string.
 */
#include "runtime/Logger.h"

#include "runtime/Paths.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>
#include <vector>

namespace {

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LoggerTest : ::testing::Test {
    TempFolder folder;
    // The override must come before Logger::Open, which looks for the log file in the program
    // folder.
    void SetUp() override { OverrideProgramFolder(folder.wide()); }
    void TearDown() override { OverrideProgramFolder(L""); }
};

}  // namespace

TEST_F(LoggerTest, WithoutTheFileNothingIsCreated)
{
    Logger logger;
    logger.Open();
    // With no log file present, Open leaves the logger closed, so this write goes nowhere and no
    // file is made.
    logger.Write(L"lost", LogError, L"./MainDlg.cpp", 12);
    EXPECT_FALSE(logger.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "OrvoTelm.log"));
}

TEST_F(LoggerTest, LineFormatLevelsAndUtf8)
{
    std::ofstream(folder.path() / "OrvoTelm.log").close();
    Logger logger;
    logger.Open();
    logger.Write(L"GetIDsOfNames: name unknown - show", LogInfo, L"./HtmlControl.cpp", 215);
    logger.Write(L"warn", LogWarning, L"./a.cpp", 1);
    // Levels 2, 3 and -1 are all expected to print as [ERR], as the three-times group at the end
    // of the pattern requires.
    for (int level : {2, 3, -1}) logger.Write(L"T\u00E9l\u00E9chargements \u20AC", level, L"./MainDlg.cpp", 7);
    const std::string log = ReadBytes(folder.path() / "OrvoTelm.log");
    const std::regex expected(
        "\\[INF\\]: \\d\\d:\\d\\d:\\d\\d \\./HtmlControl\\.cpp Line 215 GetIDsOfNames: name unknown - show\n"
        "\\[WAR\\]: \\d\\d:\\d\\d:\\d\\d \\./a\\.cpp Line 1 warn\n"
        "(\\[ERR\\]: \\d\\d:\\d\\d:\\d\\d \\./MainDlg\\.cpp Line 7 T\xC3\xA9l\xC3\xA9" "chargements \xE2\x82\xAC\n){3}");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
    // No carriage returns anywhere, so line endings are "\n" only.
    EXPECT_EQ(log.find('\r'), std::string::npos);
}

TEST_F(LoggerTest, FileCreatedAfterOpenIsNotUsed)
{
    Logger logger;
    logger.Open();
    // The file made after Open stays empty, so Open checks for the file once and does not look
    // again on Write.
    std::ofstream(folder.path() / "OrvoTelm.log").close();
    logger.Write(L"x", LogError, L"./a.cpp", 1);
    EXPECT_EQ(ReadBytes(folder.path() / "OrvoTelm.log"), "");
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole)
{
    std::ofstream(folder.path() / "OrvoTelm.log").close();
    Logger logger;
    logger.Open();
    std::vector<std::thread> writers;
    const std::wstring message(300, L'm');
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) logger.Write(message, LogError, L"./w.cpp", i);
        });
    for (auto& w : writers) w.join();
    std::ifstream in(folder.path() / "OrvoTelm.log");
    std::string line;
    int lines = 0;
    // 8 threads times 200 writes gives 1600 lines, and each must match this pattern from start to
    // end, so any torn or interleaved line fails.
    const std::regex whole("\\[ERR\\]: \\d\\d:\\d\\d:\\d\\d \\./w\\.cpp Line \\d+ m{300}");
    while (std::getline(in, line)) {
        ++lines;
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(lines, 1600);
}

TEST(LoggerFormat, TimeIsLocalHourMinuteSecond)
{
    // Local time varies, so only the layout is checked: nine characters, a colon at index 2 and a
    // trailing space at index 8.
    const std::wstring text = Logger::FormatTime(0);
    ASSERT_EQ(text.size(), 9u);
    EXPECT_EQ(text[2], L':');
    EXPECT_EQ(text[8], L' ');
}
