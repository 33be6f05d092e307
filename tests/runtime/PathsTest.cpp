#include "runtime/Paths.h"

#include "runtime/Text.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sys/wait.h>

TEST(Paths, ProgramPathAndFolder)
{
    const std::wstring path = GetProgramPath();
    const std::wstring folder = GetProgramFolder();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.substr(0, folder.size() + 1), folder + L"/");
    EXPECT_EQ(path.find(L'/', folder.size() + 1), std::wstring::npos);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path)));
}

namespace {

// In a copy of this test program started by ProgramPathAfterTheFileWasReplaced
// (and only there): waits for a line on its input, tells its program path
// and ends, before any test runs.
const bool g_toldProgramPath = [] {
    if (!std::getenv("ORVO_TELL_PROGRAM_PATH")) return false;
    std::string line;
    std::getline(std::cin, line);
    std::cout << "path=" << StringToUtf8(GetProgramPath()) << "\n" << std::flush;
    std::_Exit(0);
}();

}  // namespace

TEST(Paths, ProgramPathAfterTheFileWasReplaced)
{
    // A copy of this program runs; an update puts a new file in its place.
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/orvo-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const fs::path program = folder / "orvotelm";
    fs::copy_file("/proc/self/exe", program);
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::setenv("ORVO_TELL_PROGRAM_PATH", "1", 1);
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The child has the file open once it runs; replace it as an installer does.
    const fs::path fresh = folder / "orvotelm.new";
    fs::copy_file(program, fresh);
    fs::rename(fresh, program);
    ASSERT_EQ(::write(toChild[1], "go\n", 3), 3);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fromChild[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    EXPECT_NE(output.find("path=" + program.string() + "\n"), std::string::npos) << output;
    fs::remove_all(folder);
}

TEST(Paths, OverrideAndRestore)
{
    const std::wstring real = GetProgramFolder();
    OverrideProgramFolder(L"/tmp/x");
    EXPECT_EQ(GetProgramFolder(), L"/tmp/x");
    OverrideProgramFolder(L"");
    EXPECT_EQ(GetProgramFolder(), real);
}

TEST(Paths, DefaultDownloadFolderEndsInProgramName)
{
    const std::wstring folder = GetDefaultDownloadFolderPath();
    ASSERT_GE(folder.size(), 10u);
    EXPECT_EQ(folder.substr(folder.size() - 10), L"/Orvo Telm");
}

TEST(Version, ProgramCarriesItsVersion)
{
    // This test binary links the program's version object.
    EXPECT_EQ(GetFileVersionString(GetProgramPath()), L"1.3.0.3");
}

TEST(Version, FilesWithoutVersionGiveEmptyText)
{
    TempFolder folder;
    std::ofstream(folder.path() / "not-elf") << "hello";
    EXPECT_EQ(GetFileVersionString(folder.wide("not-elf")), L"");
    EXPECT_EQ(GetFileVersionString(folder.wide("missing")), L"");
    EXPECT_EQ(GetFileVersionString(L"/bin/sh"), L"");
    // A truncated copy of a real executable must not be misread.
    std::ifstream in(std::filesystem::path(GetProgramPath()), std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), head.size());
    std::ofstream(folder.path() / "cut", std::ios::binary) << head;
    EXPECT_EQ(GetFileVersionString(folder.wide("cut")), L"");
}
