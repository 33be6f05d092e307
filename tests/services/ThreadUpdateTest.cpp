/*
 * Tests the update thread, which downloads an installer over HTTP into a fresh folder under
 * TMPDIR, checks its first bytes, starts it with arguments split from the page's parameter text,
 * and then makes one call back to the page window. The fixture points TMPDIR at a private folder
 * so anything left there can be listed. It also overrides the program folder and sets the
 * program-folder environment variable to a different path, so a test can see which folder the
 * installer was actually handed. A loopback server serves scripts built by Installer, which record
 * what they received. PageCallRecorder pumps the window's calls, and Settle waits for the
 * ThreadManager's threads to end. Two fixture-free tests check the address rule and the
 * first-bytes rule on their own.
 */
#include "services/ThreadUpdate.h"

#include "services/ServiceConfig.h"

#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "tests/support/PageCallRecorder.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::wstring Wide(const std::string& text)
{
    return Utf8ToString(text);
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes. A file that cannot be opened yields an empty string,
    // because the stream reads nothing.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> Entries(const fs::path& folder)
{
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    return entries;
}

// Children of this process that ended and were never reaped.
int ZombieChildren()
{
    int zombies = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names under /proc are processes. Entries such as self or meminfo are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ReadFile(entry.path() / "stat");
        // pid (comm) state ppid ...
        size_t close = stat.rfind(')');
        // A process that ended between the listing and the read leaves an empty stat, which has no
        // ')' and is skipped.
        if (close == std::string::npos) continue;
        // The command name may itself contain ')' or blanks, so fields are read after the last
        // ')'. For example, "12 (a) b) Z 34 ..." gives state Z and parent 34.
        std::istringstream fields(stat.substr(close + 1));
        std::string state, parent;
        fields >> state >> parent;
        if (parent == self && state == "Z") ++zombies;
    }
    return zombies;
}

class ThreadUpdateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Proxy variables are cleared so downloads go straight to the loopback server.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
        // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "orvo-update-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The thread's temporary folder, watched for what it leaves behind.
        temp = root / "tmp";
        out = root / "out";
        fs::create_directories(temp);
        fs::create_directories(out);
        // Unset and empty are kept apart, so TearDown can restore TMPDIR exactly as it was.
        const char* old = std::getenv("TMPDIR");
        if (old) oldTmpdir = old;
        hadTmpdir = old != nullptr;
        ::setenv("TMPDIR", temp.c_str(), 1);
        // The override and the environment variable below name different folders. The first test
        // checks that the installer receives the override.
        OverrideProgramFolder(Wide((root / "program").string()));
        ::setenv("ORVO_TELM_PROGRAM_FOLDER", "/elsewhere", 1);
    }

    void TearDown() override
    {
        // Threads are stopped first, so no worker still writes under root while it is being
        // removed.
        manager.StopAll();
        OverrideProgramFolder(L"");
        ::unsetenv("ORVO_TELM_PROGRAM_FOLDER");
        if (hadTmpdir) ::setenv("TMPDIR", oldTmpdir.c_str(), 1);
        else ::unsetenv("TMPDIR");
        // Cleanup errors are ignored so that a finished test does not fail in teardown.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // An installer that writes the program folder it was given and its
    // arguments, one per line, into `args` and then renames it into place,
    // so a reader never sees half of it.
    std::string Installer(const fs::path& args) const
    {
        // The script quotes the path in single quotes, so it only works while root contains no
        // single quote.
        return "#!/bin/sh\n"
               "out='" + args.string() + "'\n"
               "printf '%s\\n' \"$ORVO_TELM_PROGRAM_FOLDER\" > \"$out.part\"\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.part\"; done\n"
               "mv \"$out.part\" \"$out\"\n";
    }

    // out lives outside temp, so installer output never counts as something the thread left
    // behind.
    fs::path root, temp, out;
    std::string oldTmpdir;
    bool hadTmpdir = false;

    LoopbackHttpServer server;
    NameRecorder observer;
    PageCallRecorder page;
    // Declared last, so it is destroyed first, before the server and recorders its threads use.
    ThreadManager manager;
};

TEST_F(ThreadUpdateTest, InstallerRunsWithThePageParametersAndLeavesNothingBehind)
{
    struct Case {
        std::string parameters;
        std::vector<std::string> arguments;  // empty: the installer must not run
    };
    const std::string pwned = (out / "pwned").string();
    // The third case is full of shell separators, substitutions and backticks. Because the text is
    // split only on blanks and double quotes, each piece must arrive as one literal argument, and
    // the quoted pair becomes one argument without its quotes. The unbalanced quote cannot be
    // split at all.
    const std::vector<Case> cases = {
        {"/autoupdate", {"/autoupdate"}},
        {"  /autoupdate   /silent ", {"/autoupdate", "/silent"}},
        {"/autoupdate \"/D=Orvo Telm\" ; touch " + pwned + " $(touch " + pwned + ") `touch " + pwned + "`",
         {"/autoupdate", "/D=Orvo Telm", ";", "touch", pwned, "$(touch", pwned + ")", "`touch", pwned + "`"}},
        {"/autoupdate \"unbalanced", {}},
    };

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].parameters);
        const fs::path args = out / ("args" + std::to_string(i));
        // Each case gets its own URL and args file, so a late installer from an earlier case
        // cannot satisfy a later check.
        const std::string target = "/installer/" + std::to_string(i) + "/OrvoTelmSetup.exe";
        server.Route(target, LoopbackHttpServer::Ok(Installer(args)));

        page.calls.clear();
        ASSERT_TRUE(StartUpdate(Wide(server.Url(target)), Wide(cases[i].parameters), page.Window(), &manager,
                                &observer));
        // The page call is awaited before Settle, since the thread reports to the page before it
        // ends.
        ASSERT_TRUE(page.PumpUntil([&] { return !page.calls.empty(); }, 30s));
        ASSERT_EQ(page.calls.size(), 1u);
        EXPECT_EQ(page.calls[0].code, PageCallDownloadInstallFinished);
        // Parameters that cannot be split start nothing, and the page hears so.
        EXPECT_EQ(page.calls[0].hasText, cases[i].arguments.empty());
        ASSERT_TRUE(page.Settle(manager, 30s));

        if (cases[i].arguments.empty()) {
            EXPECT_EQ(page.calls[0].text, kInstallFailedAnswer);
            // The condition never holds, so this only pumps for 300 ms, giving a wrongly started
            // installer time to write args.
            page.PumpUntil([] { return false; }, 300ms);
            EXPECT_FALSE(fs::exists(args));
        } else {
            // The installer is not waited for by the thread, so its output can appear after the
            // thread ended. The renamed file is polled for.
            ASSERT_TRUE(page.PumpUntil([&] { return fs::exists(args); }, 10s));
            // The folder to update is named to the installer, whatever the
            // program's own environment said.
            std::string expected = (root / "program").string() + "\n";
            for (const std::string& argument : cases[i].arguments) expected += argument + "\n";
            EXPECT_EQ(ReadFile(args), expected);
        }
        // gtest evaluates the streamed message only on failure, so front() is never called on an
        // empty list.
        EXPECT_TRUE(Entries(temp).empty()) << "left behind: " << Entries(temp).front();
        EXPECT_EQ(page.calls.size(), 1u);
    }
    // Checked once after all cases, because only a shell reading the third case's text could have
    // created it.
    EXPECT_FALSE(fs::exists(pwned));
    // The installers were never waited for, yet none is left as our zombie.
    EXPECT_EQ(ZombieChildren(), 0);
    const std::vector<std::wstring> names = observer.Names();
    // Each StartUpdate starts one thread, and every one reports the name UpdateApp.
    EXPECT_EQ(names, std::vector<std::wstring>(cases.size(), L"UpdateApp"));
}

TEST_F(ThreadUpdateTest, FailedDownloadStartsNothingTellsThePageAndLeavesOnlyTheEmptyFolder)
{
    const fs::path args = out / "args";
    // Redirects to /missing, which answers 404, so following the redirect still ends in failure.
    LoopbackHttpServer::Response moved = LoopbackHttpServer::Redirect("/missing");
    const std::vector<std::pair<std::string, LoopbackHttpServer::Response>> cases = {
        {"/missing", LoopbackHttpServer::Status(404, Installer(args))},
        {"/error", LoopbackHttpServer::Status(500, Installer(args))},
        {"/empty", LoopbackHttpServer::Ok("")},
        {"/moved", moved},
        // An installer a redirect off the update hosts leads to is never fetched.
        {"/elsewhere", LoopbackHttpServer::Redirect("/installer-elsewhere")},
    };
    // Routed so that fetching this path would succeed; the test then proves it was never
    // requested.
    server.Route("/installer-elsewhere", LoopbackHttpServer::Ok(Installer(args)));
    for (const auto& [target, response] : cases) {
        SCOPED_TRACE(target);
        // temp is emptied per case, so the single entry checked below belongs to this case.
        fs::remove_all(temp);
        fs::create_directories(temp);
        server.Route(target, response);
        ASSERT_TRUE(StartUpdate(Wide(server.Url(target)), L"/autoupdate", page.Window(), &manager, &observer));
        // Settle comes first, so the folder is inspected only after the thread has ended.
        ASSERT_TRUE(page.Settle(manager, 30s));
        ASSERT_TRUE(page.PumpUntil([&] { return !page.calls.empty(); }, 10s));

        // The page hears that the update failed.
        ASSERT_EQ(page.calls.size(), 1u);
        EXPECT_EQ(page.calls[0].text, kInstallFailedAnswer);
        page.calls.clear();
        // A failed download leaves exactly one entry: its empty fetch folder, named by 32
        // uppercase hex digits, with the downloaded file gone.
        const std::vector<fs::path> left = Entries(temp);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(std::regex_match(left[0].filename().string(), std::regex("[0-9A-F]{32}")))
            << left[0];
        EXPECT_TRUE(fs::is_directory(left[0]));
        EXPECT_TRUE(Entries(left[0]).empty());
    }
    EXPECT_FALSE(fs::exists(args));
    for (const auto& request : server.Requests()) EXPECT_NE(request.path, "/installer-elsewhere");
}

// With no folder to fetch into, nothing is asked of the server and the page
// still hears that the update came to nothing.
TEST_F(ThreadUpdateTest, NoFolderForTheInstallerTellsThePage)
{
    server.Route("/installer", LoopbackHttpServer::Ok(Installer(out / "args")));
    // With TMPDIR naming a folder that no longer exists, creating the fetch folder fails before
    // any request.
    fs::remove_all(temp);
    ASSERT_TRUE(StartUpdate(Wide(server.Url("/installer")), L"/autoupdate", page.Window(), &manager, &observer));
    ASSERT_TRUE(page.Settle(manager, 30s));
    ASSERT_TRUE(page.PumpUntil([&] { return !page.calls.empty(); }, 10s));
    ASSERT_EQ(page.calls.size(), 1u);
    EXPECT_EQ(page.calls[0].text, kInstallFailedAnswer);
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(ThreadUpdateTest, OnlyAProgramOrAScriptWithItsInterpreterIsEverStarted)
{
    // Each would leave `pwned` behind if any shell ran it.
    const fs::path pwned = out / "pwned";
    const std::string commands = "touch '" + pwned.string() + "'\n";
    // The portal page and the bare commands fail the first-bytes check. The ELF header and the
    // missing interpreter pass it but cannot be executed. None may fall back to running a shell.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"captive portal page", "<html><body>Sign in to the network</body></html>\n" + commands},
        {"bare commands", commands},
        {"ELF header the system refuses", std::string("\x7F" "ELF\n", 5) + commands},
        {"missing interpreter", "#!/nonexistent/interpreter\n" + commands},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        const std::string target = "/" + std::to_string(&body - &cases[0].second) + "/OrvoTelmSetup.exe";
        server.Route(target, LoopbackHttpServer::Ok(body));
        page.calls.clear();
        ASSERT_TRUE(StartUpdate(Wide(server.Url(target)), L"/autoupdate", page.Window(), &manager, &observer));
        ASSERT_TRUE(page.PumpUntil([&] { return !page.calls.empty(); }, 30s));
        ASSERT_TRUE(page.Settle(manager, 30s));
        ASSERT_EQ(page.calls.size(), 1u);
        EXPECT_EQ(page.calls[0].code, PageCallDownloadInstallFinished);
        EXPECT_EQ(page.calls[0].text, kInstallFailedAnswer);
        EXPECT_TRUE(Entries(temp).empty()) << "left behind: " << Entries(temp).front();
    }
    // Gives any wrongly started shell 300 ms to create pwned before the check.
    page.PumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_EQ(ZombieChildren(), 0);
}

// Only https with a host exactly on the update list passes, compared without regard to case. User
// info, an unlisted port, a backslash, a blank, a non-ASCII dot, other schemes, scheme-relative
// addresses and the empty string are all refused.
TEST(InstallerCheck, OnlyHttpsAddressesOnTheUpdateHosts)
{
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"https://www.orvotelm.com/installer/telm/OrvoTelmSetup.exe", true},
        {L"HTTPS://WWW.OrvoTelm.com/x?y=1#z", true},
        {L"http://www.orvotelm.com/installer/telm/OrvoTelmSetup.exe", false},
        {L"https://evil.example/OrvoTelmSetup.exe", false},
        {L"https://www.orvotelm.com.evil.example/x", false},
        {L"https://www.orvotelm.com@evil.example/x", false},
        {L"https://user:pw@www.orvotelm.com/x", false},
        {L"https://www.orvotelm.com:8443/x", false},
        {L"https://evil.example\\@www.orvotelm.com/x", false},
        {L"https://www.orvotelm.com /x", false},
        {L"https://www.orvotelm.com\u3002evil/x", false},
        {L"ftp://www.orvotelm.com/x", false},
        {L"file:///tmp/x", false},
        {L"//www.orvotelm.com/x", false},
        {L"", false},
    };
    for (const auto& [url, accepted] : cases) EXPECT_EQ(IsUpdateAddress(url), accepted) << StringToUtf8(url);

    SetUpdateHosts(L"127.0.0.1:8443,Updates.Example");
    EXPECT_TRUE(IsUpdateAddress(L"https://127.0.0.1:8443/setup"));
    EXPECT_TRUE(IsUpdateAddress(L"https://updates.example/setup"));
    EXPECT_FALSE(IsUpdateAddress(L"https://127.0.0.1/setup"));
    EXPECT_FALSE(IsUpdateAddress(L"https://www.orvotelm.com/setup"));
    // An empty list restores the default host.
    SetUpdateHosts(L"");
    EXPECT_TRUE(IsUpdateAddress(L"https://www.orvotelm.com/setup"));
}

TEST(InstallerCheck, FirstBytesDecide)
{
    // Only the four ELF magic bytes or "#!" at offset zero count. A leading blank, a three-byte
    // ELF prefix or a lone '#' does not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {std::string("\x7F" "ELF\x02\x01", 6), true}, {"#!/bin/sh\n", true}, {"#!", true},
        {"<!DOCTYPE html>", false}, {"MZ\x90\0", false}, {" #!/bin/sh", false}, {"\x7F" "EL", false},
        {"", false}, {"#", false}, {"PK\x03\x04", false},
    };
    for (const auto& [head, runnable] : cases) EXPECT_EQ(IsRunnableInstaller(head), runnable) << head;
}

TEST_F(ThreadUpdateTest, MissingTextsOrWindowStartNothing)
{
    server.Route("/setup", LoopbackHttpServer::Ok(Installer(out / "args")));
    const std::wstring url = Wide(server.Url("/setup"));
    // Empty parameters, an empty URL, a zero window and a null manager are each refused before any
    // thread starts.
    EXPECT_FALSE(StartUpdate(url, L"", page.Window(), &manager, &observer));
    EXPECT_FALSE(StartUpdate(L"", L"/autoupdate", page.Window(), &manager, &observer));
    EXPECT_FALSE(StartUpdate(url, L"/autoupdate", 0, &manager, &observer));
    EXPECT_FALSE(StartUpdate(url, L"/autoupdate", page.Window(), nullptr, &observer));

    // A thread started without a window does nothing either.
    auto* update = new ThreadUpdate(url, L"/autoupdate");
    // The thread is built directly, bypassing StartUpdate's checks, so its own handling of the
    // missing window is what runs.
    ASSERT_TRUE(manager.AddThread(update));
    ASSERT_TRUE(page.Settle(manager, 10s));

    // Nothing was fetched, no fetch folder was made and the page heard nothing.
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_TRUE(Entries(temp).empty());
    EXPECT_TRUE(page.calls.empty());
}

}  // namespace
