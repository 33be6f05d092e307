#include "runtime/Paths.h"

#include "runtime/Text.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

TEST(Paths, ProgramPathAndFolder)
{
    const std::wstring path = GetProgramPath();
    const std::wstring folder = GetProgramFolder();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.substr(0, folder.size() + 1), folder + L"/");
    EXPECT_EQ(path.find(L'/', folder.size() + 1), std::wstring::npos);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path)));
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
