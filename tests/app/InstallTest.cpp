// The per-user install made by scripts/install from this build, into a home
// folder of the test's own, used the way a desktop uses it: its launcher
// started by GIO, files and links opened by xdg-open, then installed again
// and removed by scripts/uninstall.
#include "platform/ShellIntegration.h"
#include "runtime/Text.h"
#include "tests/support/ProgramSandbox.h"

#include <gtest/gtest.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every file under a folder with its bytes, by path relative to it.
std::map<std::string, std::string> Snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = ReadText(entry.path());
    return files;
}

// The width a PNG file's header gives; 0 when it is no PNG.
uint32_t PngWidth(const fs::path& path)
{
    const std::string bytes = ReadText(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return 0;
    uint32_t width = 0;
    for (int i = 16; i < 20; ++i) width = (width << 8) | static_cast<unsigned char>(bytes[i]);
    return width;
}

// Whether a process runs the program at this path.
bool ProgramRuns(const fs::path& program)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && (exe == program || exe.string() == program.string() + " (deleted)")) return true;
    }
    return false;
}

// Every path under a folder, relative to it, whose name or (for a file)
// text holds "orvo" in any letter case: what is left of the program.
std::vector<std::string> LeftOfTheProgram(const fs::path& folder)
{
    auto holdsOrvo = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text.find("orvo") != std::string::npos;
    };
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (holdsOrvo(name) || (entry.is_regular_file() && holdsOrvo(ReadText(entry.path())))) left.push_back(name);
    }
    return left;
}

// The words of a text, split at white space.
std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "orvo-install-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        home = root / "home";
        folder = home / ".local/share/orvo-telm";
        exe = folder / "orvotelm";
        for (const char* sub : {"home", "tmp", "downloads"}) fs::create_directories(root / sub);
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        // The freedesktop folders at their defaults under the home folder,
        // as most users have them.
        // No desktop detected: xdg-open then reads the entries itself.
        environment = WithoutDesktopSession(ProgramSandbox::InheritedEnvironment());
        environment.push_back("HOME=" + home.string());
        environment.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
        environment.push_back("TMPDIR=" + (root / "tmp").string());
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    }

    void TearDown() override
    {
        // A program left running by a failed test is asked to quit.
        if (ProgramRuns(exe)) RunCommand({exe.string(), "/u"}, environment, 60s);
        WaitUntil([&] { return !ProgramRuns(exe); }, 60s);
        display.Stop();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    CommandRun Script(const std::string& name, std::vector<std::string> arguments = {})
    {
        arguments.insert(arguments.begin(), std::string(ORVO_SOURCE_DIR) + "/scripts/" + name);
        return RunCommand(arguments, environment, 120s);
    }

    CommandRun InstallFromBuild(std::vector<std::string> more = {})
    {
        std::vector<std::string> arguments = {"--from-build", ORVO_BUILD_DIR};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return Script("install", arguments);
    }

    // The program's environment on the private display.
    void UseDisplay()
    {
        std::string why;
        ASSERT_TRUE(display.Start(1280, 1024, why)) << why;
        // Every web request of the page goes to a closed port.
        AddQuietProgramEnvironment(environment, display.Name(), "http://127.0.0.1:9");
    }

    // A small torrent with a tracker, as torrent files come (xdg-open asks
    // `file`, which knows them by their leading "announce"); its info-hash.
    std::string MakeTorrent(const fs::path& torrentFile, const std::string& contentName)
    {
        fs::path content = root / "content" / contentName;
        WriteText(content, std::string(40000, 'x'));
        libtorrent::file_storage files;
        libtorrent::add_files(files, content.string());
        libtorrent::create_torrent torrent(files, 16384);
        torrent.add_tracker("http://127.0.0.1:9/announce");
        libtorrent::set_piece_hashes(torrent, content.parent_path().string());
        std::vector<char> bytes;
        libtorrent::bencode(std::back_inserter(bytes), torrent.generate());
        WriteText(torrentFile, std::string(bytes.begin(), bytes.end()));
        libtorrent::torrent_info info(bytes.data(), static_cast<int>(bytes.size()));
        return libtorrent::aux::to_hex(info.info_hashes().v1);
    }

    // Runs the settings' "default torrent program" and "start at log-on"
    // switches of the program at this path, in the test's home.
    void SwitchOnDesktopIntegration(const fs::path& program)
    {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", home.c_str(), 1);
        const std::wstring programPath = Utf8ToString(program.string());
        EXPECT_EQ(RegisterTorrentFileType(programPath, L"Orvo Telm"), 0);
        EXPECT_EQ(RegisterMagnetProtocol(programPath), 0);
        EXPECT_EQ(AddRunAtLogon(programPath, L"Orvo Telm", L"/autorun"), 0);
        for (auto& [name, value] : saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    // A copy of the project's scripts beside a build whose program file
    // holds `program` (the desktop files are this build's), and stand-ins,
    // first on the search path, for the tools the scripts call (name ->
    // script text; "@LOG@" in it names a log file of the test's).
    struct SourceTree {
        fs::path root, log;
        std::vector<std::string> environment;
    };
    SourceTree MakeSourceTree(const std::string& program, const std::map<std::string, std::string>& tools)
    {
        SourceTree tree;
        tree.root = root / "source";
        tree.log = root / "calls.log";
        fs::create_directories(tree.root / "build/app");
        fs::copy(fs::path(ORVO_SOURCE_DIR) / "scripts", tree.root / "scripts", fs::copy_options::recursive);
        // The page's npm packages, when npm is one of the stand-ins.
        fs::create_directories(tree.root / "page");
        if (tools.count("npm"))
            for (const char* name : {"package.json", "package-lock.json"})
                fs::copy(fs::path(ORVO_SOURCE_DIR) / "page" / name, tree.root / "page" / name);
        fs::create_directory_symlink(fs::path(ORVO_BUILD_DIR) / "desktop", tree.root / "build/desktop");
        WriteText(tree.root / "build/CMakeCache.txt", "");
        WriteText(tree.root / "build/app/orvotelm", program);
        fs::permissions(tree.root / "build/app/orvotelm", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        const fs::path bin = root / "tools";
        for (const auto& [name, text] : tools) {
            std::string script = text;
            for (size_t at; (at = script.find("@LOG@")) != std::string::npos;) script.replace(at, 5, tree.log.string());
            WriteText(bin / name, script);
            fs::permissions(bin / name, fs::perms::owner_all);
        }
        tree.environment = environment;
        for (std::string& entry : tree.environment)
            if (entry.rfind("PATH=", 0) == 0) entry = "PATH=" + bin.string() + ":" + entry.substr(5);
        return tree;
    }

    // A program that writes down how it was started, one line a start.
    std::string RecordingProgram() const
    {
        return "#!/bin/sh\n"
               "[ \"$1\" = --version ] && { echo 'Orvo Telm 0.1 (commit test)'; exit 0; }\n"
               "{ printf '%s|' \"$0\" \"$@\"; echo; } >>'" + (root / "starts.log").string() + "'\n";
    }
    std::string Starts() const { return ReadText(root / "starts.log"); }

    fs::path Applications() const { return home / ".local/share/applications"; }
    fs::path Launcher() const { return Applications() / (std::string(kApplicationId) + ".desktop"); }
    fs::path Metainfo() const { return home / ".local/share/metainfo" / (std::string(kApplicationId) + ".metainfo.xml"); }
    fs::path Icons() const { return home / ".local/share/icons/hicolor"; }
    fs::path Autostart() const { return home / ".config/autostart/orvo-telm.desktop"; }
    fs::path MimeApps() const { return home / ".config/mimeapps.list"; }

    PrivateDisplay display;
    fs::path root, home, folder, exe;
    std::vector<std::string> environment;
};

const int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

}  // namespace

TEST_F(Install, InstalledItStartsFromItsLauncherTakesFilesAndLinksAndReinstallAndUninstallKeepTheData)
{
    CommandRun installed = InstallFromBuild();
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    EXPECT_NE(installed.out.find("is installed in " + folder.string()), std::string::npos) << installed.out;

    // Every program of the build's app folder beside the executable.
    for (const auto& entry : fs::directory_iterator(fs::path(ORVO_BUILD_DIR) / "app")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("orvotelm", 0) != 0 || !entry.is_regular_file()) continue;
        EXPECT_EQ(ReadText(folder / name), ReadText(entry.path())) << name << " is not installed";
        EXPECT_EQ(::access((folder / name).c_str(), X_OK), 0) << name;
    }
    EXPECT_EQ(fs::read_symlink(home / ".local/bin/orvotelm"), exe);
    for (int size : kIconSizes) {
        const fs::path icon = Icons() / (std::to_string(size) + "x" + std::to_string(size)) / "apps/orvo-telm.png";
        EXPECT_EQ(PngWidth(icon), static_cast<uint32_t>(size)) << icon;
    }
    EXPECT_TRUE(fs::exists(Icons() / "scalable/apps/orvo-telm.svg"));
    ASSERT_TRUE(fs::exists(Metainfo()));

    // The launcher is one the menus take: it names this program, the
    // window's class and the icon.
    const std::string launcher = ReadText(Launcher());
    EXPECT_NE(launcher.find("\nExec=" + exe.string() + "\n"), std::string::npos) << launcher;
    EXPECT_NE(launcher.find(std::string("\nStartupWMClass=") + kWindowClass + "\n"), std::string::npos) << launcher;
    EXPECT_NE(launcher.find("\nIcon=orvo-telm\n"), std::string::npos) << launcher;
    CommandRun valid = RunCommand({"desktop-file-validate", Launcher().string()}, environment);
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    // The metadata as software centres read it, with the launcher and the icons beside it.
    CommandRun tree = RunCommand({"appstreamcli", "validate-tree", "--no-net", (home / ".local").string()}, environment);
    EXPECT_EQ(tree.exitCode, 0) << tree.out << tree.err;

    // Quiet settings, and a log the program writes into when it has to.
    UseDisplay();
    ASSERT_FALSE(HasFailure());
    Json::Value settings = QuietSettings((root / "downloads").string(), true);
    settings["lastCheckForUpdate"] = std::to_string(::time(nullptr));
    settings["updateInterval"] = "100000";
    WriteText(folder / "settings.json", "\xEF\xBB\xBF" + Json::FastWriter().write(settings));
    WriteText(folder / "OrvoTelm.log", "a line of an earlier run\n");

    // Started from the menu: the window comes up, with the class its
    // launcher names.
    CommandRun launched = RunCommand({"gio", "launch", Launcher().string()}, environment, 30s);
    ASSERT_EQ(launched.exitCode, 0) << launched.err;
    ASSERT_TRUE(WaitUntil([&] { return FindTopLevelWindow(display.Name(), "Orvo Telm").viewable; }, 60s))
        << "the launcher did not bring up the window";
    std::vector<std::string> tools = ProgramSandbox::InheritedEnvironment();
    tools.push_back("DISPLAY=" + display.Name());
    const std::string ids = RunTool({"xdotool", "search", "--onlyvisible", "--name", "^Orvo Telm$"}, tools).value_or("");
    ASSERT_FALSE(ids.empty());
    const std::string windowClass =
        RunTool({"xprop", "-id", ids.substr(0, ids.find('\n')), "WM_CLASS"}, tools).value_or("");
    EXPECT_NE(windowClass.find(std::string("\"") + kApplicationId + "\", \"" + kWindowClass + "\""), std::string::npos)
        << windowClass;
    const fs::path trayImage = root / "runtime/orvo-telm.png";
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(trayImage); }, 30s)) << "the tray icon has no image";

    // Made the default torrent program in its settings, it takes what
    // xdg-open hands it.
    SwitchOnDesktopIntegration(exe);
    for (const char* entry : {"orvo-telm.desktop", "orvo-telm-magnet.desktop"}) {
        CommandRun handler = RunCommand({"desktop-file-validate", (Applications() / entry).string()}, environment);
        EXPECT_EQ(handler.exitCode, 0) << entry << ": " << handler.out << handler.err;
    }
    WriteText(MimeApps(), ReadText(MimeApps()) + "text/x-other=other.desktop;\n");
    const fs::path torrentFile = root / "opened.torrent";
    const std::string hash = MakeTorrent(torrentFile, "opened.bin");
    const std::string magnet = "magnet:?xt=urn:btih:3333333333333333333333333333333333333333&dn=opened";
    for (const std::string& target : {torrentFile.string(), magnet}) {
        CommandRun opened = RunCommand({"xdg-open", target}, environment, 30s);
        EXPECT_EQ(opened.exitCode, 0) << target << ": " << opened.err;
    }
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(folder / ".resume" / ("opened.bin." + hash + ".torrent")); }, 30s))
        << "the torrent file did not reach the running program";
    EXPECT_TRUE(WaitUntil([&] { return ReadText(folder / "torrents.json").find(magnet) != std::string::npos; }, 30s))
        << "the magnet link did not reach the running program";

    // Updated while it runs: the start says that the copy running is the
    // older one and how to quit it, and brings up its window.
    {
        const SourceTree tree = MakeSourceTree(ReadText(fs::path(ORVO_BUILD_DIR) / "app/orvotelm") + "newer",
                                               {{"dpkg-query", "#!/bin/sh\necho 'install ok installed'\n"},
                                                {"cmake", "#!/bin/sh\nexit 0\n"}});
        CommandRun updated = RunCommand({(tree.root / "scripts/start").string()}, tree.environment, 120s);
        EXPECT_EQ(updated.exitCode, 0) << updated.out << updated.err;
        EXPECT_NE(updated.out.find("An older copy of Orvo Telm still runs. To use the one just installed, quit it"),
                  std::string::npos)
            << updated.out;
        EXPECT_TRUE(ProgramRuns(exe));
    }

    EXPECT_EQ(RunCommand({exe.string(), "/u"}, environment, 30s).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return !ProgramRuns(exe); }, 60s)) << "the program did not quit";
    EXPECT_FALSE(fs::exists(trayImage)) << "the tray icon's image is left after the program quit";
    const auto data = Snapshot(folder);
    for (const char* name : {"settings.json", "torrents.json", ".resume/.session_state", "OrvoTelm.log"})
        EXPECT_EQ(data.count(name), 1u) << name << " is missing after the program ran";

    // Installed again over an older program: the program is replaced, the
    // data stay as they were.
    WriteText(exe, "#!/bin/sh\necho Orvo Telm 0.9\n");
    CommandRun again = InstallFromBuild();
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(ReadText(exe), ReadText(fs::path(ORVO_BUILD_DIR) / "app/orvotelm"));
    auto afterReinstall = Snapshot(folder);
    for (const auto& [name, bytes] : data) {
        if (name.rfind("orvotelm", 0) == 0) continue;
        EXPECT_EQ(afterReinstall[name], bytes) << name << " changed with the reinstall";
    }

    // Uninstalled: the program and everything the desktop shows of it go,
    // the user's data stay.
    CommandRun removed = Script("uninstall");
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    for (const fs::path& gone : {exe, Launcher(), Metainfo(), Applications() / "orvo-telm.desktop",
                                 Applications() / "orvo-telm-magnet.desktop", Autostart(), home / ".local/bin/orvotelm",
                                 Icons() / "scalable/apps/orvo-telm.svg", Icons() / "48x48/apps/orvo-telm.png"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone << " is left";
    const std::string list = ReadText(MimeApps());
    EXPECT_EQ(list.find("orvo-telm"), std::string::npos) << list;
    EXPECT_NE(list.find("text/x-other=other.desktop;"), std::string::npos) << "another program's default went: " << list;
    auto afterUninstall = Snapshot(folder);
    for (const auto& [name, bytes] : data) {
        if (name.rfind("orvotelm", 0) == 0) continue;
        EXPECT_EQ(afterUninstall[name], bytes) << name << " changed with the uninstall";
    }

    // No copy to remove the second time, which it says; --purge takes the
    // data, and then nothing of the program's is left in the home.
    CommandRun twice = Script("uninstall");
    EXPECT_NE(twice.exitCode, 0) << twice.out;
    EXPECT_NE(twice.err.find("No copy of Orvo Telm is installed in " + folder.string()), std::string::npos) << twice.err;
    EXPECT_EQ(Snapshot(folder), afterUninstall) << "the second uninstall changed the data";
    WriteText(home / ".config/orvotelm/dialogs.ini", "[answers]\n");
    for (const char* made : {".local/share/com.orvotelm.OrvoTelm", ".cache/com.orvotelm.OrvoTelm"})
        EXPECT_TRUE(fs::is_directory(home / made)) << "the web view made no " << made << ": is the test still right?";
    CommandRun purged = Script("uninstall", {"--purge"});
    EXPECT_EQ(purged.exitCode, 0) << purged.err;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(home / ".config/orvotelm"));
    EXPECT_EQ(LeftOfTheProgram(home), std::vector<std::string>());
    EXPECT_NE(Script("uninstall", {"--purge"}).exitCode, 0);
}

TEST_F(Install, DataOfAnEarlierRunMoveIntoTheProgramFolderOnceAndNeverOverAnyData)
{
    const fs::path earlier = root / "build-app";
    auto leaveEarlierData = [&] {
        WriteText(earlier / "settings.json", "{\"downloadSpeed\":7}");
        WriteText(earlier / "torrents.json", "[{\"key\":\"earlier\"}]");
        WriteText(earlier / ".resume" / "earlier.resume", "d1:ai1ee");
    };
    leaveEarlierData();
    // That run was made the default torrent program and started at log-on:
    // the entries follow the program to its new place.
    SwitchOnDesktopIntegration(earlier / "orvotelm");
    CommandRun first = InstallFromBuild({"--take-data-from", earlier.string()});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(ReadText(folder / "settings.json"), "{\"downloadSpeed\":7}");
    EXPECT_EQ(ReadText(folder / "torrents.json"), "[{\"key\":\"earlier\"}]");
    EXPECT_EQ(ReadText(folder / ".resume" / "earlier.resume"), "d1:ai1ee");
    EXPECT_FALSE(fs::exists(earlier / "settings.json")) << "the data were copied, not moved";
    EXPECT_FALSE(fs::exists(earlier / ".resume"));
    for (const auto& [entry, command] : std::vector<std::pair<fs::path, std::string>>{
             {Applications() / "orvo-telm.desktop", exe.string() + " /add %u"},
             {Applications() / "orvo-telm-magnet.desktop", exe.string() + " /add %u"},
             {Autostart(), "\"" + exe.string() + "\" /autorun"}}) {
        const std::string text = ReadText(entry);
        EXPECT_NE(text.find("\nExec=" + command + "\n"), std::string::npos) << entry << ":\n" << text;
    }

    // Data there again (a run from the build tree), but the program folder
    // has its own now: neither side changes.
    WriteText(folder / "torrents.json", "[{\"key\":\"installed\"}]");
    leaveEarlierData();
    const auto installed = Snapshot(folder);
    const auto left = Snapshot(earlier);
    CommandRun second = InstallFromBuild({"--take-data-from", earlier.string()});
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_EQ(Snapshot(folder), installed);
    EXPECT_EQ(Snapshot(earlier), left);
    EXPECT_NE(second.out.find("Left the data in " + earlier.string()), std::string::npos) << second.out;
}

TEST_F(Install, AProgramFolderOfItsOwnIsWhereStartAndUninstallActAndItsEntriesLoadInGlib)
{
    const SourceTree tree = MakeSourceTree(RecordingProgram(), {{"dpkg-query", "#!/bin/sh\necho 'install ok installed'\n"},
                                                                {"cmake", "#!/bin/sh\nexit 0\n"}});
    // A blank and characters the Exec rules reserve in the path.
    const fs::path own = home / "My Apps (2)/orvo";
    const fs::path ownExe = own / "orvotelm";
    CommandRun installed = RunCommand({(tree.root / "scripts/install").string(), "--program-folder", own.string()},
                                      tree.environment, 120s);
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

    // TryExec is the path as it is; Exec quotes it.
    const std::string launcher = ReadText(Launcher());
    EXPECT_NE(launcher.find("\nTryExec=" + ownExe.string() + "\n"), std::string::npos) << launcher;
    EXPECT_NE(launcher.find("\nExec=\"" + ownExe.string() + "\"\n"), std::string::npos) << launcher;

    // GLib loads and starts every entry: the menu's without a file, the
    // handlers with a torrent file and a magnet link.
    const fs::path torrentFile = root / "a file.torrent";
    WriteText(torrentFile, "d8:announce0:e");
    const std::string magnet = "magnet:?xt=urn:btih:4444444444444444444444444444444444444444";
    const std::vector<std::pair<fs::path, std::string>> launches = {
        {Launcher(), ""}, {Applications() / "orvo-telm.desktop", torrentFile.string()},
        {Applications() / "orvo-telm-magnet.desktop", magnet}};
    std::string expected;
    for (const auto& [entry, target] : launches) {
        std::vector<std::string> arguments = {"gio", "launch", entry.string()};
        if (!target.empty()) arguments.push_back(target);
        CommandRun launched = RunCommand(arguments, environment, 30s);
        EXPECT_EQ(launched.exitCode, 0) << entry << ": " << launched.err;
        expected += ownExe.string() + "|" + (target.empty() ? "" : "/add|" + target + "|") + "\n";
        EXPECT_TRUE(WaitUntil([&] { return Starts() == expected; }, 20s)) << entry << " started:\n" << Starts();
    }

    // Offered for both types, the default of neither: the settings make it that.
    for (const auto& [type, id] : std::vector<std::pair<std::string, std::string>>{
             {"application/x-bittorrent", "orvo-telm.desktop"}, {"x-scheme-handler/magnet", "orvo-telm-magnet.desktop"}}) {
        const std::string listed = RunTool({"gio", "mime", type}, environment).value_or("");
        EXPECT_NE(listed.find("Registered applications:\n\t" + id), std::string::npos) << type << ":\n" << listed;
    }
    EXPECT_FALSE(fs::exists(MimeApps())) << ReadText(MimeApps());
    // The settings' switch writes the very entries the install wrote, and
    // takes only the defaults away again.
    const auto entries = Snapshot(Applications());
    SwitchOnDesktopIntegration(ownExe);
    EXPECT_NE(ReadText(MimeApps()).find("application/x-bittorrent=orvo-telm.desktop;"), std::string::npos);
    {
        const char* saved = std::getenv("HOME");
        const std::string savedHome = saved ? saved : "";
        ::setenv("HOME", home.c_str(), 1);
        UnregisterTorrentFileType(L"Orvo Telm");
        UnregisterMagnetProtocol(L"orvotelm");
        ::setenv("HOME", savedHome.c_str(), 1);
    }
    EXPECT_EQ(ReadText(MimeApps()).find("orvo"), std::string::npos) << ReadText(MimeApps());
    EXPECT_EQ(Snapshot(Applications()), entries);

    // The start, as the README's update: into the same folder, and that copy
    // runs. Also for an install made before the folder was remembered,
    // which the menu entry names.
    fs::remove(home / ".config/orvotelm/program-folder");
    CommandRun started = RunCommand({(tree.root / "scripts/start").string(), "--help"}, tree.environment, 120s);
    ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("Installing into " + own.string() + ", the folder of the last install"), std::string::npos)
        << started.out;
    expected += ownExe.string() + "|--help|\n";
    EXPECT_EQ(Starts(), expected);
    EXPECT_FALSE(fs::exists(folder)) << "a second copy went into the default folder";
    EXPECT_EQ(fs::read_symlink(home / ".local/bin/orvotelm"), ownExe);

    // Uninstalled from that folder; the data stay there, and so does the
    // folder for the next uninstall and start.
    WriteText(own / "settings.json", "{}");
    CommandRun removed = Script("uninstall");
    ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
    EXPECT_NE(removed.out.find("Removing Orvo Telm from " + own.string()), std::string::npos) << removed.out;
    for (const fs::path& gone : {ownExe, Launcher(), Applications() / "orvo-telm.desktop", home / ".local/bin/orvotelm"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone << " is left";
    CommandRun again = Script("uninstall");
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.err.find("No copy of Orvo Telm is installed in " + own.string()), std::string::npos)
        << again.out << again.err;
    CommandRun restarted = RunCommand({(tree.root / "scripts/start").string()}, tree.environment, 120s);
    ASSERT_EQ(restarted.exitCode, 0) << restarted.out << restarted.err;
    EXPECT_EQ(Starts(), expected + ownExe.string() + "|\n");
    EXPECT_EQ(ReadText(own / "settings.json"), "{}");
    EXPECT_FALSE(fs::exists(folder)) << "a second copy went into the default folder";
}

TEST_F(Install, TheStartInstallsWhatBuildingAndRunningNeedAndTheTestsTheirToolingToo)
{
    // Nothing is installed; apt-get and npm write down what they were asked;
    // the build stops the scripts right after.
    const SourceTree tree =
        MakeSourceTree(RecordingProgram(), {{"dpkg-query", "#!/bin/sh\nexit 1\n"},
                                            {"apt-get", "#!/bin/sh\necho \"apt-get $*\" >>'@LOG@'\n"},
                                            {"sudo", "#!/bin/sh\nexec \"$@\"\n"},
                                            {"npm", "#!/bin/sh\necho \"npm $*\" >>'@LOG@'\n"},
                                            {"cmake", "#!/bin/sh\nexit 1\n"}});
    auto listed = [&](std::vector<std::string> options) {
        options.insert(options.begin(), (tree.root / "scripts/install-deps.sh").string());
        options.push_back("--list");
        const std::vector<std::string> words = Words(RunTool(options, tree.environment).value_or(""));
        return std::set<std::string>(words.begin(), words.end());
    };
    const std::set<std::string> build = listed({});
    const std::set<std::string> all = listed({"--tests"});
    std::set<std::string> testsOnly;
    std::set_difference(all.begin(), all.end(), build.begin(), build.end(), std::inserter(testsOnly, testsOnly.end()));
    ASSERT_TRUE(std::includes(all.begin(), all.end(), build.begin(), build.end()));
    for (const char* tool : {"googletest", "chromium", "xvfb", "aria2", "clang"})
        EXPECT_EQ(testsOnly.count(tool), 1u) << tool << " is not among the test tooling";
    for (const char* need : {"libtorrent-rasterbar-dev", "libwebkit2gtk-4.1-dev", "cmake", "desktop-file-utils"})
        EXPECT_EQ(build.count(need), 1u) << need << " is not among what the build needs";

    // What each script asked apt-get to install, and npm.
    auto asked = [&](const std::string& script) {
        fs::remove(tree.log);
        CommandRun run = RunCommand({(tree.root / "scripts" / script).string()}, tree.environment, 120s);
        EXPECT_NE(run.exitCode, 0) << script << " went past the build that fails";
        std::set<std::string> packages;
        std::string npm;
        std::istringstream log(ReadText(tree.log));
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("apt-get install ", 0) == 0)
                for (const std::string& word : Words(line.substr(16)))
                    if (word[0] != '-' && word != "nodejs" && word != "npm") packages.insert(word);
            if (line.rfind("npm ", 0) == 0) npm = line;
        }
        return std::make_pair(packages, npm);
    };
    const auto [startPackages, startNpm] = asked("start");
    EXPECT_EQ(startPackages, build);
    EXPECT_NE(startNpm.find("npm ci"), std::string::npos) << startNpm;
    EXPECT_NE(startNpm.find("--omit=dev"), std::string::npos) << startNpm;
    const auto [testPackages, testNpm] = asked("test");
    EXPECT_EQ(testPackages, all);
    EXPECT_NE(testNpm.find("npm ci"), std::string::npos) << testNpm;
    EXPECT_EQ(testNpm.find("--omit"), std::string::npos) << testNpm;
}

TEST_F(Install, VersionNamesTheCommitOfTheBuild)
{
    // The build's own program: a commit of this source tree, when it is a
    // git checkout.
    const std::string version =
        RunTool({std::string(ORVO_BUILD_DIR) + "/app/orvotelm", "--version"}, environment).value_or("");
    std::smatch commit;
    ASSERT_TRUE(std::regex_search(version, commit, std::regex("\\(commit ([0-9a-f]{12}|unknown)")));
    if (RunTool({"git", "-C", ORVO_SOURCE_DIR, "rev-parse", "HEAD"}, environment) && commit[1] != "unknown") {
        EXPECT_TRUE(RunTool({"git", "-C", ORVO_SOURCE_DIR, "cat-file", "-e", commit[1].str() + "^{commit}"}, environment))
            << version;
    }

    // The lookup itself: a checkout's commit, its local changes, and a tree
    // without git history.
    const fs::path checkout = root / "checkout";
    WriteText(checkout / "file.txt", "one\n");
    const std::vector<std::string> git = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", checkout.string()};
    auto runGit = [&](std::vector<std::string> more) {
        std::vector<std::string> arguments = git;
        arguments.insert(arguments.end(), more.begin(), more.end());
        return RunTool(arguments, environment);
    };
    ASSERT_TRUE(runGit({"init", "-q"}));
    ASSERT_TRUE(runGit({"add", "file.txt"}));
    ASSERT_TRUE(runGit({"commit", "-q", "-m", "one"}));
    const std::string head = runGit({"rev-parse", "--short=12", "HEAD"}).value_or("?");
    auto lookedUp = [&](const fs::path& source) {
        const fs::path output = root / "BuildCommit.cpp";
        RunTool({"cmake", "-DSOURCE=" + source.string(), "-DOUTPUT=" + output.string(), "-P",
                 std::string(ORVO_SOURCE_DIR) + "/app/BuildCommit.cmake"},
                environment);
        const std::string text = ReadText(output);
        const size_t open = text.find("[] = \"");
        return open == std::string::npos ? text : text.substr(open + 6, text.find('"', open + 6) - open - 6);
    };
    EXPECT_EQ(lookedUp(checkout), head.substr(0, 12));
    WriteText(checkout / "file.txt", "two\n");
    EXPECT_EQ(lookedUp(checkout), head.substr(0, 12) + ", with local changes");
    // A folder without history of its own, also one inside a checkout (an
    // unpacked copy kept in a folder that is under git).
    fs::create_directories(root / "no-history");
    EXPECT_EQ(lookedUp(root / "no-history"), "unknown");
    fs::create_directories(checkout / "unpacked");
    EXPECT_EQ(lookedUp(checkout / "unpacked"), "unknown");
}

TEST_F(Install, TorrentsAnEarlierRunListedAreStillListedAfterItsDataMoved)
{
    UseDisplay();
    ASSERT_FALSE(HasFailure());
    // A run from the build tree keeps its data beside its executable: a
    // torrent file handed to it is listed with its copy in that folder.
    const fs::path earlier = root / "build-app";
    fs::create_directories(earlier);
    fs::copy_file(fs::path(ORVO_BUILD_DIR) / "app" / "orvotelm", earlier / "orvotelm");
    Json::Value settings = QuietSettings((root / "downloads").string(), false);
    settings["lastCheckForUpdate"] = std::to_string(::time(nullptr));
    settings["updateInterval"] = "100000";
    WriteText(earlier / "settings.json", "\xEF\xBB\xBF" + Json::FastWriter().write(settings));
    const fs::path torrentFile = root / "moved.torrent";
    const std::string hash = MakeTorrent(torrentFile, "moved.bin");
    const std::string copyName = "moved.bin." + hash + ".torrent";
    const fs::path earlierProgram = earlier / "orvotelm";
    CommandRun background = RunCommand(
        {"sh", "-c", "\"$0\" /add \"$1\" >/dev/null 2>&1 &", earlierProgram.string(), torrentFile.string()},
        environment);
    ASSERT_EQ(background.exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] {
        return ReadText(earlier / "torrents.json").find((earlier / ".resume" / copyName).string()) != std::string::npos;
    }, 60s)) << ReadText(earlier / "torrents.json");
    EXPECT_EQ(RunCommand({earlierProgram.string(), "/u"}, environment, 30s).exitCode, 0);
    ASSERT_TRUE(WaitUntil([&] { return !ProgramRuns(earlierProgram); }, 60s)) << "the earlier run did not quit";

    CommandRun installed = InstallFromBuild({"--take-data-from", earlier.string()});
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
    EXPECT_FALSE(fs::exists(earlier / ".resume"));

    // The installed program finds the torrent in its own store and keeps it.
    CommandRun started = RunCommand({"sh", "-c", "\"$0\" >/dev/null 2>&1 &", exe.string()}, environment);
    ASSERT_EQ(started.exitCode, 0);
    const std::string moved = (folder / ".resume" / copyName).string();
    EXPECT_TRUE(WaitUntil([&] { return ReadText(folder / "torrents.json").find(moved) != std::string::npos; }, 60s))
        << ReadText(folder / "torrents.json");
    // Several passes later it is still listed, from its new place.
    std::this_thread::sleep_for(8s);
    const std::string list = ReadText(folder / "torrents.json");
    EXPECT_NE(list.find(moved), std::string::npos) << list;
    EXPECT_EQ(list.find((earlier / ".resume").string()), std::string::npos) << list;
    EXPECT_EQ(RunCommand({exe.string(), "/u"}, environment, 30s).exitCode, 0);
    EXPECT_TRUE(WaitUntil([&] { return !ProgramRuns(exe); }, 60s));
}
