// The program entry: the command line, the single running instance, and
// the main window's life from start to the ordered teardown.
#include "app/BuildCommit.h"
#include "app/MainDlg.h"
#include "app/SingleInstance.h"
#include "engine/EngineNetwork.h"
#include "engine/EngineSession.h"
#include "page/PageResources.h"
#include "platform/ShellIntegration.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "services/ServiceConfig.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libtorrent/session.hpp>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>
#include <string>

namespace {

// Set to "1", the engine listens on loopback only and leaves the DHT off, so
// the program can be run end to end without reaching the internet (its tests
// do so). Read here only.
const char* const kLoopbackNetworkVariable = "ORVO_TELM_LOOPBACK_NETWORK";
// Set to a host or "host:port", the meta-search service is asked there
// instead, so the tests can serve it on loopback. Read here only.
const char* const kSearchHostVariable = "ORVO_TELM_SEARCH_HOST";
// Set to hosts ("host" or "host:port", separated by commas), installers are
// fetched from there instead, still over https only. Read here only.
const char* const kUpdateHostsVariable = "ORVO_TELM_UPDATE_HOSTS";

const char* const kWindowTitle = "Orvo Telm";

// A relative path names a file in this start's working folder, which the
// running instance, started elsewhere, does not share. Links and URLs (and
// paths that name nothing) stay as they are.
std::string AbsoluteIfLocalFile(const std::string& argument)
{
    if (argument.empty() || g_path_is_absolute(argument.c_str()) ||
        !g_file_test(argument.c_str(), G_FILE_TEST_IS_REGULAR))
        return argument;
    gchar* absolute = g_canonicalize_filename(argument.c_str(), nullptr);
    std::string result = absolute ? absolute : argument;
    g_free(absolute);
    return result;
}

// Launchers may pass a local file as a file: URI (a desktop entry's %u);
// the running instance takes paths. Other hosts' files stay as given.
std::string LocalPathOfFileUri(const std::string& argument)
{
    if (g_ascii_strncasecmp(argument.c_str(), "file:", 5) != 0) return argument;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(argument.c_str(), &host, nullptr);
    std::string result = argument;
    if (path && (!host || g_ascii_strcasecmp(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0))
        result = path;
    g_free(path);
    g_free(host);
    return result;
}

// What the command line asks for. Forms are compared exactly, letter case
// included; anything else is an unknown form.
struct CommandLine {
    enum class Form { Run, Help, Version, Unknown };
    Form form = Form::Run;
    // For Run: empty, "/u", "/autorun", or the argument that followed "/add".
    std::wstring argument;
};

CommandLine ReadCommandLine(int argc, char** argv)
{
    CommandLine line;
    if (argc <= 1) return line;
    const std::string first = argv[1];
    if (first == "/add" && argc == 3) {
        line.argument = AnsiToString(AbsoluteIfLocalFile(LocalPathOfFileUri(argv[2])));
    } else if (first == "/u" && argc == 2) {
        line.argument = L"/u";
    } else if (first == "/autorun" && argc == 2) {
        line.argument = L"/autorun";
    } else if (first == "--help" && argc == 2) {
        line.form = CommandLine::Form::Help;
    } else if (first == "--version" && argc == 2) {
        line.form = CommandLine::Form::Version;
    } else {
        line.form = CommandLine::Form::Unknown;
    }
    return line;
}

const char* const kUsage =
    "Usage: orvotelm [FORM]\n"
    "\n"
    "Orvo Telm, a BitTorrent client. Without a form it starts, or brings up the\n"
    "window of the copy that already runs.\n"
    "\n"
    "Forms:\n"
    "  /add FILE-OR-LINK  add a torrent file, a magnet link or a torrent's web\n"
    "                     address (handed to the running copy when one runs)\n"
    "  /u                 quit the running copy\n"
    "  /autorun           start with the window hidden, as at log-on; nothing\n"
    "                     when a copy already runs\n"
    "  --help             show this help\n"
    "  --version          show the version and the commit it was built from\n";

gboolean QuitOnSignal(gpointer dialog)
{
    static_cast<CMainDlg*>(dialog)->RequestQuit();
    return G_SOURCE_CONTINUE;
}

// Tells the user why the program cannot run, in a window of its own: a
// start from a launcher or at log-on has no terminal to read.
void ShowStartFailure(const std::string& cause)
{
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                            "Orvo Telm cannot start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", cause.c_str());
    gtk_window_set_title(GTK_WINDOW(box), kWindowTitle);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// The program's exit code: 1 when its start failed.
int RunFirstInstance(const std::wstring& argument, libtorrent::session* session, SingleInstance& instance)
{
    // The program still ends with 0, but says why on its error stream.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "orvotelm: cannot open the display\n");
        return 0;
    }
    // GTK's start sets the class from the program name; ours is the one the
    // launcher names.
    gdk_set_program_class(kWindowClass);
    OrvoPageResourcesRegister();

    CMainDlg dialog;
    // Later starts can hand over from now on; what they bring is held until
    // the page is up.
    dialog.GetInstancePipe().StartServer();
    dialog.SetStartupCommand(argument);
    const char* loopback = std::getenv(kLoopbackNetworkVariable);
    if (loopback && std::strcmp(loopback, "1") == 0) dialog.Engine().UseNetwork(LoopbackNetwork());
    const char* searchHost = std::getenv(kSearchHostVariable);
    if (searchHost && *searchHost) SetSearchServiceHost(AnsiToString(searchHost));
    const char* updateHosts = std::getenv(kUpdateHostsVariable);
    if (updateHosts && *updateHosts) SetUpdateHosts(AnsiToString(updateHosts));

    const boost::system::error_code error = dialog.Init(session);
    if (!error) {
        // A log-out or a kill asks politely first: quit as "/u" does, so the
        // resume data are saved.
        std::vector<guint> signalSources;
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            signalSources.push_back(g_unix_signal_add(signal, QuitOnSignal, &dialog));
        dialog.Create();
        dialog.RunMessageLoop();
        // From here later starts wait for this process to end and then
        // start afresh.
        instance.MarkQuitting();
        // The sources point at the dialog: they go first. The save at exit
        // is bounded; a further request to end could only cut it short.
        for (guint source : signalSources) g_source_remove(source);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, SIG_IGN);
        dialog.Destroy();
        dialog.Shutdown();
    } else {
        instance.MarkQuitting();
        // The engine's own words name the folder and the system's reason; the
        // error value alone would be read in the torrent library's terms.
        const std::string& failure = dialog.Engine().StartFailure();
        const std::string cause = failure.empty() ? error.message() : failure;
        std::fprintf(stderr, "orvotelm: could not start: %s\n", cause.c_str());
        ShowStartFailure(cause);
        return 1;
    }
    // The destruction waits for every worker, the save at exit among them.
    return 0;
}

// The desktop's token for the window that a launch should activate; read
// before GTK starts, which takes it out of the environment.
std::string ActivationToken()
{
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return std::string();
}

enum class HandOff { Delivered, BecameFirst, Failed };

// How long a later start waits for a running instance that does not take
// messages yet (it is starting, or between its windows).
constexpr auto kListenWait = std::chrono::seconds(10);
// How long it waits for an instance that is ending (its save at exit waits
// up to 30 s for the workers, then the engine closes).
constexpr auto kQuitWait = std::chrono::seconds(120);
constexpr auto kRetryStep = std::chrono::milliseconds(50);

// Hands `message` to the running instance. Never drops it: when the
// instance ends meanwhile, this start becomes the first instance.
HandOff HandOver(SingleInstance& instance, const std::wstring& message)
{
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto listenDeadline = started + kListenWait;
    for (;;) {
        std::string why;
        switch (instance.TryLock(why)) {
        case SingleInstance::LockResult::First:
            return HandOff::BecameFirst;
        case SingleInstance::LockResult::Failed:
            std::fprintf(stderr, "orvotelm: %s\n", why.c_str());
            return HandOff::Failed;
        case SingleInstance::LockResult::Held:
            break;
        }
        // The instance listens where its lock says: a start from another
        // environment would not find it in its own runtime folder.
        InstancePipe client;
        const std::string socketPath = instance.HolderSocketPath();
        if (!socketPath.empty()) client.UseSocketPath(socketPath);
        if (instance.HolderIsQuitting()) {
            if (Clock::now() - started > kQuitWait) {
                std::fprintf(stderr, "orvotelm: the running instance is still ending after %d s; nothing was handed "
                                     "over\n", static_cast<int>(kQuitWait.count()));
                return HandOff::Failed;
            }
            listenDeadline = Clock::now() + kListenWait;
        } else {
            switch (client.Send(message)) {
            case InstancePipe::SendResult::Taken:
                return HandOff::Delivered;
            case InstancePipe::SendResult::Refused:
                std::fprintf(stderr, "orvotelm: the argument is longer than %zu bytes; the running instance does "
                                     "not take it\n", InstancePipe::kMaxMessage);
                return HandOff::Failed;
            case InstancePipe::SendResult::NoServer:
            case InstancePipe::SendResult::NotTaken:
                break;
            }
            if (Clock::now() > listenDeadline) {
                std::fprintf(stderr, "orvotelm: the running instance does not answer on %s; nothing was handed "
                                     "over\n", client.SocketPath().c_str());
                return HandOff::Failed;
            }
        }
        std::this_thread::sleep_for(kRetryStep);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    // The names desktops match the window with its launcher by; set before
    // any window exists.
    g_set_prgname(kApplicationId);
    const std::string activationToken = ActivationToken();
    std::unique_ptr<libtorrent::session> session = CreateEngineSession();

    const CommandLine line = ReadCommandLine(argc, argv);
    std::optional<std::wstring> argument;
    std::optional<SingleInstance> instance;
    int status = 0;
    switch (line.form) {
    case CommandLine::Form::Run:
        argument = line.argument;
        break;
    case CommandLine::Form::Help:
        std::fputs(kUsage, stdout);
        break;
    case CommandLine::Form::Version: {
        // The version, then the commit: two builds of one version differ.
        const std::string version = StringToUtf8(GetFileVersionString(GetProgramPath()));
        std::printf("Orvo Telm %s (commit %s)\n", version.c_str(), kBuildCommit);
        break;
    }
    case CommandLine::Form::Unknown:
        std::fputs(kUsage, stderr);
        status = 2;
        break;
    }
    if (argument) {
        instance.emplace();
        std::string why;
        SingleInstance::LockResult lock = instance->TryLock(why);
        bool first = lock == SingleInstance::LockResult::First;
        if (lock == SingleInstance::LockResult::Failed) {
            std::fprintf(stderr, "orvotelm: %s\n", why.c_str());
            if (gtk_init_check(nullptr, nullptr)) ShowStartFailure(why);
            status = 1;
        } else if (!first && *argument != L"/autorun") {
            std::wstring message = *argument;
            if (message.empty()) {
                // A bare start brings the window up: through X11 where it
                // can, else by asking the instance itself (Wayland).
                if (!instance->HolderIsQuitting() && gtk_init_check(nullptr, nullptr) &&
                    ActivateWindowByTitle(kWindowTitle)) {
                    gdk_notify_startup_complete();
                } else {
                    message = InstancePipe::ActivationRequest(activationToken);
                }
            }
            if (!message.empty()) {
                switch (HandOver(*instance, message)) {
                case HandOff::Delivered:
                    break;
                case HandOff::BecameFirst:
                    first = true;
                    break;
                case HandOff::Failed:
                    status = 1;
                    break;
                }
            }
        }
        if (first && *argument != L"/u") {
            instance->MarkRunning(InstancePipe().SocketPath());
            if (RunFirstInstance(*argument, session.get(), *instance) != 0) status = 1;
        }
    }

    argument.reset();
    CloseEngineSession(std::move(session));
    instance.reset();
    return status;
}
