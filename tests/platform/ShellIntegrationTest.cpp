#include "platform/ShellIntegration.h"

#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::wstring kProgId = L"Orvo Telm";

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The stored Exec value of a desktop entry's first Exec line.
std::string ExecValue(const std::string& entry)
{
    size_t at = entry.find("\nExec=");
    if (at == std::string::npos) return "<none>";
    at += 6;
    return entry.substr(at, entry.find('\n', at) - at);
}

std::string RunCommand(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

// Every test runs with the XDG folders (and HOME) inside a folder of its own,
// so the user's real desktop files are never read or written.
class ShellIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = StringToUtf8(GetTempFolder()) + "/orvo-shell-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        dataHome = root + "/data";
        configHome = root + "/config";
        systemData = root + "/system";
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        ::setenv("XDG_DATA_DIRS", systemData.c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        fs::create_directories(systemData + "/applications");
        // Blanks, non-ASCII letters and the characters the Exec quoting must
        // escape. The program is a script that writes down how it was started.
        programFolder = root + "/Orvo Telm \xC3\xBC\xE6\x97\xA5 $x \"q\" `b` back\\slash";
        programPathUtf8 = programFolder + "/orvotelm";
        programPath = Utf8ToString(programPathUtf8);
        argsFile = root + "/args.txt";
        Write(programPathUtf8, "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > "
                               "'" + argsFile + ".tmp' && mv '" + argsFile + ".tmp' '" + argsFile + "'\n");
        ::chmod(programPathUtf8.c_str(), 0755);
    }

    void TearDown() override
    {
        for (size_t i = 0; i < std::size(kVariables); ++i) {
            if (saved[i]) ::setenv(kVariables[i], saved[i]->c_str(), 1);
            else ::unsetenv(kVariables[i]);
        }
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root, ignored))
            if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }

    std::string MimeApps() const { return Read(configHome + "/mimeapps.list"); }
    std::string TorrentEntry() const { return Read(dataHome + "/applications/orvo-telm.desktop"); }
    std::string MagnetEntry() const { return Read(dataHome + "/applications/" + kMagnetDesktopId); }
    std::string AutostartEntry() const { return Read(configHome + "/autostart/orvo-telm.desktop"); }

    // GIO learns of files written behind its back through file monitors:
    // whether it comes to answer `expected` within a bounded wait.
    bool DefaultSettlesTo(bool expected, const std::wstring& path = {}, const std::wstring& progId = kProgId)
    {
        const std::wstring program = path.empty() ? programPath : path;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (IsDefaultTorrentApp(program, progId) != expected) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void RegisterBoth()
    {
        ASSERT_EQ(RegisterTorrentFileType(programPath, kProgId), 0);
        ASSERT_EQ(RegisterMagnetProtocol(programPath), 0);
    }
    void UnregisterBoth()
    {
        UnregisterTorrentFileType(kProgId);
        UnregisterMagnetProtocol(L"orvotelm");
    }

    // A program of someone else's, installed in the system's data folder.
    void InstallOtherProgram(const std::string& id, const std::string& exec)
    {
        Write(systemData + "/applications/" + id,
              "[Desktop Entry]\nType=Application\nName=Other\nExec=" + exec +
                  "\nMimeType=application/x-bittorrent;x-scheme-handler/magnet;\n");
    }

    static constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS",
                                                 "XDG_CURRENT_DESKTOP"};
    std::vector<std::optional<std::string>> saved;
    std::string root, dataHome, configHome, systemData, programFolder, programPathUtf8, argsFile;
    std::wstring programPath;
};

TEST_F(ShellIntegrationTest, DesktopIdsFromNames)
{
    EXPECT_EQ(DesktopIdForName(L"Orvo Telm"), "orvo-telm.desktop");
    EXPECT_EQ(DesktopIdForName(L"ORVO  telm"), "orvo-telm.desktop");
    EXPECT_EQ(DesktopIdForName(L"a/../b"), "a-..-b.desktop");
    EXPECT_EQ(DesktopIdForName(L"  "), "");
    EXPECT_EQ(DesktopIdForName(L"\u00fc\u00fc"), "");
    EXPECT_EQ(DesktopIdForName(L"..x"), "");
}

TEST_F(ShellIntegrationTest, RegisterMakesUsTheDefaultAndUnregisterUndoesIt)
{
    EXPECT_FALSE(IsDefaultTorrentApp(programPath, kProgId));
    RegisterBoth();
    EXPECT_TRUE(IsDefaultTorrentApp(programPath, kProgId));
    EXPECT_TRUE(IsDefaultTorrentApp(programPath, L"orvo TELM"));
    EXPECT_FALSE(IsDefaultTorrentApp(programPath + L"2", kProgId));
    EXPECT_FALSE(IsDefaultTorrentApp(L"", kProgId));
    EXPECT_EQ(MimeApps(), "[Default Applications]\n"
                          "application/x-bittorrent=orvo-telm.desktop;\n"
                          "x-scheme-handler/magnet=orvo-telm-magnet.desktop;\n");
    EXPECT_NE(TorrentEntry().find("\nMimeType=application/x-bittorrent;\n"), std::string::npos);
    EXPECT_NE(MagnetEntry().find("\nMimeType=x-scheme-handler/magnet;\n"), std::string::npos);

    // Registering twice rewrites the same files.
    const std::string entry = TorrentEntry();
    RegisterBoth();
    EXPECT_EQ(TorrentEntry(), entry);
    EXPECT_EQ(MimeApps(), "[Default Applications]\n"
                          "application/x-bittorrent=orvo-telm.desktop;\n"
                          "x-scheme-handler/magnet=orvo-telm-magnet.desktop;\n");

    // Switched off, only the defaults go: the entries keep offering the
    // program for both types. Indexed as an install indexes them, GIO then
    // picks ours among the entries that declare the types, but no default
    // names it.
    const std::string magnetEntry = MagnetEntry();
    UnregisterBoth();
    EXPECT_EQ(MimeApps(), "");
    EXPECT_EQ(TorrentEntry(), entry);
    EXPECT_EQ(MagnetEntry(), magnetEntry);
    RunCommand("update-desktop-database '" + dataHome + "/applications'");
    const std::string prefix = "GIO_USE_VFS=local GSETTINGS_BACKEND=memory ";
    EXPECT_NE(RunCommand(prefix + "gio mime application/x-bittorrent").find("Registered applications:\n\torvo-telm.desktop"),
              std::string::npos);
    EXPECT_TRUE(DefaultSettlesTo(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(IsDefaultTorrentApp(programPath, kProgId));
}

TEST_F(ShellIntegrationTest, DesktopToolsSeeTheDefaults)
{
    RegisterBoth();
    const std::string prefix = "GIO_USE_VFS=local GSETTINGS_BACKEND=memory ";
    EXPECT_NE(RunCommand(prefix + "gio mime application/x-bittorrent").find("orvo-telm.desktop"), std::string::npos);
    EXPECT_NE(RunCommand(prefix + "gio mime x-scheme-handler/magnet").find(kMagnetDesktopId), std::string::npos);
}

TEST_F(ShellIntegrationTest, ExecRoundTripsAnAwkwardProgramPath)
{
    RegisterBoth();
    ASSERT_EQ(AddRunAtLogon(programPath, kProgId, L"/autorun"), 0);
    const struct {
        std::string entry;
        std::vector<std::string> arguments;
    } cases[] = {
        {TorrentEntry(), {programPathUtf8, "/add", "%u"}},
        {MagnetEntry(), {programPathUtf8, "/add", "%u"}},
        {AutostartEntry(), {programPathUtf8, "/autorun"}},
    };
    for (const auto& c : cases) {
        std::string exec = ExecValue(c.entry);
        // Exactly one opening quote, then the escaped path.
        EXPECT_EQ(exec.rfind("\"/", 0), 0u) << exec;
        std::vector<std::string> arguments;
        ASSERT_TRUE(ParseExecLine(exec, arguments)) << exec;
        EXPECT_EQ(arguments, c.arguments) << exec;
    }
    // A plain path is not quoted: launchers that split the line on blanks
    // (xdg-open without a desktop) find the program.
    const std::string plainPath = root + "/plain-folder/orvo_telm-1.3";
    ASSERT_EQ(RegisterMagnetProtocol(Utf8ToString(plainPath)), 0);
    EXPECT_EQ(ExecValue(MagnetEntry()), plainPath + " /add %u");
    EXPECT_NE(MagnetEntry().find("\nIcon=orvo-telm\n"), std::string::npos);

    // Paths that no entry could start are refused, and nothing is written:
    // a '%' (GLib's desktops look for the program file without undoing the
    // doubling), control characters, relative paths.
    const std::string before = MagnetEntry(), beforeList = MimeApps();
    for (const std::string& path : {root + "/100% sure/orvotelm", root + "/new\nline/orvotelm", std::string("orvotelm")}) {
        EXPECT_EQ(RegisterMagnetProtocol(Utf8ToString(path)), -1) << path;
        EXPECT_EQ(RegisterTorrentFileType(Utf8ToString(path), kProgId), -1) << path;
    }
    EXPECT_EQ(MagnetEntry(), before);
    EXPECT_EQ(MimeApps(), beforeList);
    std::vector<std::string> arguments;

    EXPECT_FALSE(ParseExecLine("\"/unterminated /add %u", arguments));
    EXPECT_FALSE(ParseExecLine("/dangling\\\\", arguments));
    ASSERT_TRUE(ParseExecLine("sh -c 'echo  %u' \\s\\\\\"x\\\\\"", arguments));
    EXPECT_EQ(arguments, std::vector<std::string>({"sh", "-c", "echo  %u", "\"x\""}));
}

TEST_F(ShellIntegrationTest, DesktopToolsStartTheProgramWithTheLink)
{
    RegisterBoth();
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    std::string output = RunCommand("GIO_USE_VFS=local GSETTINGS_BACKEND=memory gio launch '" + dataHome +
                                    "/applications/" + kMagnetDesktopId + "' '" + magnet + "'");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(argsFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Read(argsFile), programPathUtf8 + "\n/add\n" + magnet + "\n") << output;
}

TEST_F(ShellIntegrationTest, AnotherProgramsDefaultIsNotOursAndStays)
{
    InstallOtherProgram("transmission-gtk.desktop", "transmission-gtk %U");
    const std::string theirs = "[Default Applications]\n"
                               "application/x-bittorrent=transmission-gtk.desktop;\n"
                               "x-scheme-handler/magnet=transmission-gtk.desktop;\n";
    Write(configHome + "/mimeapps.list", theirs);
    EXPECT_TRUE(DefaultSettlesTo(false));
    UnregisterBoth();
    EXPECT_EQ(MimeApps(), theirs);

    // We register, then the other program takes both types back.
    RegisterBoth();
    EXPECT_TRUE(IsDefaultTorrentApp(programPath, kProgId));
    Write(configHome + "/mimeapps.list", theirs);
    EXPECT_TRUE(DefaultSettlesTo(false));
    UnregisterBoth();
    EXPECT_EQ(MimeApps(), theirs);
    EXPECT_NE(TorrentEntry(), "<missing>");  // still offered for the type
    EXPECT_NE(MagnetEntry(), "<missing>");
    EXPECT_NE(Read(systemData + "/applications/transmission-gtk.desktop"), "<missing>");
}

TEST_F(ShellIntegrationTest, DefaultInOtherLetterCaseIsRemovedAsOurs)
{
    // Whether it is the default is the desktop's answer (desktop ids are
    // case-sensitive there); the removal takes it as ours all the same.
    RegisterBoth();
    Write(configHome + "/mimeapps.list", "[Default Applications]\n"
                                         "application/x-bittorrent=Orvo-Telm.desktop;\n"
                                         "x-scheme-handler/magnet=orvo-telm-magnet.desktop;\n");
    UnregisterBoth();
    EXPECT_EQ(MimeApps(), "");
}

TEST_F(ShellIntegrationTest, MagnetHandlerOfTheSameProgramElsewhereIsRemovedButNotDefault)
{
    InstallOtherProgram("orvo-elsewhere.desktop", "\"/opt/elsewhere/OrvoTelm\" /add %u");
    ASSERT_EQ(RegisterTorrentFileType(programPath, kProgId), 0);
    Write(configHome + "/mimeapps.list", "[Default Applications]\n"
                                         "application/x-bittorrent=orvo-telm.desktop;\n"
                                         "x-scheme-handler/magnet=orvo-elsewhere.desktop;other.desktop;\n");
    // The test compares the whole path...
    EXPECT_TRUE(DefaultSettlesTo(false));
    // ...the removal only the file name, in any letter case.
    UnregisterMagnetProtocol(L"orvotelm");
    EXPECT_EQ(MimeApps(), "[Default Applications]\n"
                          "application/x-bittorrent=orvo-telm.desktop;\n"
                          "x-scheme-handler/magnet=other.desktop;\n");
    // Another program's file stays where it is; only the association goes.
    EXPECT_NE(Read(systemData + "/applications/orvo-elsewhere.desktop"), "<missing>");
    // An empty file name names no program.
    Write(configHome + "/mimeapps.list", "[Default Applications]\nx-scheme-handler/magnet=orvo-elsewhere.desktop;\n");
    UnregisterMagnetProtocol(L"");
    EXPECT_EQ(MimeApps(), "[Default Applications]\nx-scheme-handler/magnet=orvo-elsewhere.desktop;\n");
}

TEST_F(ShellIntegrationTest, UsersMimeAppsListSurvivesByteForByte)
{
    const struct {
        std::string original;
        std::string registered;
        std::string unregistered;  // when not the original
    } cases[] = {
        {// other groups, comments, blank lines, another default without ';', CRLF lines
         "# my associations\n"
         "[Added Associations]\n"
         "application/x-bittorrent=transmission-gtk.desktop;\n"
         "\n"
         "[Default Applications]\n"
         "text/html=firefox.desktop;\n"
         "application/x-bittorrent = transmission-gtk.desktop\r\n"
         "# keep me\n"
         "image/png=eog.desktop;\n"
         "\n"
         "[Removed Associations]\n"
         "x-scheme-handler/magnet=ktorrent.desktop;\n",
         "# my associations\n"
         "[Added Associations]\n"
         "application/x-bittorrent=transmission-gtk.desktop;\n"
         "\n"
         "[Default Applications]\n"
         "text/html=firefox.desktop;\n"
         "application/x-bittorrent = orvo-telm.desktop;transmission-gtk.desktop\r\n"
         "# keep me\n"
         "image/png=eog.desktop;\n"
         "x-scheme-handler/magnet=orvo-telm-magnet.desktop;\n"
         "\n"
         "[Removed Associations]\n"
         "x-scheme-handler/magnet=ktorrent.desktop;\n",
         ""},
        {// no default group at all, no line feed at the end
         "[Added Associations]\ntext/plain=gedit.desktop;",
         "[Added Associations]\ntext/plain=gedit.desktop;\n"
         "[Default Applications]\n"
         "application/x-bittorrent=orvo-telm.desktop;\n"
         "x-scheme-handler/magnet=orvo-telm-magnet.desktop;\n",
         // the line feed put before our group stays
         "[Added Associations]\ntext/plain=gedit.desktop;\n"},
        {// an empty default group of the user's
         "[Default Applications]\n\n[Added Associations]\ntext/plain=gedit.desktop;\n",
         "[Default Applications]\n"
         "application/x-bittorrent=orvo-telm.desktop;\n"
         "x-scheme-handler/magnet=orvo-telm-magnet.desktop;\n"
         "\n[Added Associations]\ntext/plain=gedit.desktop;\n",
         ""},
        {// our own entry further down a list moves to the front
         "[Default Applications]\napplication/x-bittorrent=a.desktop;orvo-telm.desktop;b.desktop;\n",
         "[Default Applications]\napplication/x-bittorrent=orvo-telm.desktop;a.desktop;b.desktop;\n"
         "x-scheme-handler/magnet=orvo-telm-magnet.desktop;\n",
         "[Default Applications]\napplication/x-bittorrent=a.desktop;b.desktop;\n"},
    };
    for (const auto& c : cases) {
        Write(configHome + "/mimeapps.list", c.original);
        RegisterBoth();
        EXPECT_EQ(MimeApps(), c.registered);
        UnregisterBoth();
        EXPECT_EQ(MimeApps(), c.unregistered.empty() ? c.original : c.unregistered);
    }
}

TEST_F(ShellIntegrationTest, LinkedMimeAppsListStaysLinked)
{
    const std::string kept = root + "/dotfiles/mimeapps.list";
    Write(kept, "[Default Applications]\ntext/html=firefox.desktop;\n");
    fs::create_directories(configHome);
    fs::create_symlink(kept, configHome + "/mimeapps.list");
    ::chmod(kept.c_str(), 0600);
    RegisterBoth();
    EXPECT_TRUE(fs::is_symlink(configHome + "/mimeapps.list"));
    EXPECT_NE(Read(kept).find("application/x-bittorrent=orvo-telm.desktop;"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(IsDefaultTorrentApp(programPath, kProgId));
}

TEST_F(ShellIntegrationTest, RunAtLogon)
{
    EXPECT_FALSE(IsRunAtLogon(programPath, kProgId));
    EXPECT_EQ(RemoveRunAtLogon(kProgId), -1);  // nothing to remove
    EXPECT_EQ(AddRunAtLogon(L"", kProgId, L"/autorun"), -1);

    ASSERT_EQ(AddRunAtLogon(programPath, kProgId, L"/autorun"), 0);
    EXPECT_TRUE(IsRunAtLogon(programPath, kProgId));
    EXPECT_FALSE(IsRunAtLogon(programPath, L"Someone Else"));
    EXPECT_FALSE(IsRunAtLogon(L"/usr/bin/other", kProgId));
    EXPECT_FALSE(IsRunAtLogon(L"", kProgId));
    EXPECT_EQ(AutostartEntry().rfind("[Desktop Entry]\n", 0), 0u);

    const std::string path = configHome + "/autostart/orvo-telm.desktop";
    const std::string exec = "Exec=" + ExecValue(AutostartEntry());
    const struct {
        std::string entry;
        bool started;
    } cases[] = {
        // any arguments, as long as the command holds the program path
        {"[Desktop Entry]\nType=Application\n" + exec + " --verbose\n", true},
        {"[Desktop Entry]\nType=Application\nHidden=true\n" + exec + "\n", false},
        {"[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled=false\n" + exec + "\n", false},
        {"[Desktop Entry]\nType=Application\nX-GNOME-Autostart-enabled=true\n" + exec + "\n", true},
        {"[Other Group]\n" + exec + "\n", false},
        {"[Desktop Entry]\nType=Application\nName=Orvo Telm\n", false},
    };
    for (const auto& c : cases) {
        Write(path, c.entry);
        EXPECT_EQ(IsRunAtLogon(programPath, kProgId), c.started) << c.entry;
    }

    // No arguments: the quoted path alone.
    ASSERT_EQ(AddRunAtLogon(programPath, kProgId, L""), 0);
    std::vector<std::string> arguments;
    ASSERT_TRUE(ParseExecLine(ExecValue(AutostartEntry()), arguments));
    EXPECT_EQ(arguments, std::vector<std::string>{programPathUtf8});

    EXPECT_EQ(RemoveRunAtLogon(kProgId), 0);
    EXPECT_EQ(AutostartEntry(), "<missing>");
    EXPECT_FALSE(IsRunAtLogon(programPath, kProgId));
    EXPECT_EQ(RemoveRunAtLogon(kProgId), -1);
}

// Names in a folder, for checking that no temporary file was left behind.
std::vector<std::string> Listing(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ShellIntegrationTest, ConfigFolderThatIsAFileFailsCleanly)
{
    Write(root + "/blocker", "not a folder");
    ::setenv("XDG_CONFIG_HOME", (root + "/blocker/config").c_str(), 1);
    EXPECT_EQ(RegisterTorrentFileType(programPath, kProgId), -1);
    EXPECT_EQ(RegisterMagnetProtocol(programPath), -1);
    EXPECT_FALSE(IsDefaultTorrentApp(programPath, kProgId));
    EXPECT_EQ(AddRunAtLogon(programPath, kProgId, L"/autorun"), -1);
    EXPECT_FALSE(IsRunAtLogon(programPath, kProgId));
    EXPECT_EQ(RemoveRunAtLogon(kProgId), -1);
    EXPECT_EQ(Read(root + "/blocker"), "not a folder");
}

TEST_F(ShellIntegrationTest, FailedWriteLeavesTheOldFileWhole)
{
    // A user's file larger than the write limit set below.
    std::string original = "[Default Applications]\n";
    for (int i = 0; i < 200; ++i) original += "text/x-type" + std::to_string(i) + "=editor.desktop;\n";
    Write(configHome + "/mimeapps.list", original);

    // The write fails part way (the file size limit), in a child so the
    // limit stays there.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 2048;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int first = RegisterTorrentFileType(programPath, kProgId);
        int second = AddRunAtLogon(programPath + std::wstring(3000, L'x'), kProgId, L"/autorun");
        ::_exit(first == -1 && second == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(MimeApps(), original);
    EXPECT_EQ(Listing(configHome), std::vector<std::string>({"autostart", "mimeapps.list"}));
    EXPECT_TRUE(Listing(configHome + "/autostart").empty());
    EXPECT_FALSE(IsDefaultTorrentApp(programPath, kProgId));

    if (::geteuid() != 0) {
        // A folder the user may not write to.
        ::chmod(configHome.c_str(), 0555);
        EXPECT_EQ(RegisterTorrentFileType(programPath, kProgId), -1);
        EXPECT_EQ(MimeApps(), original);
        EXPECT_EQ(Listing(configHome), std::vector<std::string>({"autostart", "mimeapps.list"}));
        ::chmod(configHome.c_str(), 0755);
    }
}

TEST_F(ShellIntegrationTest, MimeAppsListThatCannotBeReadIsNeverReplaced)
{
    RegisterBoth();
    // Larger than the file reader takes: the file cannot be read whole.
    std::string huge = "[Default Applications]\n";
    while (huge.size() <= 8000000) huge += "# " + std::string(98, 'x') + "\n";
    Write(configHome + "/mimeapps.list", huge);
    EXPECT_EQ(RegisterTorrentFileType(programPath, kProgId), -1);
    EXPECT_EQ(RegisterMagnetProtocol(programPath), -1);
    EXPECT_FALSE(IsDefaultTorrentApp(programPath, kProgId));
    UnregisterBoth();
    EXPECT_TRUE(MimeApps() == huge);
    // The removal stopped before the entries, so no default it could not
    // take out is left naming a missing entry.
    EXPECT_NE(TorrentEntry(), "<missing>");
    EXPECT_NE(MagnetEntry(), "<missing>");
}

}  // namespace

TEST_F(ShellIntegrationTest, TheDesktopsOwnListDecidesWhatIsDefault)
{
    // GNOME reads its own list before the common one: a default there is
    // what the desktop launches, whatever mimeapps.list says.
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    // A program that exists: GIO passes over entries whose program is missing.
    InstallOtherProgram("transmission-gtk.desktop", "true %U");
    Write(configHome + "/gnome-mimeapps.list", "[Default Applications]\n"
                                              "application/x-bittorrent=transmission-gtk.desktop;\n");
    RegisterBoth();
    EXPECT_EQ(MimeApps(), "[Default Applications]\n"
                          "application/x-bittorrent=orvo-telm.desktop;\n"
                          "x-scheme-handler/magnet=orvo-telm-magnet.desktop;\n");
    EXPECT_FALSE(IsDefaultTorrentApp(programPath, kProgId)) << "the desktop launches another program";
    ::unsetenv("XDG_CURRENT_DESKTOP");
}

TEST_F(ShellIntegrationTest, TheProgramsIconGoesIntoTheUsersIconTheme)
{
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) +
                      std::string("\0\0\0\x80\0\0\0\x80", 8) + "rest";
    ASSERT_EQ(InstallProgramIcon(png), 0);
    EXPECT_EQ(Read(dataHome + "/icons/hicolor/128x128/apps/orvo-telm.png"), png);
    // Not a square PNG: nothing is installed.
    std::string wide = png;
    wide[19] = '\x40';
    EXPECT_EQ(InstallProgramIcon(wide), -1);
    EXPECT_EQ(InstallProgramIcon("not a picture at all, no"), -1);
}
