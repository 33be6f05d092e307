// How long building one play item takes, and how much memory, for downloaded
// files made to be costly and for ordinary ones. Each file is built in a
// child process of its own, so its peak resident memory is its own; a child
// is held to 4 GiB of address space and 30 s, so a runaway input cannot take
// the machine down with it.
//
//   media_play_item_bench [folder]   (default: a new folder under /tmp)
#include "media/PlayItem.h"
#include "runtime/JsonText.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"
#include "tests/media/HostileMedia.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr rlim_t kAddressSpace = rlim_t{4} << 30;
constexpr unsigned kSecondsAllowed = 30;
constexpr double kGoalMs = 1000;
constexpr double kGoalMb = 200;

class IdleThread : public Thread {
public:
    IdleThread() : Thread(ThreadKindGetTorrents) {}
    uint32_t Run() override { return 0; }
};

// In the child: builds the item and writes "length|WxH" (or "length|-") to `out`.
[[noreturn]] void BuildInChild(const std::string& path, int out)
{
    const rlimit limit{kAddressSpace, kAddressSpace};
    ::setrlimit(RLIMIT_AS, &limit);
    ::alarm(kSecondsAllowed);
    IdleThread thread;
    std::wstring item;
    if (BuildPlayItem(Utf8ToString(path), MakeMediaTypeMap(), &thread, item) != 0) ::_exit(2);
    Json::Value root;
    if (!ParseJsonText(StringToUtf8(item), root)) ::_exit(3);
    std::string summary = "\"" + root["length"].asString() + "\" | ";
    summary += root.isMember("thumbnail") ? std::to_string(root["thumbnailWidth"].asUInt()) + "x" + std::to_string(root["thumbnailHeight"].asUInt())
                                          : "none";
    if (::write(out, summary.data(), summary.size()) < 0) ::_exit(4);
    ::_exit(0);
}

void Measure(const MediaInput& input)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return;
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        BuildInChild(input.path, pipeEnds[1]);
    }
    ::close(pipeEnds[1]);
    std::string summary;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) summary.append(buffer, static_cast<size_t>(got));
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::string result = summary;
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        result = signal == SIGALRM ? "stopped after " + std::to_string(kSecondsAllowed) + " s" : "died (signal " + std::to_string(signal) + ")";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result = "failed (" + std::to_string(WEXITSTATUS(status)) + ")";
    }
    const bool met = ms < kGoalMs && mb < kGoalMb && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("%-38s %10.0f %9.1f  %-4s %s\n", input.name.c_str(), ms, mb, met ? "yes" : "NO", result.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string folder;
    if (argc > 1) {
        folder = argv[1];
        std::filesystem::create_directories(folder);
    } else {
        char pattern[] = "/tmp/orvo-media-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        folder = pattern;
    }
    std::vector<MediaInput> inputs;
    try {
        inputs = MakeMediaInputs(folder, true);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("Building one play item per file (goal: under %.0f ms and %.0f MB each)\n", kGoalMs, kGoalMb);
    std::printf("%-38s %10s %9s  %-4s %s\n", "input", "time ms", "peak MB", "goal", "length | thumbnail");
    for (const MediaInput& input : inputs) Measure(input);
    if (argc <= 1) std::filesystem::remove_all(folder);
    return 0;
}
