// A child process for the crash test: the engine as the program runs it (the
// status loop on its own thread, resume data saved every <interval> ms)
// downloading one torrent from a seeder on loopback, until it is killed.
// Usage: engine_periodic_saver <program folder> <torrent file> <save folder> <seeder port> <interval ms>
#include "EngineTestSupport.h"

#include "engine/ThreadGetTorrents.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <boost/asio/ip/address.hpp>
#include <libtorrent/session.hpp>

#include <cstdio>
#include <thread>

namespace lt = libtorrent;

namespace {

class QuietObserver : public IThreadObserver {
public:
    void OnThreadFinished(std::wstring, std::wstring) override {}
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) return 2;
    OverrideProgramFolder(Utf8ToString(argv[1]));
    LoopbackEngine loopback;
    loopback.engine.SetResumeSaveInterval(std::chrono::milliseconds(std::atoi(argv[5])));
    if (loopback.Start()) return 3;

    AddRequest request{"0", argv[2], "Other", argv[3], false};
    std::string balloonName;
    if (loopback.engine.AddTorrent(request, {}, balloonName)) return 4;
    const lt::sha1_hash hash = lt::torrent_info(std::string(argv[2])).info_hashes().v1;

    QuietObserver observer;
    ThreadManager threads;
    Thread* status = new ThreadGetTorrents([](const char*) { return 0; }, &loopback.engine, StatusLoopHost(), 50);
    observer.Observe(status, L"GetTorrents");
    if (!threads.AddThread(status)) return 5;

    const lt::tcp::endpoint seeder(boost::asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::atoi(argv[4])));
    bool announced = false;
    while (true) {
        // A paused torrent refuses connections until the queue starts it.
        const lt::torrent_handle torrent = loopback.session->find_torrent(hash);
        if (torrent.is_valid()) {
            const lt::torrent_status now = torrent.status();
            if (now.num_peers == 0 && !(now.flags & lt::torrent_flags::paused)) torrent.connect_peer(seeder);
            if (!announced && now.num_peers > 0) {
                std::printf("ready\n");
                std::fflush(stdout);
                announced = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
