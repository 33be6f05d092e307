#include "services/ThreadUpdate.h"

#include "runtime/Files.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "services/HttpFetcher.h"
#include "services/ServiceConfig.h"

#include <fcntl.h>
#include <glib.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

const wchar_t* const kInstallerFileName = L"OrvoTelmSetup.exe";
const wchar_t* const kInstallFailedAnswer = L"{\"ret\":\"error\"}";
const char* const kProgramFolderVariable = "ORVO_TELM_PROGRAM_FOLDER";

namespace {

// The descriptor the installer's file is handed to the new process on.
constexpr int kInstallerDescriptor = 3;

}  // namespace

bool IsRunnableInstaller(const std::string& head)
{
    return head.compare(0, 4, "\x7F" "ELF") == 0 || head.compare(0, 2, "#!") == 0;
}

void PostInstallFailed(WindowHandle window)
{
    PostPageCall(window, PageCallDownloadInstallFinished, kInstallFailedAnswer);
}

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
    // Only a program or a script that names its interpreter is started.
    // What the system cannot execute is never handed to a shell instead
    // (GLib's spawn would, on ENOEXEC): the start below is a plain execve.
    char head[4] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    if (got <= 0 || !IsRunnableInstaller(std::string(head, static_cast<size_t>(got)))) {
        ::close(fd);
        return false;
    }

    const std::string executable = "/proc/self/fd/" + std::to_string(kInstallerDescriptor);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(nativePath.c_str()));  // what the installer sees as its name
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The installer is told which program folder to update: its own
    // environment plus the folder this program runs from.
    const std::string folderVariable = std::string(kProgramFolderVariable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::string(*entry).rfind(folderVariable, 0) != 0) environment.emplace_back(*entry);
    environment.push_back(folderVariable + ToNativePath(GetProgramFolder()));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The new process reports a failed execve on this pipe; a successful one
    // closes it unwritten.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    // Started through an intermediate child that ends at once, so the
    // installer is never waited for and never left a zombie. Between fork and
    // exec only async-signal-safe calls.
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t child = ::fork();
        if (child != 0) ::_exit(child > 0 ? 0 : 1);
        ::setsid();
        // Out of the way first, so placing one cannot overwrite the other.
        const int source = ::fcntl(fd, F_DUPFD, 100);
        const int reporter = ::fcntl(report[1], F_DUPFD_CLOEXEC, 100);
        if (source < 0 || reporter < 0 || ::dup2(source, kInstallerDescriptor) < 0 ||
            ::dup2(reporter, kInstallerDescriptor + 1) < 0 ||
            ::fcntl(kInstallerDescriptor + 1, F_SETFD, FD_CLOEXEC) != 0) {
            const int failure = errno;
            (void)!::write(report[1], &failure, sizeof failure);
            ::_exit(127);
        }
        ::close_range(kInstallerDescriptor + 2, ~0U, 0);
        ::execve(executable.c_str(), argv.data(), envp.data());
        const int failure = errno;
        (void)!::write(kInstallerDescriptor + 1, &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(fd);
    bool started = false;
    if (middle > 0) {
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        int failure = 0;
        ssize_t n;
        while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
        }
        started = WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
    }
    ::close(report[0]);
    return started;
}

ThreadUpdate::ThreadUpdate(const std::wstring& installerUrl_, const std::wstring& parameters_)
    : Thread(ThreadKindUpdate), installerUrl(installerUrl_), parameters(parameters_)
{
}

ThreadUpdate::~ThreadUpdate() = default;

uint32_t ThreadUpdate::Run()
{
    if (installerUrl.empty() || parameters.empty() || window == 0) return 0;
    // Every way this ends without starting the installer is said to the page,
    // so it never waits for an update that will not come.
    if (!FetchAndStart()) PostInstallFailed(window);
    return 0;
}

bool ThreadUpdate::FetchAndStart()
{
    const std::wstring tempFolder = GetTempFolder();
    if (tempFolder.empty()) return false;
    const std::wstring guid = NewCompactGuid();
    if (guid.empty()) return false;

    const std::wstring folder = (tempFolder == L"/" ? std::wstring() : tempFolder) + L"/" + guid;
    const std::string nativeFolder = ToNativePath(folder);
    // Private to the user: nobody else may swap the installer before it runs.
    if (::mkdir(nativeFolder.c_str(), 0700) != 0) return false;

    const std::wstring file = folder + L"/" + kInstallerFileName;
    const std::string nativeFile = ToNativePath(file);
    {
        HttpFetcher fetcher;
        // Every redirect stays on the update hosts, as the first address did.
        fetcher.SetRedirectCheck(IsUpdateAddress);
        if (!fetcher.DownloadToFile(installerUrl, file)) return false;
    }
    struct stat info {};
    const bool started = ::stat(nativeFile.c_str(), &info) == 0 && ::chmod(nativeFile.c_str(), 0700) == 0 &&
                         StartInstaller(file, parameters);
    if (started) PostPageCall(window, PageCallDownloadInstallFinished);

    // Linux removes a file that a running program still uses; there is no
    // removal at the next restart to fall back on.
    ::unlink(nativeFile.c_str());
    ::rmdir(nativeFolder.c_str());
    return started;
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
