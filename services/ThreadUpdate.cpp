#include "services/ThreadUpdate.h"

#include "runtime/Files.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "services/HttpFetcher.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

const wchar_t* const kInstallerFileName = L"OrvoTelmSetup.exe";

namespace {

// The descriptor the installer's file is handed to the new process on.
constexpr int kInstallerDescriptor = 3;

}  // namespace

bool StartInstaller(const std::wstring& path, const std::wstring& parameters)
{
    const std::string nativePath = ToNativePath(path);
    const std::string utf8Parameters = StringToUtf8(parameters);

    std::vector<std::string> arguments;
    gchar** parsed = nullptr;
    GError* error = nullptr;
    if (g_shell_parse_argv(utf8Parameters.c_str(), nullptr, &parsed, &error)) {
        for (gchar** p = parsed; *p; ++p) arguments.emplace_back(*p);
        g_strfreev(parsed);
    } else {
        // Parameters made only of blanks mean no arguments; unbalanced
        // quotes mean nothing sensible can be started.
        const bool blank = g_error_matches(error, G_SHELL_ERROR, G_SHELL_ERROR_EMPTY_STRING);
        g_clear_error(&error);
        if (!blank) return false;
    }

    // The installer may be a script whose interpreter opens it by name after
    // the start; running it from an inherited descriptor lets the file go
    // right away without pulling it from under the interpreter.
    int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string executable = "/proc/self/fd/" + std::to_string(kInstallerDescriptor);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    argv.push_back(const_cast<char*>(nativePath.c_str()));  // what the installer sees as its name
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const gint sourceFds[] = {fd};
    const gint targetFds[] = {kInstallerDescriptor};
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the installer through an
    // intermediate child, so it is never waited for and never left a zombie;
    // descriptors other than the standard ones and the installer's are closed.
    const gboolean started = g_spawn_async_with_pipes_and_fds(
        nullptr, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr, nullptr, -1, -1, -1,
        sourceFds, targetFds, 1, nullptr, nullptr, nullptr, nullptr, &error);
    g_clear_error(&error);
    ::close(fd);
    return started != FALSE;
}

ThreadUpdate::ThreadUpdate(const std::wstring& installerUrl_, const std::wstring& parameters_)
    : Thread(ThreadKindUpdate), installerUrl(installerUrl_), parameters(parameters_)
{
}

ThreadUpdate::~ThreadUpdate() = default;

uint32_t ThreadUpdate::Run()
{
    if (installerUrl.empty() || parameters.empty() || window == 0) return 0;

    const std::wstring tempFolder = GetTempFolder();
    if (tempFolder.empty()) return 0;
    const std::wstring guid = NewCompactGuid();
    if (guid.empty()) return 0;

    const std::wstring folder = (tempFolder == L"/" ? std::wstring() : tempFolder) + L"/" + guid;
    const std::string nativeFolder = ToNativePath(folder);
    // Private to the user: nobody else may swap the installer before it runs.
    if (::mkdir(nativeFolder.c_str(), 0700) != 0) return 0;

    const std::wstring file = folder + L"/" + kInstallerFileName;
    const std::string nativeFile = ToNativePath(file);
    {
        HttpFetcher fetcher;
        if (!fetcher.DownloadToFile(installerUrl, file)) return 0;
    }
    struct stat info {};
    if (::stat(nativeFile.c_str(), &info) != 0) return 0;

    PostPageCall(window, PageCallDownloadInstallFinished);

    if (::chmod(nativeFile.c_str(), 0700) == 0) StartInstaller(file, parameters);

    // Linux removes a file that a running program still uses; there is no
    // removal at the next restart to fall back on.
    ::unlink(nativeFile.c_str());
    ::rmdir(nativeFolder.c_str());
    return 0;
}

bool StartUpdate(const std::wstring& installerUrl, const std::wstring& parameters, WindowHandle window,
                 ThreadManager* threadManager, IThreadObserver* observer)
{
    if (installerUrl.empty() || parameters.empty() || window == 0 || threadManager == nullptr) return false;
    auto* update = new ThreadUpdate(installerUrl, parameters);
    if (observer) observer->Observe(update, L"UpdateApp");
    update->window = window;
    if (!threadManager->AddThread(update)) {
        delete update;
        return false;
    }
    return true;
}
