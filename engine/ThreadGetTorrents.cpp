#include "engine/ThreadGetTorrents.h"

#include "engine/BalloonSink.h"
#include "engine/DownloadItem.h"
#include "engine/EngineJson.h"
#include "engine/EngineStore.h"
#include "engine/StatusContainers.h"
#include "runtime/FailureLog.h"
#include "runtime/Files.h"
#include "runtime/Text.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace lt = libtorrent;

namespace {

constexpr const char* kStoppedForVpnText = "Stopped due to VPN setting";
// How often the pause between passes looks at the stop flag.
constexpr int kSleepSliceMs = 50;
// How long a pass waits for the library's answer to its state request; the
// answer normally comes within a millisecond.
constexpr int kStateUpdateWaitMs = 1000;

bool IsDirectory(const std::string& utf8Path)
{
    FileInformation info;
    return QueryFileInformation(Utf8ToString(utf8Path), info) && info.isDirectory;
}

// What a user downloads: hybrid torrents align files with padding that
// never reaches the disk.
int64_t RealFilesSize(const lt::file_storage& files)
{
    int64_t total = 0;
    for (lt::file_index_t index : files.file_range()) {
        if (!files.pad_file_at(index)) total += files.file_size(index);
    }
    return total;
}

}  // namespace

ThreadGetTorrents::ThreadGetTorrents(StatusCallback statusCallback, TorrentEngine* engine, StatusLoopHost host,
                                     int passIntervalMs)
    : Thread(ThreadKindGetTorrents),
      statusCallback(std::move(statusCallback)),
      engine(engine),
      host(std::move(host)),
      passIntervalMs(passIntervalMs)
{
    // A removed torrent's files leave the media queue at once.
    if (this->engine) {
        this->engine->SetRemovalListener([this](const std::string& id) {
            std::lock_guard<std::mutex> guard(workerLock);
            if (mediaWorker) mediaWorker->DropTorrent(id);
        });
        listening = true;
    }
}

ThreadGetTorrents::~ThreadGetTorrents()
{
    ReleaseEngine();
}

void ThreadGetTorrents::ReleaseEngine()
{
    if (listening) engine->SetRemovalListener(nullptr);
    listening = false;
    std::lock_guard<std::mutex> guard(workerLock);
    mediaWorker.reset();
}

std::string ThreadGetTorrents::EtaText(int64_t remainingBytes, uint64_t downloadRate)
{
    // Nothing moving: no time can be told.
    if (downloadRate == 0) return std::string();
    const int64_t seconds64 = remainingBytes / static_cast<int64_t>(downloadRate);
    // A big torrent at a trickle can need more seconds than 32 bits hold:
    // the text then stays at the largest time rather than wrapping to a
    // negative or tiny one.
    const int32_t s = static_cast<int32_t>(std::clamp<int64_t>(seconds64, 0, INT32_MAX));
    const int32_t h = s / 3600;
    const int32_t m = (s % 3600) / 60;
    const int32_t r = s % 60;
    char text[64];
    if (h > 0) {
        std::snprintf(text, sizeof text, "%dh %dm %ds", h, m, r);
    } else if (m > 0) {
        std::snprintf(text, sizeof text, "%dm %ds", m, r);
    } else {
        std::snprintf(text, sizeof text, "%ds", r);
    }
    return text;
}

std::string ThreadGetTorrents::RatioText(int64_t allTimeUpload, int64_t allTimeDownload)
{
    if (allTimeDownload <= 0) return "0.00";
    const float ratio = static_cast<float>(allTimeUpload) / static_cast<float>(allTimeDownload);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(ratio));
    return text;
}

uint32_t ThreadGetTorrents::Run()
{
    // The engine is let go on every road before the thread reports its end:
    // the owner may destroy the engine as soon as it has, before this object.
    struct Release {
        ThreadGetTorrents* loop;
        ~Release() { loop->ReleaseEngine(); }
    } release{this};
    if (!statusCallback || !engine || !engine->Session() || IsStopRequested()) return 0;
    while (!IsStopRequested()) {
        if (!RunPass()) return 0;
        HandleAlertsUntilNextPass();
    }
    return 0;
}

void ThreadGetTorrents::HandleAlertsUntilNextPass()
{
    // Alerts are handled as they come rather than at the next pass: a
    // magnet's metadata reaches the store at once (a quit soon after must
    // not lose it), and an added torrent gets its limits at once. At most
    // one round of alerts a slice, however busy the session.
    lt::session& session = *engine->Session();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(passIntervalMs);
    while (!IsStopRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        const auto sliceEnd = std::min(end, now + std::chrono::milliseconds(kSleepSliceMs));
        if (session.wait_for_alert(std::chrono::duration_cast<lt::time_duration>(sliceEnd - now))) {
            engine->HandleQueuedAlerts(*containers);
            std::this_thread::sleep_until(sliceEnd);
        }
    }
}

bool ThreadGetTorrents::RunPass()
{
    if (!containers) containers = std::make_unique<StatusContainers>();
    lt::session& session = *engine->Session();

    // The pass reports the state the library has now: it waits for the answer
    // to its own request, since one handled a pass later would bring back
    // what the previous pass's stops and resumes changed.
    session.post_torrent_updates();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStateUpdateWaitMs);
    while (!engine->HandleQueuedAlerts(*containers) && !IsStopRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        session.wait_for_alert(std::chrono::duration_cast<lt::time_duration>(deadline - now));
    }
    engine->SaveChangedResumeDataWhenDue();
    TakeWrittenCopies();

    Json::Value items(Json::arrayValue);
    uint64_t totalDown = 0;
    uint64_t totalUp = 0;
    std::vector<StatusEntry*>& list = containers->statusList;
    for (size_t i = 0; i < list.size();) {
        if (IsStopRequested()) return false;
        if (!list[i]->status.handle.is_valid()) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // A torrent that leaves the session midway makes the library throw
        // on its handle; it is simply not reported in this pass (the first
        // such failure is logged).
        try {
            ReportTorrent(*list[i], items, totalDown, totalUp);
        } catch (const std::exception& error) {
            ReportFailure("status pass", std::string(), std::string("reading a torrent's status failed: ") + error.what());
        }
        ++i;
    }

    statusCallback(WriteEngineJson(items).c_str());
    Json::Value totals(Json::objectValue);
    totals["totalDownloadSpeed"] = static_cast<Json::UInt64>(totalDown);
    totals["totalUploadSpeed"] = static_cast<Json::UInt64>(totalUp);
    statusCallback(WriteEngineJson(totals).c_str());
    return true;
}

void ThreadGetTorrents::TakeWrittenCopies()
{
    if (!engine->HasUnkeptCopies()) return;
    std::map<std::string, std::string> written;
    engine->WriteUnkeptCopies(&written);
    if (written.empty()) return;
    for (auto handle = containers->awaitingMetadata.begin(); handle != containers->awaitingMetadata.end();) {
        auto entry = containers->statusSet.find(*handle);
        const std::string hex =
            entry == containers->statusSet.end() ? std::string() : HexHash(EngineHash(entry->second.status.info_hashes));
        auto copy = written.find(hex);
        if (copy == written.end()) {
            ++handle;
            continue;
        }
        containers->storedTorrents.emplace(copy->second, *handle);
        handle = containers->awaitingMetadata.erase(handle);
    }
}

void ThreadGetTorrents::ReportTorrent(StatusEntry& entry, Json::Value& items, uint64_t& totalDown, uint64_t& totalUp)
{
    const lt::torrent_status& status = entry.status;
    const lt::torrent_handle& handle = status.handle;
    const std::string raw = RawHash(status.info_hashes);
    const std::string url = engine->SourceUrl(raw);
    const std::string ratio = RatioText(status.all_time_upload, status.all_time_download);

    // A URL add is recorded under its URL, everything else under its hash.
    TorrentRecord record;
    std::string key;
    {
        std::lock_guard<std::mutex> guard(engine->recordsLock);
        auto found = url.empty() ? engine->records.end() : engine->records.find(url);
        if (found != engine->records.end()) {
            engine->records.erase(raw);
            found = engine->records.find(url);
        } else {
            found = engine->records.find(raw);
        }
        if (found == engine->records.end()) return;
        key = found->first;
        record = found->second;
    }
    auto updateRecord = [&](const std::function<void(TorrentRecord&)>& change) {
        std::lock_guard<std::mutex> guard(engine->recordsLock);
        auto found = engine->records.find(key);
        if (found != engine->records.end()) change(found->second);
    };

    // The status carries the metadata (its state updates follow it), so
    // no call into the library's thread is needed for it.
    const std::shared_ptr<const lt::torrent_info> info = status.torrent_file.lock();
    if (!info || !info->is_valid()) return;
    const std::string name = info->name();
    const std::string hex = HexHash(EngineHash(info->info_hashes()));
    // Only a copy that exists: without one the page re-adds the download
    // from its link instead.
    std::string file =
        name.empty() && entry.ShownError().empty() ? std::string()
                                                : TorrentCopyPath(StringToUtf8(engine->StoreFolder()), name, hex);
    if (!file.empty() && ::access(file.c_str(), F_OK) != 0) file.clear();

    if (!record.addedNotified) {
        updateRecord([](TorrentRecord& stored) { stored.addedNotified = true; });
        if (host.balloons && !host.balloons->IsMainWindowForeground()) {
            host.balloons->ShowBalloon(BalloonText(name, "added"));
        }
    }

    const bool finished = status.is_finished;
    if (finished) PostPlayItems(record, *info, name);

    if (DrainRequests(record, entry)) return;

    if (status.state != lt::torrent_status::downloading && status.state != lt::torrent_status::finished &&
        status.state != lt::torrent_status::seeding) {
        return;
    }
    if (record.infoHash.empty() || record.name.empty()) {
        updateRecord([&](TorrentRecord& stored) {
            if (stored.infoHash.empty()) stored.infoHash = raw;
            if (stored.name.empty()) stored.name = name;
        });
    }

    // A torrent the library last saw without peers (a paused one, say) has
    // none to list; asking anyway would cost a round trip per torrent.
    std::vector<lt::peer_info> peers;
    if (status.num_peers > 0) handle.get_peer_info(peers);
    uint64_t down = 0;
    uint64_t up = 0;
    unsigned seeders = 0;
    for (const lt::peer_info& peer : peers) {
        down += static_cast<uint64_t>(std::max(peer.down_speed, 0));
        up += static_cast<uint64_t>(std::max(peer.up_speed, 0));
        if (peer.flags & lt::peer_info::seed) ++seeders;
    }
    totalDown += down;
    totalUp += up;

    int64_t remaining = 0;
    if (!finished && status.total_wanted > 0) remaining = status.total_wanted - status.total_done;

    unsigned percent = 0;
    if (finished) {
        percent = 100;
    } else if (status.total_wanted > 0) {
        percent = static_cast<unsigned>(static_cast<double>(status.total_done) * 100.0 /
                                        static_cast<double>(status.total_wanted));
    }

    std::string containingFolder = record.folder;
    if (finished) {
        const std::string joined = JoinPath(record.folder, name);
        if (IsDirectory(joined)) containingFolder = joined;
    }

    std::string error;
    if (!finished && down == 0 && up == 0) {
        error = (engine->GetVPNState() & VPNRunning) ? entry.ShownError() : kStoppedForVpnText;
    }

    // A torrent the store did not take runs for this run only: its row says so.
    if (error.empty()) error = engine->UnkeptReason(hex);

    if (entry.filesSize < 0) entry.filesSize = RealFilesSize(info->files());

    DownloadItem item;
    item.id = record.number;
    item.url = url;
    item.key = hex;
    item.category = record.category;
    item.containingFolder = containingFolder;
    item.folder = record.folder;
    item.file = file;
    item.percent = percent;
    item.size = entry.filesSize;
    item.downSpeed = down;
    item.upSpeed = up;
    item.eta = EtaText(remaining, down);
    item.peers = static_cast<unsigned>(peers.size());
    item.seeders = seeders;
    item.leechers = static_cast<unsigned>(peers.size() - seeders);
    item.ratio = ratio;
    item.name = name;
    item.paused = (status.flags & lt::torrent_flags::paused) && !(status.flags & lt::torrent_flags::auto_managed);
    item.error = error;
    items.append(DownloadItemJson(item));
}

void ThreadGetTorrents::PostPlayItems(const TorrentRecord& record, const lt::torrent_info& info,
                                      const std::string& name)
{
    const lt::file_storage& files = info.files();
    bool newFile = false;
    for (lt::file_index_t index : files.file_range()) {
        // Padding inside the torrent never reaches the disk.
        if (files.pad_file_at(index)) continue;
        const std::string path = JoinPath(record.folder, files.file_path(index));
        if (!engine->reportedFiles.insert(path).second) continue;
        newFile = true;
        std::wstring file = Utf8ToString(path);
        if (host.mediaTypes.count(MediaExtensionOf(file)) == 0) continue;
        std::lock_guard<std::mutex> guard(workerLock);
        MediaWorkerFor().Add(std::move(file), record.number);
    }
    if (newFile && !record.completedAtInit && host.balloons && !host.balloons->IsMainWindowForeground()) {
        host.balloons->ShowBalloon(BalloonText(name, "completed"));
    }
}

MediaWorker& ThreadGetTorrents::MediaWorkerFor()
{
    if (!mediaWorker) {
        MediaWorkerSetup setup;
        setup.types = host.mediaTypes;
        setup.helperPath = host.mediaHelper;
        setup.limits = host.mediaLimits;
        if (!engine->StoreFolder().empty()) setup.storePath = engine->StoreFolder() + L"/" + kMediaStoreName;
        setup.log = [engine = engine](const std::string& line) { engine->Log(line); };
        setup.post = [this](std::wstring item) {
            const WindowHandle window = host.mainWindow ? host.mainWindow() : 0;
            if (window != 0 && IsWindow(window)) PostPageCall(window, PageCallPlayItemAdded, std::move(item));
        };
        setup.stopRequested = [this] { return IsStopRequested(); };
        mediaWorker = std::make_unique<MediaWorker>(std::move(setup));
    }
    return *mediaWorker;
}

bool ThreadGetTorrents::DrainRequests(const TorrentRecord& record, const StatusEntry& entry)
{
    return engine->CarryOutRequests(record, entry.status.handle, host.mainWindow ? host.mainWindow() : 0,
                                    host.mediaTypes);
}
