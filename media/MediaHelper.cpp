#include "media/MediaHelper.h"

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
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// In the child between fork and exec: system calls only.
[[noreturn]] void StartHelper(const char* helper, char* const argv[], int out, int devNull, pid_t parent,
                              const MediaHelperLimits& limits)
{
    const rlimit space{limits.addressSpace, limits.addressSpace};
    const rlimit cpu{limits.cpuSeconds, limits.cpuSeconds + 1};
    const rlimit none{0, 0};
    // Room for the cover picture the helper writes to a temporary file.
    const rlimit written{kMaxPictureFileSize + (1 << 20), kMaxPictureFileSize + (1 << 20)};
    if ((kLimitAddressSpace && ::setrlimit(RLIMIT_AS, &space) != 0) || ::setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        ::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_FSIZE, &written) != 0)
        ::_exit(kCannotStart);
    // Ends with the program, however the program ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(kCannotStart);
    if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(devNull, STDERR_FILENO) < 0)
        ::_exit(kCannotStart);
    // Nothing of the program's (sockets, the store, the window) reaches it.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
    }
    ::execv(helper, argv);
    ::_exit(kCannotRun);
}

bool ReadAnswer(const std::string& text, MediaDetails& details)
{
    Json::Value root;
    if (!ParseJsonText(text, root, 4, 16) || !root.isObject()) return false;
    const Json::Value& length = root["length"];
    const Json::Value& thumbnail = root["thumbnail"];
    const Json::Value& width = root["width"];
    const Json::Value& height = root["height"];
    if (!length.isString() || !thumbnail.isString() || !width.isUInt() || !height.isUInt()) return false;
    const std::string lengthText = length.asString();
    const std::string picture = thumbnail.asString();
    if (lengthText.size() > kMaxLengthText) return false;
    if (!picture.empty() && (picture.compare(0, sizeof kPngDataUrl - 1, kPngDataUrl) != 0 ||
                             width.asUInt() > kThumbnailSide || height.asUInt() > kThumbnailSide))
        return false;
    details.length = Utf8ToString(lengthText);
    details.thumbnail = picture;
    details.thumbnailWidth = picture.empty() ? 0 : width.asUInt();
    details.thumbnailHeight = picture.empty() ? 0 : height.asUInt();
    return true;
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

MediaHelperOutcome RunMediaHelper(const std::string& helperPath, const std::wstring& path,
                                  const MediaHelperLimits& limits, const std::function<bool()>& stopRequested,
                                  MediaDetails& details)
{
    const std::string native = ToNativePath(path);
    std::string helperArgument = helperPath;
    std::string pathArgument = native;
    char* const argv[] = {helperArgument.data(), pathArgument.data(), nullptr};

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return MediaHelperOutcome::NotStarted;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t child = devNull < 0 ? -1 : ::fork();
    if (child == 0) StartHelper(helperPath.c_str(), argv, ends[1], devNull, parent, limits);
    ::close(ends[1]);
    if (devNull >= 0) ::close(devNull);
    if (child < 0) {
        ::close(ends[0]);
        return MediaHelperOutcome::NotStarted;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.deadlineMs);
    std::string answer;
    bool stopped = false;
    bool killed = false;
    bool open = true;
    int status = 0;
    bool reaped = false;
    while (!reaped) {
        if (stopRequested && stopRequested()) stopped = true;
        if (stopped || answer.size() > kMaxAnswerBytes || std::chrono::steady_clock::now() >= deadline) {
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
    if (!killed && WIFEXITED(status) && (WEXITSTATUS(status) == kCannotStart || WEXITSTATUS(status) == kCannotRun))
        return MediaHelperOutcome::NotStarted;
    if (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return MediaHelperOutcome::Failed;
    return ReadAnswer(answer, details) ? MediaHelperOutcome::Done : MediaHelperOutcome::Failed;
}

int MediaHelperMain(const std::string& path, int out)
{
    HelperThread thread;
    MediaDetails details;
    ReadMediaDetails(FromNativePath(path), MakeMediaTypeMap(), &thread, details);
    Json::Value answer(Json::objectValue);
    answer["length"] = StringToUtf8(details.length);
    answer["thumbnail"] = details.thumbnail;
    answer["width"] = details.thumbnailWidth;
    answer["height"] = details.thumbnailHeight;
    const std::string text = WriteCompactJson(answer);
    return WriteAll(out, text.data(), text.size()) ? 0 : 1;
}
