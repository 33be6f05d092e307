/*
 * Helps tests run the program as a separate process. It supplies polling waits, command runs that
 * capture output, an Xvfb display, and lookup and closing of top-level X windows by title.
 * ProgramSandbox::Create makes a temporary root with its own home, XDG folders and a copy of the
 * program. ProgramEnvironment points the program's paths into that root, Start and Run spawn the
 * copy and remember each pid, and Remove kills whatever still runs before deleting the root. Exit
 * results follow one rule throughout: the exit status, or 128 plus the signal number.
 */
#include "tests/support/ProgramSandbox.h"

#include <json/json.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `done` is checked before the first sleep and again after each one, before the deadline is looked
// at. A condition that turns true during the last sleep therefore still counts.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds step)
{
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Returns -1 when the limit passes, leaving the process running and unreaped. Exit 3 gives 3, and
// a kill by SIGKILL (9) gives 137.
int WaitExit(pid_t pid, std::chrono::milliseconds limit)
{
    int status = 0;
    bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, 50ms);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// This reaps the child, so it can report an end only once, and only if nothing else has reaped the
// child first. After that, waitpid fails and it answers "still runs".
std::string DescribeEnd(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return "the program still runs";
    if (WIFEXITED(status)) return "the program ended with " + std::to_string(WEXITSTATUS(status));
    return "the program was killed by signal " + std::to_string(WTERMSIG(status));
}

// Standard input is /dev/null, and standard output and error each go to their own pipe. If a pipe
// or the spawn fails, the CommandRun comes back with its fields at their defaults.
CommandRun RunCommand(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                      std::chrono::milliseconds limit)
{
    CommandRun run;
    int out[2], err[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The child gets them only as
    // descriptors 1 and 2 through dup2, which does not copy that flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Copies are made because posix_spawnp takes non-const char pointers, and they must outlive
    // the spawn call.
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = environment;
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    // Both streams are read as they come, so that neither fills its pipe;
    // once the command has ended, what is left is read without waiting, as
    // a program it started may hold the pipes open for long.
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.out, &run.err};
    // Reads up to 4096 bytes from each ready stream. A read of zero or less means end or error:
    // the stream is closed and marked -1 so that poll skips it. The lambda returns false when poll
    // times out or fails, or when both streams are closed.
    auto drain = [&](int waitMs) {
        if (::poll(streams, 2, waitMs) <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
                continue;
            }
            ::close(streams[i].fd);
            streams[i].fd = -1;
        }
        return streams[0].fd >= 0 || streams[1].fd >= 0;
    };
    // While the command runs, each pass polls for up to 20 ms. This keeps both pipes from filling
    // while waiting for the exit.
    const auto deadline = Clock::now() + limit;
    int status = 0;
    bool ended = false;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < deadline) drain(20);
    // A command past its limit is killed and reaped, so it never stays behind as a zombie.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // drain(0) never waits, so this stops as soon as nothing is readable right away, even if a
    // child of the command keeps a pipe open.
    while (drain(0)) {
    }
    for (pollfd& stream : streams)
        if (stream.fd >= 0) ::close(stream.fd);
    // -1 marks a time-out, kept apart from any real exit code or 128 plus a signal.
    if (!ended) run.exitCode = -1;
    else run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Any exit other than 0 gives nullopt, including a time-out (-1) or a kill (128 or more). Standard
// error is dropped.
std::optional<std::string> RunTool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                                   std::chrono::milliseconds limit)
{
    CommandRun run = RunCommand(arguments, environment, limit);
    if (run.exitCode != 0) return std::nullopt;
    return run.out;
}

// Entries are removed by prefix, and each prefix includes "=", so "DESKTOP_SESSION=gnome" goes
// while "DESKTOP_SESSIONS=x" stays.
std::vector<std::string> WithoutDesktopSession(std::vector<std::string> environment)
{
    std::erase_if(environment, [](const std::string& entry) {
        for (const char* session : {"DESKTOP_SESSION=", "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=",
                                    "MATE_DESKTOP_SESSION_ID=", "BROWSER="})
            if (entry.rfind(session, 0) == 0) return true;
        return false;
    });
    return environment;
}

PrivateDisplay::~PrivateDisplay()
{
    Stop();
}

// With -displayfd, Xvfb writes its display number to the pipe's write end. The child closes the
// read end, and the parent closes its own write end, so a server that exits without writing ends
// the read with EOF.
bool PrivateDisplay::Start(int width, int height, std::string& why)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        why = "no pipe for Xvfb";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // No reset when the last client leaves: a program connecting while the
    // server resets (a test's own short look at the screen just ended) is
    // refused, more so on a busy machine.
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                          "-nolisten", "tcp", "-noreset", nullptr};
    int spawned = ::posix_spawnp(&server, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        server = -1;
        ::close(fds[0]);
        why = "Xvfb is missing";
        return false;
    }
    // The server writes its display number once it accepts clients.
    std::string number;
    // Reads byte by byte until a newline, EOF or the deadline. For example, "99\n" gives the name
    // ":99".
    char c = 0;
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
        why = "Xvfb gave no display";
        return false;
    }
    name = ":" + number;
    return true;
}

void PrivateDisplay::Stop()
{
    // Stops the server with SIGTERM and reaps it; `server` is -1 whenever no server was started.
    if (server > 0) {
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
    }
    server = -1;
}

namespace {

// Length 1024 is counted in 32-bit units, so titles up to 4096 bytes are read whole. The title is
// empty when the property is missing or could not be read as UTF8_STRING.
std::string TitleOf(Display* display, Window window)
{
    Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success && data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// The tray icon's own window (an XEmbed client) carries the title as well.
bool IsEmbedded(Display* display, Window window)
{
    // Only the presence of _XEMBED_INFO matters: `type` stays None when the window does not have
    // it.
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, XInternAtom(display, "_XEMBED_INFO", False), 0, 2, False, AnyPropertyType,
                       &type, &format, &items, &after, &data);
    if (data) XFree(data);
    return type != None;
}

// Calls `visit` with each top-level window titled `title` that is not an
// embedded one; false when the display could not be opened.
// A window may go away between listing it and asking about it; Xlib's own
// handler would end the whole test process on that error.
int IgnoreXError(Display*, XErrorEvent*)
{
    // Returning 0 drops the error. ForEachTopLevel installs this handler for the whole process and
    // leaves it in place.
    return 0;
}

// Only direct children of the root window are examined. The function returns false only when the
// display cannot be opened, not when no window matches.
bool ForEachTopLevel(const std::string& displayName, const std::string& title,
                     const std::function<void(Display*, Window)>& visit)
{
    XSetErrorHandler(IgnoreXError);
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return false;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            if (TitleOf(display, children[i]) != title || IsEmbedded(display, children[i])) continue;
            visit(display, children[i]);
        }
        if (children) XFree(children);
    }
    // XSync makes requests sent by `visit`, such as XSendEvent, reach the server, and lets any
    // errors they cause come back to the ignoring handler before the connection closes.
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace

// `found` is true when any matching window exists. `viewable` is true when at least one of them is
// mapped with all its ancestors mapped.
TopLevelWindow FindTopLevelWindow(const std::string& display, const std::string& title)
{
    TopLevelWindow state;
    ForEachTopLevel(display, title, [&](Display* open, Window window) {
        XWindowAttributes attributes;
        state.found = true;
        if (XGetWindowAttributes(open, window, &attributes) && attributes.map_state == IsViewable) state.viewable = true;
    });
    return state;
}

// Sends WM_DELETE_WINDOW inside a WM_PROTOCOLS client message to each matching window. The result
// is true when at least one message went out, and says nothing about how the program reacted.
bool PressCloseButton(const std::string& display, const std::string& title)
{
    bool sent = false;
    ForEachTopLevel(display, title, [&](Display* open, Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(open, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(open, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(open, window, False, NoEventMask, &event);
        sent = true;
    });
    return sent;
}

ProgramSandbox::~ProgramSandbox()
{
    Remove();
}

// mkdtemp fills in the XXXXXX part of `pattern`, and Create throws when that fails. The runtime
// folder is limited to its owner, as an XDG_RUNTIME_DIR is expected to be. The program is copied
// as "orvotelm", the path Start runs, next to an empty log.
void ProgramSandbox::Create(const std::string& prefix, const fs::path& program)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no sandbox folder under " + pattern);
    root = pattern;
    folder = root / "Orvo Telm";
    downloads = root / "downloads";
    runtime = root / "runtime";
    for (const char* sub : {"home", "config", "data", "cache", "tmp", "downloads"}) fs::create_directories(root / sub);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(folder);
    fs::copy_file(program, folder / "orvotelm");
    std::ofstream(folder / "OrvoTelm.log").close();
}

void ProgramSandbox::WriteSettings(bool systemTray) const
{
    Json::Value settings = QuietSettings(downloads.string(), systemTray);
    // No update check during a test.
    settings["lastCheckForUpdate"] = std::to_string(::time(nullptr));
    // Binary mode writes the leading bytes and the JSON exactly as they are.
    settings["updateInterval"] = "100000";
    std::ofstream(folder / "settings.json", std::ios::binary) << "\xEF\xBB\xBF" << Json::FastWriter().write(settings);
}

// Variables are dropped by prefix, so "XDG_" removes every XDG variable and "ORVO_" removes all of
// the program's own switches. Only the values the test adds back reach the program.
std::vector<std::string> ProgramSandbox::InheritedEnvironment()
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        for (const char* drop : {"HOME=", "XDG_", "TMPDIR=", "DBUS_SESSION_BUS_ADDRESS=", "ORVO_", "DISPLAY=",
                                 "WAYLAND_DISPLAY=", "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY=",
                                 "all_proxy=", "ALL_PROXY=", "no_proxy=", "NO_PROXY="})
            if (entry.rfind(drop, 0) == 0) entry.clear();
        if (!entry.empty()) environment.push_back(entry);
    }
    return environment;
}

// The inherited variables come first, followed by the sandbox paths. The bus address names
// "no-bus" under the root, which Create never makes, so the program finds no session bus.
std::vector<std::string> ProgramSandbox::ProgramEnvironment(const std::string& display, const std::string& proxy) const
{
    std::vector<std::string> environment = InheritedEnvironment();
    environment.push_back("HOME=" + (root / "home").string());
    environment.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    environment.push_back("XDG_DATA_HOME=" + (root / "data").string());
    environment.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    environment.push_back("TMPDIR=" + (root / "tmp").string());
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    AddQuietProgramEnvironment(environment, display, proxy);
    return environment;
}

void AddQuietProgramEnvironment(std::vector<std::string>& environment, const std::string& display,
                                const std::string& proxy)
{
    // Every proxy variable names the same `proxy`, while loopback addresses are exempt through
    // no_proxy.
    environment.push_back("DISPLAY=" + display);
    environment.push_back("GDK_BACKEND=x11");
    environment.push_back("NO_AT_BRIDGE=1");
    // The graphics library's shader cache is of no use to a sandbox that goes away.
    environment.push_back("MESA_SHADER_CACHE_DISABLE=true");
    environment.push_back("ORVO_TELM_LOOPBACK_NETWORK=1");
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        environment.push_back(std::string(name) + "=" + proxy);
    environment.push_back("no_proxy=127.0.0.1,localhost");
    environment.push_back("NO_PROXY=127.0.0.1,localhost");
}

// Uses posix_spawn rather than posix_spawnp, so the copy in `folder` runs with no PATH search, and
// that path is also argv[0]. The working folder changes only when one is given. Each pid is
// remembered so that EndPrograms can end it.
pid_t ProgramSandbox::Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                            const fs::path& workingFolder)
{
    std::string exe = (folder / "orvotelm").string();
    std::vector<std::string> argumentCopy = arguments;
    std::vector<char*> argv{exe.data()};
    for (auto& a : argumentCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentCopy = environment;
    std::vector<char*> envp;
    for (auto& e : environmentCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    started.push_back(pid);
    return pid;
}

int ProgramSandbox::Run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                        std::chrono::milliseconds limit, const fs::path& workingFolder)
{
    pid_t pid = Start(arguments, environment, workingFolder);
    // -2 means the spawn failed. -1 means the limit passed, and the program keeps running until
    // EndPrograms kills it.
    return pid < 0 ? -2 : WaitExit(pid, limit);
}

void ProgramSandbox::EndPrograms()
{
    for (pid_t pid : started) {
        // WNOHANG returns 0 only for a child that is still running, and only such children are
        // killed and then reaped. A child that has already ended is reaped by this same call.
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    started.clear();
}

void ProgramSandbox::Remove()
{
    // Programs are ended before the folder is deleted, so none is still writing into it. Deletion
    // errors are ignored. Clearing `root` means a second call, such as the destructor after an
    // explicit Remove, only ends programs.
    EndPrograms();
    if (root.empty()) return;
    std::error_code ignored;
    fs::remove_all(root, ignored);
    root.clear();
}
