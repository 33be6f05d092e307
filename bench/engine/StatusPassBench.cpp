// How much one status pass costs with N paused torrents that have metadata:
// CPU time of the pass (the whole process, so the library's threads that
// answer its calls count too) and the process's memory.
//
//   engine_status_bench [N ...]     (default: 10 100 1000)
#include "engine/ThreadGetTorrents.h"
#include "tests/engine/EngineTestSupport.h"

#include <libtorrent/session.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

namespace lt = libtorrent;

namespace {

// Returns any clock's reading in milliseconds, so the difference of two calls gives elapsed
// process CPU, thread CPU or monotonic wall time alike.
double CpuMs(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// std::stol skips the spaces after "VmRSS:" and stops at " kB", so "VmRSS:   12345 kB" gives
// 12345; -1 means no such line was found.
long ResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void Measure(int count)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    if (loopback.Start()) {
        std::fprintf(stderr, "engine start failed\n");
        return;
    }
    size_t sent = 0;
    size_t lastItems = 0;
    // lastItems counts every '{' in the latest text that starts with '[', so it follows the most
    // recent list sent rather than adding up across passes.
    StatusCallback callback = [&](const char* text) {
        sent += std::char_traits<char>::length(text);
        if (text[0] == '[') lastItems = static_cast<size_t>(std::count(text, text + std::char_traits<char>::length(text), '{'));
        return 0;
    };
    for (int i = 0; i < count; ++i) {
        const std::string name = "bench-" + std::to_string(i);
        std::vector<char> torrent = MakeTorrent(sandbox.Root() / "data", name, {{name, 16384}});
        const fs::path file = sandbox.Root() / "in" / (name + ".torrent");
        WriteBytes(file, std::string(torrent.begin(), torrent.end()));
        std::string balloon;
        loopback.engine.AddTorrent({std::to_string(i), file.string(), "Other", "", false}, callback, balloon);
    }
    ThreadGetTorrents loop(callback, &loopback.engine, {}, 0);
    // Let the adds be answered, then keep every torrent paused.
    for (int tries = 0; tries < 200 && loopback.session->get_torrents().size() < static_cast<size_t>(count); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int pass = 0; pass < 3; ++pass) loop.RunPass();
    for (const lt::torrent_handle& handle : loopback.session->get_torrents()) {
        // auto_managed is cleared first, because the library's queue may resume an auto-managed
        // torrent after it is paused.
        handle.unset_flags(lt::torrent_flags::auto_managed);
        handle.pause();
    }
    // The pause is given time to take effect, and three more passes run, so the timed passes start
    // from torrents that are already paused.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int pass = 0; pass < 3; ++pass) loop.RunPass();

    std::map<int, int> states;
    // Counts torrents per raw state number, printed at the end as state:count, so a run whose
    // torrents did not all end up in one state shows it.
    for (const lt::torrent_status& status : loopback.session->get_torrent_status([](const lt::torrent_status&) { return true; })) states[status.state]++;

    constexpr int kPasses = 10;
    double process = 0;
    double thread = 0;
    double wall = 0;
    double worst = 0;
    // Process CPU includes the library's threads and thread CPU covers only this one, so the gap
    // between them is the library's share; worst keeps the costliest pass by process CPU.
    for (int pass = 0; pass < kPasses; ++pass) {
        const double p0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
        const double t0 = CpuMs(CLOCK_THREAD_CPUTIME_ID);
        const double w0 = CpuMs(CLOCK_MONOTONIC);
        loop.RunPass();
        const double p = CpuMs(CLOCK_PROCESS_CPUTIME_ID) - p0;
        process += p;
        worst = std::max(worst, p);
        thread += CpuMs(CLOCK_THREAD_CPUTIME_ID) - t0;
        wall += CpuMs(CLOCK_MONOTONIC) - w0;
    }
    std::printf("N=%-5d process CPU %.2f ms/pass (worst %.2f), status thread CPU %.2f ms, wall %.2f ms, "
                "items %zu, RSS %ld KB, states:",
                count, process / kPasses, worst, thread / kPasses, wall / kPasses, lastItems, ResidentKb());
    for (const auto& [state, n] : states) std::printf(" %d:%d", state, n);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> counts;
    // std::atoi turns a non-numeric argument into 0, which measures a session with no torrents.
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {10, 100, 1000};
    for (int count : counts) Measure(count);
    return 0;
}
