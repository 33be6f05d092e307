// How often a start of the real program rewrites its download list, and how
// long its quit takes after such a start, with the program folder on a slow
// file system (bench/swarm/slowfs.py: writes throttled, each sync slow).
// The list holds N entries that each need a correction at start, as a list
// relisted from the store has: an empty "folder", no badge yet.
//
//   engine_list_start_bench [sizes] [MiB/s] [sync ms] [program]
//   (default: 500,2000 48 300, the program of this build)
//
// Needs FUSE (/dev/fuse, python3-fusepy) and Xvfb. Per size it prints the
// list writes during the start and their bytes, the start's length, the
// quit's length, whether the list still held every torrent after it, and
// how many resume files the store holds then (the save at exit's work).
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/ProgramSandbox.h"

#include <json/json.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

bool Mounted(const fs::path& mountPoint)
{
    // The mount table writes a space in a path as "\040".
    std::string escaped;
    for (char c : mountPoint.string()) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    std::ifstream mounts("/proc/mounts");
    std::string line;
    while (std::getline(mounts, line))
        if (line.find(" " + escaped + " ") != std::string::npos) return true;
    return false;
}

// Counts the renames onto "torrents.json" in a folder (an atomic write of
// the list) and the bytes each left.
class ListWrites {
public:
    explicit ListWrites(const fs::path& folder) : folder(folder)
    {
        fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        watcher = std::thread([this] { Watch(); });
    }
    ~ListWrites()
    {
        stop = true;
        watcher.join();
        ::close(fd);
    }
    void Reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        count = 0;
        bytes = 0;
    }
    int Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }
    uint64_t Bytes()
    {
        std::lock_guard<std::mutex> guard(lock);
        return bytes;
    }
    Clock::time_point Last()
    {
        std::lock_guard<std::mutex> guard(lock);
        return last;
    }

private:
    void Watch()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stop) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len == 0 || std::string(event->name) != "torrents.json") continue;
                std::error_code error;
                const uint64_t size = fs::file_size(folder / "torrents.json", error);
                std::lock_guard<std::mutex> guard(lock);
                ++count;
                bytes += error ? 0 : size;
                last = Clock::now();
            }
        }
    }

    fs::path folder;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread watcher;
    std::mutex lock;
    int count = 0;
    uint64_t bytes = 0;
    Clock::time_point last = Clock::now();
};

struct Result {
    int startWrites = 0;
    uint64_t startBytes = 0;
    double startSeconds = 0;
    double quitSeconds = -1;
    size_t listed = 0;
    // Resume files in the store after the quit: what the save at exit wrote.
    size_t resumeFiles = 0;
};

Result RunOnce(const std::string& programPath, int count, double rate, int syncMs)
{
    Result result;
    PrivateDisplay display;
    std::string why;
    if (!display.Start(1280, 1024, why)) {
        std::fprintf(stderr, "no X server: %s\n", why.c_str());
        std::exit(2);
    }
    ProgramSandbox sandbox;
    sandbox.Create("orvo-list-bench", programPath);
    sandbox.WriteSettings(false);
    const fs::path folder = sandbox.Folder();
    const fs::path backing = sandbox.Root() / "backing";
    fs::create_directories(backing / ".resume");
    for (const auto& entry : fs::directory_iterator(folder)) fs::rename(entry.path(), backing / entry.path().filename());

    // The store's copies and a list whose every entry the start corrects.
    Json::Value list(Json::arrayValue);
    const fs::path data = sandbox.Root() / "data";
    for (int i = 0; i < count; ++i) {
        const std::string name = "bench-" + std::to_string(i) + ".bin";
        const std::vector<char> torrent = MakeTorrent(data, name, {{name, 1024 + i}});
        const std::string hex = HexOf(HashOfTorrent(torrent));
        const std::string copy = name + "." + hex + ".torrent";
        WriteBytes(backing / ".resume" / copy, std::string(torrent.begin(), torrent.end()));
        Json::Value entry(Json::objectValue);
        entry["key"] = hex;
        entry["name"] = name;
        entry["category"] = "Other";
        entry["file"] = (folder / ".resume" / copy).string();
        entry["url"] = "";
        entry["folder"] = "";
        entry["containingFolder"] = "";
        entry["paused"] = false;
        entry["badge_info"] = Json::Value(Json::objectValue);
        list.append(entry);
    }
    WriteBytes(backing / "torrents.json", Json::FastWriter().write(list));

    const pid_t fuse = ::fork();
    if (fuse == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
        const std::string rateText = std::to_string(rate), syncText = std::to_string(syncMs);
        ::execl("/usr/bin/python3", "python3", ORVO_SLOWFS, backing.c_str(), folder.c_str(), rateText.c_str(),
                syncText.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (!WaitUntil([&] { return Mounted(folder); }, std::chrono::seconds(20))) {
        std::fprintf(stderr, "the slow file system did not mount (python3-fusepy, /dev/fuse?)\n");
        ::kill(fuse, SIGTERM);
        ::waitpid(fuse, nullptr, 0);
        display.Stop();
        sandbox.Remove();
        std::exit(2);
    }

    ListWrites writes(backing);
    const std::vector<std::string> environment = sandbox.ProgramEnvironment(display.Name(), "http://127.0.0.1:9");
    const auto began = Clock::now();
    const pid_t program = sandbox.Start({}, environment);
    const fs::path pipe = sandbox.Runtime() / "p{82DD527A-77D0-4e7e-B738-72D0622268AF}";
    WaitUntil([&] { return fs::exists(pipe); }, std::chrono::seconds(120));
    // The start is over once the list has rested for a while.
    const auto bound = Clock::now() + std::chrono::seconds(400);
    while (Clock::now() < bound) {
        const auto quietSince = std::max(writes.Last(), began);
        if (Clock::now() - quietSince > std::chrono::seconds(20)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    result.startWrites = writes.Count();
    result.startBytes = writes.Bytes();
    result.startSeconds = result.startWrites > 0 ? Seconds(writes.Last() - began) : 0.0;

    const auto quit = Clock::now();
    sandbox.Run({"/u"}, environment, std::chrono::seconds(60));
    if (WaitExit(program, std::chrono::seconds(600)) >= 0) result.quitSeconds = Seconds(Clock::now() - quit);

    Json::Value after;
    std::istringstream text(ReadBytes(backing / "torrents.json"));
    std::string errors;
    Json::CharReaderBuilder reader;
    if (Json::parseFromStream(reader, text, &after, &errors) && after.isArray()) {
        std::set<std::string> keys;
        for (const Json::Value& entry : after) keys.insert(entry["key"].asString());
        for (const Json::Value& entry : list) result.listed += keys.count(entry["key"].asString());
    }
    for (const auto& file : fs::directory_iterator(backing / ".resume"))
        result.resumeFiles += file.path().extension() == ".resume" ? 1 : 0;
    ::umount2(folder.c_str(), MNT_DETACH);
    ::kill(fuse, SIGTERM);
    ::waitpid(fuse, nullptr, 0);
    sandbox.Remove();
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string sizes = argc > 1 ? argv[1] : "500,2000";
    const double rate = argc > 2 ? std::atof(argv[2]) : 48.0;
    const int syncMs = argc > 3 ? std::atoi(argv[3]) : 300;
    const std::string programPath = argc > 4 ? argv[4] : ORVO_PROGRAM;
    std::printf("slow folder: %.1f MiB/s, %d ms a sync\n", rate, syncMs);
    std::printf("%8s %14s %12s %10s %10s %10s %13s\n", "entries", "start writes", "written MiB", "start s", "quit s",
                "listed", "resume files");
    std::istringstream list(sizes);
    std::string size;
    while (std::getline(list, size, ',')) {
        const int count = std::atoi(size.c_str());
        const Result r = RunOnce(programPath, count, rate, syncMs);
        std::printf("%8d %14d %12.1f %10.1f %10.1f %5zu/%-4d %13zu\n", count, r.startWrites,
                    static_cast<double>(r.startBytes) / (1024.0 * 1024.0), r.startSeconds, r.quitSeconds, r.listed,
                    count, r.resumeFiles);
        std::fflush(stdout);
    }
    return 0;
}
