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
//
// With --bombs N it measures starts of the program instead: the media worker
// with the real helper and the program's store is handed, as the status loop
// hands them, a torrent of N decode bombs that each run to the helper's
// limits followed by an ordinary MP3 named to sort after them, and a torrent
// holding one ordinary MP3. Each start runs in a child process of its own;
// the table gives when each ordinary item was posted, when all were, how many
// helpers ran and their CPU seconds, and the temporary files left. Starts
// after the first are cut short after --start-cap seconds (default 3600).
//
//   media_play_item_bench --bombs N [--starts K] [--first-start-cap S] [--start-cap S] [--helper PATH] [folder]
//
// --helper names the helper to run (default: the one built beside the tests),
// so a copy can be measured while the tree is rebuilt.
#include "media/PlayItem.h"
#include "runtime/JsonText.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"
#include "tests/media/HostileMedia.h"
#include "tests/media/MediaFixtures.h"

// Measures a tree without the worker too (--inline alone).
#if __has_include("engine/MediaWorker.h")
#include "engine/MediaWorker.h"
#define ORVO_BENCH_HAS_WORKER 1
#endif
// Workers that keep every outcome and know each file's torrent.
#if __has_include("media/HelperConfinement.h")
#define ORVO_BENCH_HAS_STORE 1
#endif

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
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

std::string helperPath = ORVO_MEDIA_HELPER;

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
        setup.helperPath = helperPath;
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

#ifdef ORVO_BENCH_HAS_WORKER
struct StartFile {
    std::string path;
    std::string torrent;
};

// Names in `folder` of the form the temporary files of earlier versions had
// ("XXXXXX.tmp"), to tell what a start left there.
std::set<std::string> TemporaryNames(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() == 10 && name.compare(6, 4, ".tmp") == 0) names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

// In the child: one start of the program's worker over `files`; writes
// "<file ms>...|all ms|helpers|cpu s" to `out`, -1 for what did not come.
[[noreturn]] void StartInChild(const std::vector<StartFile>& files, const std::vector<std::string>& watched,
                               const std::string& store, double capSeconds, int out)
{
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, double> postedMs;
    const auto start = Clock::now();
    MediaWorkerSetup setup;
    setup.helperPath = helperPath;
#ifdef ORVO_BENCH_HAS_STORE
    setup.storePath = Utf8ToString(store);
#else
    setup.failedListPath = Utf8ToString(store);
#endif
    setup.post = [&](std::wstring text) {
        Json::Value root;
        ParseJsonText(StringToUtf8(text), root);
        std::lock_guard<std::mutex> guard(lock);
        postedMs[root["file"].asString()] = MsSince(start);
        changed.notify_all();
    };
    size_t helpers = 0;
    double allMs = -1;
    {
        MediaWorker worker(setup);
        for (const StartFile& file : files) {
#ifdef ORVO_BENCH_HAS_STORE
            worker.Add(Utf8ToString(file.path), file.torrent);
#else
            worker.Add(Utf8ToString(file.path));
#endif
        }
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::duration<double>(capSeconds), [&] { return postedMs.size() == files.size(); });
        if (postedMs.size() == files.size()) allMs = MsSince(start);
        helpers = worker.HelperStarts();
        guard.unlock();
        worker.Stop();
    }
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const double cpu = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                       static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    std::string report;
    for (const std::string& path : watched) {
        const auto found = postedMs.find(path);
        report += std::to_string(found == postedMs.end() ? -1.0 : found->second) + "|";
    }
    report += std::to_string(allMs) + "|" + std::to_string(helpers) + "|" + std::to_string(cpu);
    if (::write(out, report.data(), report.size()) < 0) ::_exit(4);
    ::_exit(0);
}

int MeasureStarts(const std::string& folder, size_t bombs, int starts, double firstCap, double laterCap)
{
    const std::string a = folder + "/bombs";
    const std::string b = folder + "/other";
    const std::string storeFolder = folder + "/store";
    const std::string temporary = folder + "/tmp";
    for (const std::string& made : {a, b, storeFolder, temporary}) std::filesystem::create_directories(made);
    ::setenv("TMPDIR", temporary.c_str(), 1);

    // A cover of 100000 GIF frames: minutes of decoding, stopped only by the
    // helper's limits. The copies are links: their own paths, one file.
    const std::string first = a + "/bomb-00000.mp3";
    WriteBytes(first, Mp3WithCoverPicture("image/gif", ManyFrameGif(100000)));
    std::vector<StartFile> files;
    for (size_t i = 0; i < bombs; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/bomb-%05zu.mp3", i);
        const std::string path = a + name;
        if (i > 0 && ::link(first.c_str(), path.c_str()) != 0 && errno != EEXIST) return 1;
        files.push_back({path, "bombs"});
    }
    const std::string ordinaryA = a + "/zz-ordinary.mp3";
    const std::string ordinaryB = b + "/ordinary.mp3";
    WriteBytes(ordinaryA, Mp3WithCoverPicture("image/gif", ManyFrameGif(1)));
    WriteBytes(ordinaryB, Mp3WithCoverPicture("image/gif", ManyFrameGif(1)));
    files.push_back({ordinaryA, "bombs"});
    files.push_back({ordinaryB, "other"});
    const std::vector<std::string> watched{ordinaryB, ordinaryA};
#ifdef ORVO_BENCH_HAS_STORE
    const std::string store = storeFolder + "/" + StringToUtf8(kMediaStoreName);
#else
    const std::string store = storeFolder + "/media-failed.txt";
#endif

    std::printf("%zu bombs and two ordinary files, each start a process of its own (goals: the other torrent's item "
                "within 10 s and the bombs' torrent's own within 60 s at the first start, all within 1 s at later "
                "ones; no helper for a decided file; no temporary file left)\n",
                bombs);
    std::printf("%-6s %12s %12s %12s %8s %10s %10s %10s\n", "start", "other ms", "own ms", "all ms", "helpers",
                "helper s", "TMPDIR", "/tmp new");
    for (int number = 1; number <= starts; ++number) {
        const std::set<std::string> before = TemporaryNames("/tmp");
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) return 1;
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeEnds[0]);
            StartInChild(files, watched, store, number == 1 ? firstCap : laterCap, pipeEnds[1]);
        }
        ::close(pipeEnds[1]);
        std::string report;
        char buffer[256];
        for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
            report.append(buffer, static_cast<size_t>(got));
        ::close(pipeEnds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        double otherMs = -1, ownMs = -1, allMs = -1, cpu = 0;
        size_t helpers = 0;
        std::sscanf(report.c_str(), "%lf|%lf|%lf|%zu|%lf", &otherMs, &ownMs, &allMs, &helpers, &cpu);
        // Left in $TMPDIR, and new names of that form in /tmp (where other
        // programs on the machine may make them too).
        size_t left = 0;
        size_t leftInTmp = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(temporary, error)) {
            (void)entry;
            ++left;
        }
        for (const std::string& name : TemporaryNames("/tmp")) leftInTmp += before.count(name) == 0 ? 1 : 0;
        auto text = [](double ms) { return ms < 0 ? std::string("-") : std::to_string(static_cast<long long>(ms)); };
        std::printf("%-6d %12s %12s %12s %8zu %10.1f %10zu %10zu\n", number, text(otherMs).c_str(), text(ownMs).c_str(),
                    allMs < 0 ? ("cut at " + std::to_string(static_cast<int>(number == 1 ? firstCap : laterCap)) + " s").c_str()
                              : text(allMs).c_str(),
                    helpers, cpu, left, leftInTmp);
        std::fflush(stdout);
    }
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    bool inlineBuild = false;
    std::string folder;
    size_t bombs = 0;
    int starts = 2;
    double firstCap = 7200;
    double laterCap = 3600;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--inline") == 0) {
            inlineBuild = true;
        } else if (std::strcmp(argv[i], "--bombs") == 0 && i + 1 < argc) {
            bombs = std::strtoul(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--starts") == 0 && i + 1 < argc) {
            starts = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--first-start-cap") == 0 && i + 1 < argc) {
            firstCap = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--helper") == 0 && i + 1 < argc) {
            helperPath = argv[++i];
        } else if (std::strcmp(argv[i], "--start-cap") == 0 && i + 1 < argc) {
            laterCap = std::strtod(argv[++i], nullptr);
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
    if (bombs > 0) {
#ifdef ORVO_BENCH_HAS_WORKER
        const int result = MeasureStarts(folder, bombs, starts, firstCap, laterCap);
        if (!keep) std::filesystem::remove_all(folder);
        return result;
#else
        return 5;
#endif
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
