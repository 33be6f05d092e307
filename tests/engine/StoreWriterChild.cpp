// A child process for the kill test: an engine on loopback that keeps
// rewriting every file of its store (resume files, torrent copies, session
// state) as fast as it can until it is killed.
// Usage: engine_store_writer <program folder> <torrent file>...
#include "AlertPump.h"

#include "engine/EngineStore.h"
#include "engine/ResumeStore.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <algorithm>
#include <cstdio>

namespace lt = libtorrent;

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    OverrideProgramFolder(Utf8ToString(argv[1]));
    LoopbackEngine loopback;
    if (loopback.Start()) return 3;
    TorrentEngine& engine = loopback.engine;
    const std::string store = StringToUtf8(engine.StoreFolder());

    std::vector<std::shared_ptr<lt::torrent_info>> infos;
    for (int i = 2; i < argc; ++i) {
        AddRequest request;
        request.number = std::to_string(i - 2);
        request.id = argv[i];
        request.category = "Other";
        const std::string folder = fs::path(argv[i]).parent_path().string();
        request.folder = folder;
        std::string balloonName;
        if (engine.AddTorrentFile(request, folder, balloonName)) return 4;
        infos.push_back(std::make_shared<lt::torrent_info>(std::string(argv[i])));
    }

    StatusContainers containers;
    bool announced = false;
    while (true) {
        engine.HandleQueuedAlerts(containers);
        for (const auto& info : infos) {
            const lt::torrent_handle handle = loopback.session->find_torrent(info->info_hashes().v1);
            if (handle.is_valid()) engine.RequestResumeData(handle);
            SaveStoreFile(TorrentCopyPath(store, info->name(), HexHash(info->info_hashes().v1)), MakeTorrentFile(*info));
        }
        WriteSessionState(store, *loopback.session);
        const bool everyKind = std::all_of(infos.begin(), infos.end(), [&](const auto& info) {
            return fs::exists(ResumeFilePath(store, HexHash(info->info_hashes().v1)));
        });
        if (!announced && everyKind && fs::exists(SessionStatePath(store))) {
            // Every kind of store file has been written once.
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
    }
}
