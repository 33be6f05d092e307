#include "media/MediaHelper.h"

#include "media/HelperConfinement.h"
#include "media/TempFile.h"
#include "media/Thumbnail.h"
#include "runtime/Files.h"
#include "runtime/JsonText.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How often the wait looks at the stop flag.
constexpr int kPollSliceMs = 50;
// A 130 x 130 PNG as a data URL and a duration text take far less.
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr size_t kMaxLengthText = 64;
const char kPngDataUrl[] = "data:image/png;base64,";
// Exit statuses of a child that never reached the helper, as the shell's.
constexpr int kCannotStart = 126;
constexpr int kCannotRun = 127;

class HelperThread : public Thread {
public:
    HelperThread() : Thread(ThreadKindGetTorrents) {}
    uint32_t Run() override { return 0; }
};

// The sanitizers reserve terabytes of address space up front: their builds
// run the helper without that one limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

// Exit status of a helper that could not confine itself.
constexpr int kCannotConfine = 125;

// What the helper keeps of the program's environment: where its libraries
// and image loaders are, and the sanitizers' settings in their builds.
// Nothing else (the display, the session bus, proxies, the home folder).
const char* const kKeptEnvironment[] = {
    "LD_LIBRARY_PATH", "GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
    "LSAN_OPTIONS",
};

std::vector<std::string> HelperEnvironment()
{
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    for (const char* name : kKeptEnvironment) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

// Processes and threads the user runs now (the kernel's count that the
// process limit is held to), or 0 when /proc cannot tell.
unsigned UserTaskCount()
{
    const uid_t user = ::getuid();
    unsigned count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        bool mine = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) == 0) mine = std::strtoul(line.c_str() + 4, nullptr, 10) == user;
            if (mine && line.rfind("Threads:", 0) == 0) count += static_cast<unsigned>(std::strtoul(line.c_str() + 8, nullptr, 10));
        }
    }
    return count;
}

// The wall-clock limit of a helper that has used at least this share of a
// core stretches up to this many times its length.
constexpr double kComputingShare = 0.1;
constexpr int kComputingStretch = 4;

// The CPU time `child` has used so far, from /proc; 0 when unknown.
double CpuSecondsOf(pid_t child)
{
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The name in parentheses may hold anything; the fields follow its end.
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; index <= 13 && fields >> field; ++index) {
    }
    if (!(fields >> user >> system)) return 0;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(user + system) / static_cast<double>(ticks) : 0;
}

struct ChildSetup {
    const char* helper;
    char* const* argv;
    char* const* envp;
    int out;
    int devNull;
    pid_t parent;
    rlimit space;
    rlimit cpu;
    rlimit written;
    rlimit files;
    rlimit tasks;
    bool limitTasks;
};

// In the child between fork and exec: system calls only.
[[noreturn]] void StartHelper(const ChildSetup& child)
{
    const rlimit none{0, 0};
    if ((kLimitAddressSpace && ::setrlimit(RLIMIT_AS, &child.space) != 0) || ::setrlimit(RLIMIT_CPU, &child.cpu) != 0 ||
        ::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_FSIZE, &child.written) != 0 ||
        ::setrlimit(RLIMIT_NOFILE, &child.files) != 0 || (child.limitTasks && ::setrlimit(RLIMIT_NPROC, &child.tasks) != 0))
        ::_exit(kCannotStart);
    // Killed when the thread that started it ends: the worker's thread waits
    // for it and kills it at its limits, and a program that dies takes that
    // thread with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != child.parent) ::_exit(kCannotStart);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(kCannotStart);
    if (::dup2(child.devNull, STDIN_FILENO) < 0 || ::dup2(child.out, STDOUT_FILENO) < 0 ||
        ::dup2(child.devNull, STDERR_FILENO) < 0)
        ::_exit(kCannotStart);
    // Nothing of the program's (sockets, the store, the window) reaches it.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    ::execve(child.helper, child.argv, child.envp);
    ::_exit(kCannotRun);
}

enum class Answer { Taken, Nonsense, OtherBuild };

Answer ReadAnswer(const std::string& text, MediaDetails& details)
{
    Json::Value root;
    if (!ParseJsonText(text, root, 4, 16) || !root.isObject()) return Answer::Nonsense;
    const Json::Value& version = root["version"];
    if (!version.isUInt() || version.asUInt() != kMediaHelperVersion) return Answer::OtherBuild;
    const Json::Value& length = root["length"];
    const Json::Value& thumbnail = root["thumbnail"];
    const Json::Value& width = root["width"];
    const Json::Value& height = root["height"];
    if (!length.isString() || !thumbnail.isString() || !width.isUInt() || !height.isUInt()) return Answer::Nonsense;
    const std::string lengthText = length.asString();
    const std::string picture = thumbnail.asString();
    if (lengthText.size() > kMaxLengthText) return Answer::Nonsense;
    if (!picture.empty() && (picture.compare(0, sizeof kPngDataUrl - 1, kPngDataUrl) != 0 ||
                             width.asUInt() > kThumbnailSide || height.asUInt() > kThumbnailSide))
        return Answer::Nonsense;
    details.length = Utf8ToString(lengthText);
    details.thumbnail = picture;
    details.thumbnailWidth = picture.empty() ? 0 : width.asUInt();
    details.thumbnailHeight = picture.empty() ? 0 : height.asUInt();
    return Answer::Taken;
}

// What a test asks the confined helper to try in place of decoding; each
// answers as a decode would when it was let through.
int Probe(const std::vector<std::string>& arguments, int out)
{
    const std::string& what = arguments[1];
    bool done = false;
    if (what == "read" && arguments.size() == 3) {
        done = ::open(arguments[2].c_str(), O_RDONLY | O_CLOEXEC) >= 0;
    } else if (what == "memory-file") {
        TemporaryFile file;
        done = file.Create() && file.Write("x", 1) && ::open(file.NativePath().c_str(), O_RDONLY | O_CLOEXEC) >= 0;
    } else if (what == "environment") {
        done = !std::getenv("DISPLAY") && !std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("http_proxy") &&
               !std::getenv("HOME");
    } else if (what == "wait") {
        ::sleep(60);
        done = true;
    } else if (what == "socket") {
        done = ::socket(AF_INET, SOCK_STREAM, 0) >= 0;
    } else if (what == "write" && arguments.size() == 3) {
        done = ::open(arguments[2].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0;
    } else if (what == "process") {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        done = child > 0;
    } else if (what == "spin") {
        // Ten seconds of work for the CPU limit to stop.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        volatile uint64_t sum = 0;
        while (std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 1000000; ++i) sum = sum + static_cast<uint64_t>(i);
        }
        done = true;
    } else if (what == "allocate") {
        // 1 GiB written through, twice the address space the helper gets.
        std::vector<void*> blocks;
        done = true;
        for (int i = 0; i < 64 && done; ++i) {
            void* block = std::malloc(16 << 20);
            if (block) std::memset(block, 1, 16 << 20);
            done = block != nullptr;
            blocks.push_back(block);
        }
        for (void* block : blocks) std::free(block);
    }
    if (!done) return 1;
    const std::string text = "{\"version\":" + std::to_string(kMediaHelperVersion) +
                             ",\"length\":\"\",\"thumbnail\":\"\",\"width\":0,\"height\":0}";
    return WriteAll(out, text.data(), text.size()) ? 0 : 1;
}

}  // namespace

std::string DefaultMediaHelperPath()
{
    // Beside the running executable, also where tests name another program folder.
    const std::string self = ToNativePath(GetProgramPath());
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos) return kMediaHelperName;
    return self.substr(0, slash + 1) + kMediaHelperName;
}

MediaHelperOutcome RunMediaHelperCommand(const std::string& helperPath, const std::vector<std::string>& arguments,
                                         const MediaHelperLimits& limits,
                                         const std::function<bool()>& stopRequested, std::string& answer)
{
    answer.clear();
    // Everything the child needs is made before the fork: it may not allocate.
    std::vector<std::string> argumentTexts{helperPath};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = HelperEnvironment();
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    const unsigned tasks = UserTaskCount();
    // Room for the cover picture the helper writes to an in-memory file.
    const rlim_t written = kMaxPictureFileSize + (1 << 20);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return MediaHelperOutcome::NotStarted;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const ChildSetup setup{helperPath.c_str(),
                           argv.data(),
                           envp.data(),
                           ends[1],
                           devNull,
                           ::getpid(),
                           {limits.addressSpace, limits.addressSpace},
                           {limits.cpuSeconds, limits.cpuSeconds + 1},
                           {written, written},
                           {limits.openFiles, limits.openFiles},
                           {tasks + limits.extraTasks, tasks + limits.extraTasks},
                           tasks > 0};
    const pid_t child = devNull < 0 ? -1 : ::fork();
    if (child == 0) StartHelper(setup);
    ::close(ends[1]);
    if (devNull >= 0) ::close(devNull);
    if (child < 0) {
        ::close(ends[0]);
        return MediaHelperOutcome::NotStarted;
    }

    const auto started = std::chrono::steady_clock::now();
    auto deadline = started + std::chrono::milliseconds(limits.deadlineMs);
    // A helper that computes is stopped by its CPU limit, however slowly a
    // busy machine lets it get there; the clock is for one that waits.
    const auto lastDeadline = started + std::chrono::milliseconds(limits.deadlineMs) * kComputingStretch;
    bool stopped = false;
    bool timedOut = false;
    bool killed = false;
    bool open = true;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        if (stopRequested && stopRequested()) stopped = true;
        const auto now = std::chrono::steady_clock::now();
        if (!stopped && now >= deadline) {
            const double elapsed = std::chrono::duration<double>(now - started).count();
            if (now < lastDeadline && CpuSecondsOf(child) >= elapsed * kComputingShare) {
                deadline = std::min(lastDeadline, now + std::chrono::milliseconds(kPollSliceMs * 10));
            } else {
                timedOut = true;
            }
        }
        if (stopped || timedOut || answer.size() > kMaxAnswerBytes) {
            ::kill(child, SIGKILL);
            killed = true;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (open) {
            pollfd readable{ends[0], POLLIN, 0};
            if (::poll(&readable, 1, kPollSliceMs) > 0) {
                char buffer[16384];
                const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
                if (got > 0) answer.append(buffer, static_cast<size_t>(got));
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) open = false;
            }
            continue;
        }
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            reaped = true;
        } else {
            ::usleep(kPollSliceMs * 1000);
        }
    }
    ::close(ends[0]);
    if (stopped) return MediaHelperOutcome::Stopped;
    if (timedOut) return MediaHelperOutcome::TimedOut;
    if (!killed && WIFEXITED(status) &&
        (WEXITSTATUS(status) == kCannotStart || WEXITSTATUS(status) == kCannotRun ||
         WEXITSTATUS(status) == kCannotConfine))
        return MediaHelperOutcome::NotStarted;
    // The kernel's signals at the soft and the hard CPU limit.
    if (!killed && WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL))
        return MediaHelperOutcome::OutOfCpu;
    if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return MediaHelperOutcome::Failed;
    return MediaHelperOutcome::Done;
}

MediaHelperOutcome RunMediaHelper(const std::string& helperPath, const std::wstring& path,
                                  const MediaHelperLimits& limits, const std::function<bool()>& stopRequested,
                                  MediaDetails& details)
{
    std::string answer;
    const MediaHelperOutcome outcome =
        RunMediaHelperCommand(helperPath, {ToNativePath(path)}, limits, stopRequested, answer);
    if (outcome != MediaHelperOutcome::Done) return outcome;
    switch (ReadAnswer(answer, details)) {
    case Answer::Taken:
        return MediaHelperOutcome::Done;
    case Answer::OtherBuild:
        return MediaHelperOutcome::NotStarted;
    case Answer::Nonsense:
        break;
    }
    details = MediaDetails();
    return MediaHelperOutcome::Failed;
}

int MediaHelperMain(const std::vector<std::string>& arguments, int out)
{
    const bool probe = arguments.size() >= 2 && arguments[0] == "--probe";
    if (arguments.size() != 1 && !probe) return 2;
    if (!ConfineMediaHelper()) return kCannotConfine;
    if (probe) return Probe(arguments, out);
    HelperThread thread;
    MediaDetails details;
    ReadMediaDetails(FromNativePath(arguments[0]), MakeMediaTypeMap(), &thread, details);
    Json::Value answer(Json::objectValue);
    answer["version"] = kMediaHelperVersion;
    answer["length"] = StringToUtf8(details.length);
    answer["thumbnail"] = details.thumbnail;
    answer["width"] = details.thumbnailWidth;
    answer["height"] = details.thumbnailHeight;
    const std::string text = WriteCompactJson(answer);
    return WriteAll(out, text.data(), text.size()) ? 0 : 1;
}
