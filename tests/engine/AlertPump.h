// Drives the engine's alert handling the way the status loop does, without
// its 3000 ms passes, and adds torrents the way the add thread does.
#pragma once

#include "EngineTestSupport.h"

#include "engine/StatusContainers.h"
#include "engine/ThreadGetTorrents.h"

#include <libtorrent/session.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Pops and handles alerts (asking for state updates each round) until `done`
// holds or the time is up.
inline bool PumpAlerts(TorrentEngine& engine, StatusContainers& containers, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        engine.Session()->post_torrent_updates();
        engine.HandleQueuedAlerts(containers);
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Runs passes of the status loop, one after the other, until `done` holds or
// the time is up.
inline bool RunPassesUntil(ThreadGetTorrents& loop, const std::function<bool()>& done,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        loop.RunPass();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Writes the torrent file into the sandbox and adds it from there under the
// request number `number`, saving into `saveFolder`.
inline boost::system::error_code AddTorrentFromFile(TorrentEngine& engine, const Sandbox& sandbox,
                                                    const std::string& number, const std::vector<char>& torrent,
                                                    const fs::path& saveFolder)
{
    const fs::path file = sandbox.Root() / ("added-" + number + ".torrent");
    WriteBytes(file, std::string(torrent.begin(), torrent.end()));
    AddRequest request;
    request.number = number;
    request.id = file.string();
    request.category = "Other";
    request.folder = saveFolder.string();
    std::string balloonName;
    return engine.AddTorrentFile(request, saveFolder.string(), balloonName);
}

// The status entry of the torrent with this hash; null when there is none.
inline StatusEntry* EntryOf(StatusContainers& containers, const libtorrent::sha1_hash& hash)
{
    for (auto& [handle, entry] : containers.statusSet) {
        if (entry.status.info_hashes.v1 == hash) return &entry;
    }
    return nullptr;
}
