// The status loop: every pass turns the library's state into DownloadItems
// and TotalSpeeds for the page, hands the alerts to the engine and hands the
// media files of finished torrents to the worker that builds their play items.
#pragma once

#include "engine/MediaWorker.h"
#include "engine/TorrentEngine.h"
#include "media/PlayItem.h"
#include "platform/WindowMessaging.h"
#include "runtime/Thread.h"

#include <json/json.h>
#include <libtorrent/fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class IBalloonSink;
struct StatusContainers;
struct StatusEntry;

// What the loop reaches of the main window.
struct StatusLoopHost {
    // The window play items are posted to; 0 while there is none.
    std::function<WindowHandle()> mainWindow;
    MediaTypeMap mediaTypes = MakeMediaTypeMap();
    // Null: no notification-area icon, so no balloons.
    IBalloonSink* balloons = nullptr;
    // The helper that decodes media files, and its limits.
    std::string mediaHelper = DefaultMediaHelperPath();
    MediaHelperLimits mediaLimits;
};

class ThreadGetTorrents : public Thread {
public:
    static constexpr int kPassIntervalMs = 3000;

    // `passIntervalMs` is the pause between passes; only tests shorten it.
    ThreadGetTorrents(StatusCallback statusCallback, TorrentEngine* engine, StatusLoopHost host,
                      int passIntervalMs = kPassIntervalMs);
    ~ThreadGetTorrents() override;

    uint32_t Run() override;
    // One pass; false when the stop flag ended it early (nothing was sent).
    bool RunPass();

    // Remaining-time text: "1h 2m 5s", "2m 5s", "5s".
    static std::string EtaText(int64_t remainingBytes, uint64_t downloadRate);
    // Upload over download with two decimals; "0.00" without a download.
    static std::string RatioText(int64_t allTimeUpload, int64_t allTimeDownload);

private:
    // Builds the item of one torrent into `items`, or leaves it out.
    void ReportTorrent(StatusEntry& entry, Json::Value& items, uint64_t& totalDown, uint64_t& totalUp);
    // The pause between passes, in which alerts are handled as they come.
    void HandleAlertsUntilNextPass();
    void PostPlayItems(const TorrentRecord& record, const libtorrent::torrent_info& info, const std::string& name);
    // Writes the store copies the store refused before; a magnet link whose
    // copy is written now counts as stored from then on.
    void TakeWrittenCopies();
    // Started at the first media file; under workerLock.
    MediaWorker& MediaWorkerFor();
    // Stops listening for removals and stops the media worker.
    void ReleaseEngine();
    // Where the page's stop, resume and remove requests for this torrent are
    // carried out; true when one was, so the torrent is not reported this pass.
    bool DrainRequests(const TorrentRecord& record, const StatusEntry& entry);

    StatusCallback statusCallback;
    TorrentEngine* engine;
    StatusLoopHost host;
    int passIntervalMs;
    std::unique_ptr<StatusContainers> containers;
    // Over mediaWorker: a removal reaches it from the page's thread.
    std::mutex workerLock;
    bool listening = false;  // the engine's removal listener is this loop's
    // Last: stopped before what it posts through goes.
    std::unique_ptr<MediaWorker> mediaWorker;
};
