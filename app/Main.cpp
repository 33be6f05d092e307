// The program entry: the command line, the single running instance, and
// the main window's life from start to the ordered teardown.
#include "app/MainDlg.h"
#include "app/SingleInstance.h"
#include "engine/EngineNetwork.h"
#include "engine/EngineSession.h"
#include "page/PageResources.h"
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
#include <optional>
#include <string>

namespace {

// Set to "1", the engine listens on loopback only and leaves the DHT off, so
// the program can be run end to end without reaching the internet (its tests
// do so). Read here only.
const char* const kLoopbackNetworkVariable = "ORVO_TELM_LOOPBACK_NETWORK";
// Set to a host or "host:port", the meta-search service is asked there
// instead, so the tests can serve it on loopback. Read here only.
const char* const kSearchHostVariable = "ORVO_TELM_SEARCH_HOST";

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

// The argument text of the command line, or nothing when the program must
// end at once. Forms are compared exactly, letter case included.
std::optional<std::wstring> ReadArgument(int argc, char** argv)
{
    if (argc <= 1) return std::wstring();
    const std::string first = argv[1];
    if (first == "/add" && argc != 3) return std::nullopt;
    if (first == "/u" && argc != 2) return std::nullopt;
    if (first == "/autorun" && argc != 2) return std::nullopt;
    if (first == "/add") return AnsiToString(AbsoluteIfLocalFile(argv[2]));
    if (first == "/u") return std::wstring(L"/u");
    if (first == "/autorun") return std::wstring(L"/autorun");
    return std::nullopt;
}

gboolean QuitOnSignal(gpointer dialog)
{
    static_cast<CMainDlg*>(dialog)->RequestQuit();
    return G_SOURCE_CONTINUE;
}

void RunFirstInstance(const std::wstring& argument, libtorrent::session* session)
{
    // The program still ends with 0, but says why on its error stream.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "orvotelm: cannot open the display\n");
        return;
    }
    OrvoPageResourcesRegister();

    CMainDlg dialog;
    dialog.SetStartupCommand(argument);
    const char* loopback = std::getenv(kLoopbackNetworkVariable);
    if (loopback && std::strcmp(loopback, "1") == 0) dialog.Engine().UseNetwork(LoopbackNetwork());
    const char* searchHost = std::getenv(kSearchHostVariable);
    if (searchHost && *searchHost) SetSearchServiceHost(AnsiToString(searchHost));

    const boost::system::error_code error = dialog.Init(session);
    if (!error) {
        // A log-out or a kill asks politely first: quit as "/u" does, so the
        // resume data are saved.
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, QuitOnSignal, &dialog);
        dialog.Run();
        dialog.Shutdown();
    } else {
        // The engine's own words name the folder and the system's reason; the
        // error value alone would be read in the torrent library's terms.
        const std::string& cause = dialog.Engine().StartFailure();
        std::fprintf(stderr, "orvotelm: could not start: %s\n", cause.empty() ? error.message().c_str() : cause.c_str());
    }
    // The destruction waits for every worker, the save at exit among them.
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    std::unique_ptr<libtorrent::session> session = CreateEngineSession();

    std::optional<std::wstring> argument = ReadArgument(argc, argv);
    std::optional<SingleInstance> instance;
    if (argument) {
        instance.emplace();
        if (instance->AlreadyRunning()) {
            if (argument->empty()) {
                if (gtk_init_check(nullptr, nullptr)) ActivateWindowByTitle(kWindowTitle);
            } else if (*argument != L"/autorun") {
                InstancePipe client;
                client.Send(*argument);
            }
        } else if (*argument != L"/u") {
            RunFirstInstance(*argument, session.get());
        }
    }

    argument.reset();
    CloseEngineSession(std::move(session));
    instance.reset();
    return 0;
}
