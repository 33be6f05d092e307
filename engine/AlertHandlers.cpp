// The alert cases besides the add answer and the state update: metadata,
// tracker and file errors, finished and paused torrents, resume-data answers.
#include "engine/TorrentEngine.h"

#include "engine/EngineStore.h"
#include "engine/ResumeStore.h"
#include "engine/StatusContainers.h"
#include "runtime/FailureLog.h"
#include "runtime/Text.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>

namespace lt = libtorrent;

namespace {

constexpr const char* kConnectionErrorText = "Connection error";
// A tracker's failure text comes from the network: only this much of it is
// kept, room enough for any real explanation (the row's tooltip shows it whole).
constexpr size_t kTrackerTextBytes = 4096;

// The status entry of a torrent the status thread knows; null when it knows
// none under that handle.
StatusEntry* EntryOf(StatusContainers& containers, const lt::torrent_handle& handle)
{
    if (!handle.is_valid()) return nullptr;
    auto found = containers.statusSet.find(handle);
    return found == containers.statusSet.end() ? nullptr : &found->second;
}

}  // namespace

bool AcceptAllTorrents(const lt::torrent_status&)
{
    return true;
}

bool TorrentEngine::HandleQueuedAlerts(StatusContainers& containers)
{
    if (!session) return false;
    bool stateUpdate = false;
    {
        std::lock_guard<std::mutex> guard(alertLock);
        std::vector<lt::alert*> alerts;
        session->pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            stateUpdate = stateUpdate || alert->type() == lt::state_update_alert::alert_type;
            // A torrent can leave the session between its alert and our calls on
            // its handle; the library then throws. That alert is done with;
            // the first such failure is logged.
            try {
                HandleAlert(alert, containers);
            } catch (const std::exception& error) {
                ReportFailure("alert handling", std::string(),
                              std::string("handling the alert \"") + alert->what() + "\" failed: " + error.what());
            }
        }
    }
    // The batch's resume files synced together (each file and the store
    // folder once; never the whole file system, whose other writers' data
    // are none of ours) instead of one by one, which on a slow disk would
    // hold the loop for the whole batch. Outside the alert lock, so the save
    // at exit can pop meanwhile.
    if (!storeSyncs.Empty()) storeSyncs.Sync();
    return stateUpdate;
}

void TorrentEngine::SaveChangedResumeDataWhenDue()
{
    if (!session) return;
    const auto now = std::chrono::steady_clock::now();
    if (nextResumeSave == std::chrono::steady_clock::time_point{}) nextResumeSave = now + resumeSaveInterval;
    if (now < nextResumeSave) return;
    nextResumeSave = now + resumeSaveInterval;
    RequestChangedResumeData();
}

void TorrentEngine::RequestChangedResumeData()
{
    if (!session) return;
    const std::vector<lt::torrent_status> statuses = session->get_torrent_status(AcceptAllTorrents, {});
    for (const lt::torrent_status& status : statuses) {
        // Torrents that need no save keep the resume file they have.
        if (!status.handle.is_valid() || !status.has_metadata || !status.need_save_resume) continue;
        RequestResumeData(status.handle);
    }
}

bool TorrentEngine::RequestResumeData(const lt::torrent_handle& handle)
{
    // Counted first, so an answer popped at once on another thread never
    // takes the count below zero.
    {
        std::lock_guard<std::mutex> guard(resumeCountLock);
        ++pendingResumeSaves;
    }
    try {
        handle.save_resume_data({});
        return true;
    } catch (const std::exception&) {
        // A handle of a torrent that already left the session: no answer comes.
        ResumeDataAnswered();
        return false;
    }
}

void TorrentEngine::ResumeDataAnswered()
{
    std::lock_guard<std::mutex> guard(resumeCountLock);
    if (pendingResumeSaves > 0) --pendingResumeSaves;
}

int32_t TorrentEngine::PendingResumeSaves()
{
    std::lock_guard<std::mutex> guard(resumeCountLock);
    return pendingResumeSaves;
}

// A magnet link's metadata arrived: its torrent file goes into the store.
void TorrentEngine::OnMetadataReceived(lt::alert* alert, StatusContainers& containers)
{
    const lt::torrent_handle& handle = static_cast<lt::metadata_received_alert*>(alert)->handle;
    if (!handle.is_valid()) return;
    const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
    if (!info || !info->is_valid()) return;
    const std::string hex = HexHash(EngineHash(info->info_hashes()));
    const std::string path = TorrentCopyPath(StringToUtf8(storeFolder), info->name(), hex);
    // Without its copy the torrent stays a magnet link for the status loop
    // until the store takes the copy (see TakeWrittenCopies).
    if (!KeepStoreCopy(hex, path, MakeTorrentFile(*info))) return;
    containers.storedTorrents.emplace(path, handle);
    containers.awaitingMetadata.erase(handle);
}

// The fixed text says only that the tracker failed; the tracker's own reason
// or the library's says why.
void TorrentEngine::OnTrackerError(lt::alert* alert, StatusContainers& containers)
{
    auto* failed = static_cast<lt::tracker_error_alert*>(alert);
    StatusEntry* entry = EntryOf(containers, failed->handle);
    if (!entry) return;
    std::string reason = failed->failure_reason();
    if (reason.empty() && failed->error) reason = failed->error.message();
    reason = Utf8Prefix(reason, kTrackerTextBytes);
    entry->trackerError = reason.empty() ? std::string(kConnectionErrorText) : kConnectionErrorText + (": " + reason);
    containers.RebuildStatusList();
}

// A tracker answered: an earlier failure no longer holds.
void TorrentEngine::OnTrackerReply(lt::alert* alert, StatusContainers& containers)
{
    if (StatusEntry* entry = EntryOf(containers, static_cast<lt::tracker_reply_alert*>(alert)->handle)) {
        entry->trackerError.clear();
    }
}

// A finished torrent needs fewer connections and a save of what it has.
void TorrentEngine::OnTorrentFinished(lt::alert* alert)
{
    const lt::torrent_handle& handle = static_cast<lt::torrent_finished_alert*>(alert)->handle;
    if (!handle.is_valid()) return;
    handle.set_max_connections(maxConnectionsPerTorrent / 2);
    RequestResumeData(handle);
}

void TorrentEngine::OnResumeDataSaved(lt::alert* alert, StatusContainers& containers)
{
    auto* saved = static_cast<lt::save_resume_data_alert*>(alert);
    // An answer that arrives after its torrent was removed must not bring
    // the removed torrent's ".resume" back. A failed write keeps the earlier
    // file whole and is logged (no window waits for it). The file is synced
    // with the rest of the batch; it is written before the answer counts, so
    // the save at exit's sync, which waits for the count, covers it.
    if (saved->handle.is_valid()) WriteResumeFile(StringToUtf8(storeFolder), saved->params, &storeSyncs);
    ResumeDataAnswered();
    RemoveIfNotStored(saved->handle, containers);
}

void TorrentEngine::OnResumeDataFailed(lt::alert* alert, StatusContainers& containers)
{
    ResumeDataAnswered();
    RemoveIfNotStored(static_cast<lt::save_resume_data_failed_alert*>(alert)->handle, containers);
}

void TorrentEngine::OnTorrentPaused(lt::alert* alert)
{
    const lt::torrent_handle& handle = static_cast<lt::torrent_paused_alert*>(alert)->handle;
    if (!handle.is_valid()) return;
    RequestResumeData(handle);
}

void TorrentEngine::OnFileError(lt::alert* alert, StatusContainers& containers)
{
    auto* failed = static_cast<lt::file_error_alert*>(alert);
    // A write the disk refused (full, read-only, not allowed) leaves the
    // torrent only uploading, unpaused and with no error of its own, and the
    // library would try again on its own only minutes later: it is stopped
    // as the user's pause does, so its row tells why and offers the start
    // that tries again.
    const bool writeRefused =
        failed->handle.is_valid() && (failed->handle.flags() & lt::torrent_flags::upload_mode);
    if (writeRefused) {
        failed->handle.unset_flags(lt::torrent_flags::auto_managed);
        failed->handle.pause();
    }
    if (StatusEntry* entry = EntryOf(containers, failed->handle)) {
        entry->errorText = ErrorTextOf(failed->error);
        if (writeRefused) entry->writeError = entry->errorText;
        containers.RebuildStatusList();
    }
}

// A torrent that waits for no metadata and has no torrent file in the store
// is none the program keeps: once its resume data are answered it leaves the
// session, its data staying on disk.
void TorrentEngine::RemoveIfNotStored(const lt::torrent_handle& handle, StatusContainers& containers)
{
    if (!session || !handle.is_valid()) return;
    if (containers.awaitingMetadata.count(handle) != 0) return;
    const bool stored = std::any_of(containers.storedTorrents.begin(), containers.storedTorrents.end(),
                                    [&](const auto& entry) { return entry.second == handle; });
    if (stored) return;
    session->remove_torrent(handle, {});
}
