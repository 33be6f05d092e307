// The real program run from outside by a test: a private X server, a sandbox
// folder with a copy of the executable, its home, configuration and runtime
// folders, and an environment that keeps it on loopback and away from the
// user's desktop session.
#pragma once

#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Settings that keep the program quiet in a test: downloads into
// `downloadFolder`, no speed limits, no VPN rule, the tray icon as asked. The
// caller adds how the update check stays off.
inline Json::Value QuietSettings(const std::string& downloadFolder, bool systemTray)
{
    Json::Value settings(Json::objectValue);
    settings["downloadFolder"] = downloadFolder;
    settings["downloadSpeed"] = 0;
    settings["uploadSpeed"] = 0;
    settings["enableSystemTray"] = systemTray ? 1 : 0;
    settings["enableVPNTraffic"] = 0;
    return settings;
}

// Polls `done` every `step` until it holds or `limit` has passed.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(50));

// The exit code (128 + signal when killed), or -1 when the process did not
// end within `limit`.
int WaitExit(pid_t pid, std::chrono::milliseconds limit);

// Whether the program still runs, or how it ended.
std::string DescribeEnd(pid_t pid);

// How a command ended and what it wrote.
struct CommandRun {
    // The exit code; 128 + signal when killed, -1 when it did not end in
    // time (it is killed then), -2 when it could not be started.
    int exitCode = -2;
    std::string out;
    std::string err;
};

// Runs a command to its end within `limit`, its standard input empty.
CommandRun RunCommand(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs a tool to its end within `limit`; its standard output, or nothing
// when it could not run, did not end in time or failed.
std::optional<std::string> RunTool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// An Xvfb of its own, so that windows of other tests running at the same
// time never meet the program's.
class PrivateDisplay {
public:
    PrivateDisplay() = default;
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    ~PrivateDisplay();

    // Starts the server with one screen of this size; false, with the
    // reason in `why`, when it could not.
    bool Start(int width, int height, std::string& why);
    void Stop();
    // ":<number>", empty until started.
    const std::string& Name() const { return name; }

private:
    pid_t server = -1;
    std::string name;
};

// What X shows of a top-level window with a title.
struct TopLevelWindow {
    bool found = false;
    bool viewable = false;
};

// The top-level windows titled `title` (by _NET_WM_NAME) on `display`; the
// tray icon's embedded window, which carries the title as well, is left out.
TopLevelWindow FindTopLevelWindow(const std::string& display, const std::string& title);

// Presses the title-bar close button of those windows, as a window manager
// does: WM_DELETE_WINDOW to each. False when there was none.
bool PressCloseButton(const std::string& display, const std::string& title);

// The environment without what tells xdg-open which desktop runs, so that
// it reads the desktop entries itself as it does under i3, openbox or sway.
std::vector<std::string> WithoutDesktopSession(std::vector<std::string> environment);

// What keeps a started program on `display`, on loopback and quiet: the X11
// back-end, no accessibility bus, the engine on loopback only, and every
// web request sent to `proxy`.
void AddQuietProgramEnvironment(std::vector<std::string>& environment, const std::string& display,
                                const std::string& proxy);

class ProgramSandbox {
public:
    ProgramSandbox() = default;
    ProgramSandbox(const ProgramSandbox&) = delete;
    ProgramSandbox& operator=(const ProgramSandbox&) = delete;
    ~ProgramSandbox();

    // Makes a fresh folder under the temporary folder, named from `prefix`,
    // with home, configuration, data, cache, runtime, temporary and download
    // folders, and the program's folder holding a copy of `program` and an
    // empty log (the program logs only into a log file that is already there).
    void Create(const std::string& prefix, const std::filesystem::path& program);

    // Settings that keep the program quiet in a test: downloads into the
    // sandbox, no speed limits, no update check, the tray icon as asked.
    void WriteSettings(bool systemTray) const;

    // The test's own environment without anything that could lead a child
    // to the user's home, session, display or proxy.
    static std::vector<std::string> InheritedEnvironment();

    // The program's environment on `display`: the inherited one, the sandbox
    // folders, a D-Bus address where no bus listens, the engine kept on
    // loopback, and every web request of the page sent to `proxy`.
    std::vector<std::string> ProgramEnvironment(const std::string& display, const std::string& proxy) const;

    // Starts the copied program; -1 when it could not be started. An empty
    // `workingFolder` leaves the test's own.
    pid_t Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                const std::filesystem::path& workingFolder = {});
    // Starts it and waits for its end: the exit code, -1 when it did not end
    // within `limit`, -2 when it could not be started.
    int Run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            std::chrono::milliseconds limit, const std::filesystem::path& workingFolder = {});

    // Kills whatever it started that still runs.
    void EndPrograms();
    // Ends the programs and deletes the sandbox.
    void Remove();

    const std::filesystem::path& Root() const { return root; }
    // The program's folder, where its settings, lists and resume data live.
    const std::filesystem::path& Folder() const { return folder; }
    const std::filesystem::path& Downloads() const { return downloads; }
    const std::filesystem::path& Runtime() const { return runtime; }

private:
    std::filesystem::path root;
    std::filesystem::path folder;
    std::filesystem::path downloads;
    std::filesystem::path runtime;
    std::vector<pid_t> started;
};
