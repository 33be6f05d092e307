// The engine's reactions to the library's alerts: one small handler per type.
#include "engine/TorrentEngine.h"

#include "engine/EngineStore.h"
#include "engine/StatusContainers.h"

#include <libtorrent/alert_types.hpp>

namespace lt = libtorrent;

// Sends each alert to the handler for its type; a null alert or a type not listed here is ignored.
// Each handler casts the alert to its concrete type, so a case must only reach the handler written
// for that type.
void TorrentEngine::HandleAlert(lt::alert* alert, StatusContainers& containers)
{
    if (!alert) return;
    switch (alert->type()) {
    case lt::metadata_received_alert::alert_type:
        OnMetadataReceived(alert, containers);
        break;
    case lt::add_torrent_alert::alert_type:
        OnTorrentAdded(alert, containers);
        break;
    case lt::state_update_alert::alert_type:
        OnStateUpdate(alert, containers);
        break;
    case lt::tracker_error_alert::alert_type:
        OnTrackerError(alert, containers);
        break;
    case lt::tracker_reply_alert::alert_type:
        OnTrackerReply(alert, containers);
        break;
    case lt::torrent_finished_alert::alert_type:
        OnTorrentFinished(alert);
        break;
    case lt::save_resume_data_alert::alert_type:
        OnResumeDataSaved(alert, containers);
        break;
    case lt::save_resume_data_failed_alert::alert_type:
        OnResumeDataFailed(alert, containers);
        break;
    case lt::torrent_paused_alert::alert_type:
        OnTorrentPaused(alert);
        break;
    case lt::file_error_alert::alert_type:
        OnFileError(alert, containers);
        break;
    default:
        break;
    }
}

// The answer to an add: the torrent joins the status containers.
void TorrentEngine::OnTorrentAdded(lt::alert* alert, StatusContainers& containers)
{
    auto* added = static_cast<lt::add_torrent_alert*>(alert);
    // A torrent added with its info carries its hashes there; one added from a link has only the
    // params' hashes. Either way the key matches the one the add recorded in addedFrom.
    const std::string raw = RawHash(added->params.ti ? added->params.ti->info_hashes() : added->params.info_hashes);
    std::string torrentFile;
    {
        // The record is taken out before the error check, so a failed add leaves nothing behind in
        // addedFrom.
        std::lock_guard<std::mutex> guard(recordsLock);
        auto found = addedFrom.find(raw);
        if (found != addedFrom.end()) {
            torrentFile = found->second;
            addedFrom.erase(found);
        }
    }
    if (added->error) return;
    const lt::torrent_handle& handle = added->handle;
    // Removed again before this answer was handled: nothing to report.
    if (!handle.is_valid()) return;
    // A torrent added from a stored file already has its metadata; any other torrent waits in
    // awaitingMetadata for it.
    if (!torrentFile.empty()) {
        containers.storedTorrents.emplace(torrentFile, handle);
    } else {
        containers.awaitingMetadata.insert(handle);
    }
    handle.set_max_connections(maxConnectionsPerTorrent);
    // In the library, -1 uploads and 0 rate limits mean no limit.
    handle.set_max_uploads(-1);
    handle.set_upload_limit(0);
    handle.set_download_limit(0);

    lt::torrent_status status = handle.status();
    std::string errorText = ErrorTextOf(status);
    auto [entry, inserted] = containers.statusSet.try_emplace(handle, StatusEntry{std::move(status), std::move(errorText), {}, {}});
    // An add of a torrent the session already had answers with the same
    // handle: it is listed once.
    if (inserted) containers.statusList.push_back(&entry->second);
}

// The answer to post_torrent_updates.
void TorrentEngine::OnStateUpdate(lt::alert* alert, StatusContainers& containers)
{
    auto* update = static_cast<lt::state_update_alert*>(alert);
    bool changed = false;
    for (const lt::torrent_status& status : update->status) {
        auto found = containers.statusSet.find(status.handle);
        // A status for a handle that OnTorrentAdded never listed is skipped.
        if (found == containers.statusSet.end()) continue;
        const lt::torrent_status& known = found->second.status;
        // Only a change of state or of the paused or auto-managed flags rebuilds the list. Rates
        // and progress are updated in place.
        constexpr lt::torrent_flags_t watched = lt::torrent_flags::paused | lt::torrent_flags::auto_managed;
        if (known.state != status.state || (known.flags & watched) != (status.flags & watched)) changed = true;
        found->second.status = status;
        found->second.errorText = ErrorTextOf(status);
        // Once the torrent leaves upload mode, the stored write error is cleared. While it stays
        // in upload mode with no status error, the stored write error is shown instead.
        if (!(status.flags & lt::torrent_flags::upload_mode)) {
            found->second.writeError.clear();
        } else if (found->second.errorText.empty()) {
            found->second.errorText = found->second.writeError;
        }
    }
    if (changed) containers.RebuildStatusList();
}
