// How long the save at exit takes with N seeding torrents on a slow disk:
// the time from the start of the save to the end of the thread manager's
// wait, as at program exit, with every sync made <delay> ms slower by the
// slow-sync shim. Also says which files the save left.
//
//   LD_PRELOAD=<build>/tests/engine/libslow_sync_shim.so
//   engine_exit_save_bench [program folder] [N] [delay ms]     (default: a fresh folder, 500, 60)
//
// Its last line is machine-readable, for the test that runs it:
//   result <elapsed ms> <abandoned workers> <resume files that decode whole> <session state decodes 0/1>
#include "engine/ThreadGetTorrents.h"
#include "engine/ThreadResumeTorrents.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "tests/engine/EngineTestSupport.h"

#include <dlfcn.h>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace lt = libtorrent;

namespace {

class QuietObserver : public IThreadObserver {
public:
    void OnThreadFinished(std::wstring, std::wstring) override {}
};

bool AllSeeding(lt::session& session, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<lt::torrent_status> statuses =
            session.get_torrent_status([](const lt::torrent_status& status) { return status.is_seeding; });
        if (statuses.size() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool ResumeFileIsWhole(const fs::path& path)
{
    const std::string bytes = ReadBytes(path);
    lt::error_code error;
    const lt::add_torrent_params params = lt::read_resume_data(bytes, error);
    return !error && params.have_pieces.size() > 0 && params.have_pieces.all_set();
}

bool SessionStateDecodes(const fs::path& path)
{
    if (!fs::exists(path)) return false;
    const std::string bytes = ReadBytes(path);
    lt::error_code error;
    const lt::bdecode_node node = lt::bdecode(bytes, error);
    return !error && node.type() == lt::bdecode_node::dict_t;
}

}  // namespace

int main(int argc, char** argv)
{
    std::unique_ptr<Sandbox> own;
    fs::path program;
    if (argc > 1) {
        program = argv[1];
        OverrideProgramFolder(Utf8ToString(program.string()));
    } else {
        own = std::make_unique<Sandbox>();
        program = own->Program();
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 500;
    const int delayMs = argc > 3 ? std::atoi(argv[3]) : 60;
    auto slowSync = reinterpret_cast<void (*)(int)>(::dlsym(RTLD_DEFAULT, "orvo_slow_sync_set"));
    if (!slowSync) std::fprintf(stderr, "the slow-sync shim is not preloaded: the disk keeps its own speed\n");

    LoopbackEngine loopback;
    if (loopback.Start()) return 3;
    const fs::path data = program.parent_path() / "exit-save-data";
    const fs::path store = program / ".resume";
    const auto setUp = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const fs::path folder = data / std::to_string(i);
        const std::vector<char> torrent = MakeTorrent(folder, "Seed " + std::to_string(i), {{"f.bin", 20000 + i}});
        const fs::path file = folder / "seed.torrent";
        WriteBytes(file, std::string(torrent.begin(), torrent.end()));
        // Resume data of a complete torrent, so the set-up checks nothing
        // (the library's queue checks one torrent at a time, slowly).
        lt::add_torrent_params seed;
        seed.ti = std::make_shared<lt::torrent_info>(torrent, lt::from_span);
        seed.info_hashes = seed.ti->info_hashes();
        seed.save_path = folder.string();
        seed.have_pieces.resize(seed.ti->num_pieces(), true);
        const std::vector<char> resume = lt::write_resume_data_buf(seed);
        WriteBytes(store / (HexOf(seed.info_hashes.v1) + ".resume"), std::string(resume.begin(), resume.end()));
        AddRequest request{std::to_string(i), file.string(), "Other", folder.string(), false};
        std::string balloonName;
        if (loopback.engine.AddTorrentFile(request, folder.string(), balloonName)) return 4;
    }
    const auto added = std::chrono::steady_clock::now();
    if (!AllSeeding(*loopback.session, static_cast<size_t>(count))) return 5;
    // Only what the save at exit writes counts.
    for (const auto& entry : fs::directory_iterator(store)) {
        if (entry.path().extension() == ".resume") fs::remove(entry.path());
    }
    std::fprintf(stderr, "set-up: %lld ms to add, %lld ms to check\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(added - setUp).count()),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - added).count()));

    // The exit as the program makes it: the status loop still runs beside
    // the save, and the thread manager waits for both within its bound.
    if (slowSync) slowSync(delayMs);
    QuietObserver observer;
    ThreadManager threads;
    Thread* status = new ThreadGetTorrents([](const char*) { return 0; }, &loopback.engine, StatusLoopHost());
    observer.Observe(status, L"GetTorrents");
    const auto started = std::chrono::steady_clock::now();
    Thread* save = new ThreadResumeTorrents(&loopback.engine);
    observer.Observe(save, L"ResumeTorrents");
    if (!threads.AddThread(status) || !threads.AddThread(save)) return 6;
    threads.StopAll();
    const long elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (slowSync) slowSync(0);

    // What a power loss right now would leave is what reached the files.
    int whole = 0;
    for (const auto& entry : fs::directory_iterator(program / ".resume")) {
        if (entry.path().extension() == ".resume" && ResumeFileIsWhole(entry.path())) ++whole;
    }
    const bool state = SessionStateDecodes(program / ".resume" / ".session_state");
    std::printf("exit save of %d torrents, %d ms per sync: %ld ms; %d of %d resume files whole; session state %s; "
                "%zu workers abandoned\n",
                count, slowSync ? delayMs : 0, elapsedMs, whole, count, state ? "written" : "MISSING",
                threads.AbandonedCount());
    std::printf("result %ld %zu %d %d\n", elapsedMs, threads.AbandonedCount(), whole, state ? 1 : 0);
    std::fflush(stdout);
    // Abandoned workers may still use the engine: end without destroying it.
    if (threads.AbandonedCount() != 0) std::_Exit(0);
    return 0;
}
