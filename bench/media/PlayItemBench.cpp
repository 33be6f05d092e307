// How long the status loop is held by building one play item, and how much
// memory the program's own process takes for it, for downloaded files made to
// be costly and for ordinary ones. Each file goes through a child process of
// its own standing for the program, so its peak resident memory is its own;
// a child is held to 4 GiB of address space and its time, so a runaway input
// cannot take the machine down with it.
//
// By default the file is handed to the media worker as the status loop hands
// it (the helper decodes it under its limits); with --inline it is built in
// the calling thread, as the status loop built it before there was a worker.
//
//   media_play_item_bench [--inline] [folder]   (default: a new folder under /tmp)
#include "media/PlayItem.h"
#include "runtime/JsonText.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"
#include "tests/media/HostileMedia.h"

// Measures a tree without the worker too (--inline alone).
#if __has_include("engine/MediaWorker.h")
#include "engine/MediaWorker.h"
#define ORVO_BENCH_HAS_WORKER 1
#endif

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr rlim_t kAddressSpace = rlim_t{4} << 30;
constexpr unsigned kSecondsAllowed = 90;
constexpr double kGoalBlockedMs = 50;
constexpr double kGoalMb = 200;

class IdleThread : public Thread {
public:
    IdleThread() : Thread(ThreadKindGetTorrents) {}
    uint32_t Run() override { return 0; }
};

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This process's peak resident memory, MB.
double PeakMb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

std::string Summary(const std::wstring& item)
{
    Json::Value root;
    if (!ParseJsonText(StringToUtf8(item), root)) return "no item";
    std::string summary = "\"" + root["length"].asString() + "\" | ";
    summary += root.isMember("thumbnail") ? std::to_string(root["thumbnailWidth"].asUInt()) + "x" +
                                                std::to_string(root["thumbnailHeight"].asUInt())
                                          : "none";
    return summary;
}

// In the child: builds the item and writes
// "blocked ms|ready ms|own peak MB|helper peak MB|helper|summary" to `out`.
[[noreturn]] void BuildInChild(const std::string& path, bool inlineBuild, const std::string& failedList, int out)
{
    const rlimit limit{kAddressSpace, kAddressSpace};
    ::setrlimit(RLIMIT_AS, &limit);
    ::alarm(kSecondsAllowed);
    std::wstring item;
    double blockedMs = 0;
    double readyMs = 0;
    std::string helper = "-";
    const auto start = Clock::now();
    if (inlineBuild) {
        IdleThread thread;
        if (BuildPlayItem(Utf8ToString(path), MakeMediaTypeMap(), &thread, item) != 0) ::_exit(2);
        blockedMs = readyMs = MsSince(start);
    } else {
#ifdef ORVO_BENCH_HAS_WORKER
        std::mutex lock;
        std::condition_variable ready;
        bool posted = false;
        MediaWorkerSetup setup;
        setup.helperPath = ORVO_MEDIA_HELPER;
        setup.storePath = Utf8ToString(failedList);
        setup.post = [&](std::wstring text) {
            std::lock_guard<std::mutex> guard(lock);
            item = std::move(text);
            posted = true;
            ready.notify_one();
        };
        MediaWorker worker(setup);
        worker.Add(Utf8ToString(path));
        blockedMs = MsSince(start);
        std::unique_lock<std::mutex> guard(lock);
        ready.wait(guard, [&] { return posted; });
        readyMs = MsSince(start);
        if (worker.HelperStarts() > 0)
            helper = std::filesystem::exists(failedList) ? "remembered" : "not remembered";
#else
        (void)failedList;
        ::_exit(5);
#endif
    }
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "%.1f|%.0f|%.1f|%.1f|", blockedMs, readyMs, PeakMb(),
                  static_cast<double>(children.ru_maxrss) / 1024.0);
    const std::string report = numbers + helper + "|" + Summary(item);
    if (::write(out, report.data(), report.size()) < 0) ::_exit(4);
    ::_exit(0);
}

void Measure(const MediaInput& input, bool inlineBuild, const std::string& failedList)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        BuildInChild(input.path, inlineBuild, failedList, pipeEnds[1]);
    }
    ::close(pipeEnds[1]);
    std::string report;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(got));
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string why = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM
                                    ? "held more than " + std::to_string(kSecondsAllowed) + " s, killed"
                                : WIFSIGNALED(status) ? "died (signal " + std::to_string(WTERMSIG(status)) + ")"
                                                      : "failed (" + std::to_string(WEXITSTATUS(status)) + ")";
        std::printf("%-40s %10s %9s %8.1f %8s  %-4s %s\n", input.name.c_str(), "-", "-",
                    static_cast<double>(usage.ru_maxrss) / 1024.0, "-", "NO", why.c_str());
        std::fflush(stdout);
        return;
    }
    double blocked = 0, ready = 0, peak = 0, helperPeak = 0;
    char helper[64] = "";
    int used = 0;
    std::sscanf(report.c_str(), "%lf|%lf|%lf|%lf|%63[^|]|%n", &blocked, &ready, &peak, &helperPeak, helper, &used);
    const bool met = blocked < kGoalBlockedMs && peak < kGoalMb;
    std::printf("%-40s %10.1f %9.0f %8.1f %8.1f  %-4s %s | %s\n", input.name.c_str(), blocked, ready, peak, helperPeak,
                met ? "yes" : "NO", helper, report.c_str() + used);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    bool inlineBuild = false;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--inline") == 0) {
            inlineBuild = true;
        } else {
            folder = argv[i];
        }
    }
    const bool keep = !folder.empty();
    if (keep) {
        std::filesystem::create_directories(folder);
    } else {
        char pattern[] = "/tmp/orvo-media-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        folder = pattern;
    }
    std::vector<MediaInput> inputs;
    try {
        inputs = MakeMediaInputs(folder, true);
        const std::vector<MediaInput> bombs = MakeHelperBombs(folder, true);
        inputs.insert(inputs.end(), bombs.begin(), bombs.end());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("One play item per file, %s (goal: the status loop held under %.0f ms, the program under %.0f MB)\n",
                inlineBuild ? "built in the status loop's thread" : "handed to the media worker", kGoalBlockedMs,
                kGoalMb);
    std::printf("%-40s %10s %9s %8s %8s  %-4s %s\n", "input", "held ms", "ready ms", "own MB", "helperMB", "goal",
                "helper | length | thumbnail");
    int number = 0;
    for (const MediaInput& input : inputs) {
        const std::string failedList = folder + "/failed-" + std::to_string(++number) + ".txt";
        std::filesystem::remove(failedList);
        Measure(input, inlineBuild, failedList);
    }
    if (!keep) std::filesystem::remove_all(folder);
    return 0;
}
