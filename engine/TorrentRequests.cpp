// The page's stop, resume and remove requests: queued on the UI thread,
// carried out by the status loop torrent by torrent.
#include "engine/TorrentEngine.h"

#include "engine/EngineStore.h"
#include "runtime/Files.h"
#include "runtime/Text.h"

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <filesystem>
#include <functional>
#include <cstdlib>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace lt = libtorrent;

namespace {

constexpr int32_t kRemoveKeepData = 0;
constexpr int32_t kRemoveDeleteData = 1;
constexpr int32_t kRemoveDone = -1;

// Removes the torrent and deletes its files. The engine's disk back-end
// deletes them through the save folder's descriptor (EngineDiskIo): nothing
// a link below the folder points at, however the folders change meanwhile,
// and no file another torrent of the session still lists (the same album made
// with another piece size, say). Folders the torrent made go too once empty.
void RemoveAndDeleteUnsharedFiles(lt::session& session, const lt::torrent_handle& handle)
{
    session.remove_torrent(handle, lt::session_handle::delete_files);
}

}  // namespace

void TorrentEngine::StopTorrent(const char* id)
{
    if (!id) return;
    std::lock_guard<std::mutex> guard(queueLock);
    stopRequests.insert(id);
}

void TorrentEngine::ResumeTorrent(const char* id)
{
    if (!id) return;
    std::lock_guard<std::mutex> guard(queueLock);
    resumeRequests.insert(id);
}

void TorrentEngine::RemoveTorrent(const std::vector<std::wstring>& arguments)
{
    if (arguments.empty()) return;
    // Deleting the user's files needs the exact text "true"; anything else (a
    // script's boolean false arrives as "") keeps them.
    const int32_t mode = arguments.size() == 2 && arguments[1] == L"true" ? kRemoveDeleteData : kRemoveKeepData;
    const std::string id = StringToUtf8(arguments[0]);
    {
        std::lock_guard<std::mutex> guard(queueLock);
        // An earlier request, or a removal already done, keeps its value.
        removeRequests.emplace(id, mode);
    }
    {
        std::lock_guard<std::mutex> guard(removalListenerLock);
        if (removalListener) removalListener(id);
    }
    // The store copy goes now, not when the status loop gets to it: the
    // start after a crash meanwhile would list the removed torrent again.
    std::string raw;
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        for (const auto& [key, record] : records)
            if (record.number == id) raw = record.infoHash;
    }
    if (raw.empty() || storeFolder.empty()) return;
    const std::string hex = HexOfRaw(raw);
    ForgetUnkeptCopy(hex);
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(StringToUtf8(storeFolder), error)) {
        if (HexOfStoreName(file.path().filename().string(), ".torrent", true) == hex)
            RemoveFile(Utf8ToString(file.path().string()));
    }
}

void TorrentEngine::SetRemovalListener(std::function<void(const std::string& id)> listener)
{
    std::lock_guard<std::mutex> guard(removalListenerLock);
    removalListener = std::move(listener);
}

bool TorrentEngine::CarryOutRequests(const TorrentRecord& record, const lt::torrent_handle& handle,
                                     WindowHandle window, const MediaTypeMap& mediaTypes)
{
    bool removed = false;
    const bool actedOn = CarryOutQueuedRequests(record, handle, window, mediaTypes, removed);
    if (removed) {
        // Erased once the queue lock is let go: no two engine locks are held at once.
        std::lock_guard<std::mutex> recordsGuard(recordsLock);
        for (auto entry = records.begin(); entry != records.end();) {
            entry = entry->second.number == record.number ? records.erase(entry) : std::next(entry);
        }
    }
    return actedOn;
}

bool TorrentEngine::CarryOutQueuedRequests(const TorrentRecord& record, const lt::torrent_handle& handle,
                                           WindowHandle window, const MediaTypeMap& mediaTypes, bool& removed)
{
    std::lock_guard<std::mutex> guard(queueLock);
    bool actedOn = false;

    if (stopRequests.erase(record.number) != 0) {
        handle.unset_flags(lt::torrent_flags::auto_managed);
        handle.pause({});
        actedOn = true;
    }
    if (resumeRequests.erase(record.number) != 0) {
        // A torrent stopped by an error (a full disk) stays stopped until its
        // error is cleared: the user's start is the word to try again. A
        // refused write left it only uploading: it downloads again.
        handle.clear_error();
        handle.unset_flags(lt::torrent_flags::upload_mode);
        handle.set_flags(lt::torrent_flags::auto_managed);
        handle.resume();
        actedOn = true;
    }

    auto removal = removeRequests.find(record.number);
    if (removal == removeRequests.end()) return actedOn;
    if (removal->second == kRemoveDone) return true;

    const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
    if (info && info->is_valid()) {
        const lt::file_storage& files = info->files();
        for (lt::file_index_t index : files.file_range()) {
            const std::string path = JoinPath(record.folder, files.file_path(index));
            if (reportedFiles.erase(path) == 0) continue;
            if (mediaTypes.count(MediaExtensionOf(Utf8ToString(path))) == 0) continue;
            if (window != 0 && IsWindow(window)) PostPageCall(window, PageCallPlayItemDeleted, Utf8ToString(path));
        }
    }

    if (removal->second == kRemoveDeleteData) {
        RemoveAndDeleteUnsharedFiles(*session, handle);
    } else {
        session->remove_torrent(handle, {});
    }
    removal->second = kRemoveDone;
    removed = true;

    if (info && info->is_valid()) {
        const std::string store = StringToUtf8(storeFolder);
        const std::string hex = HexHash(EngineHash(info->info_hashes()));
        ForgetUnkeptCopy(hex);
        RemoveFile(Utf8ToString(ResumeFilePath(store, hex)));
        if (!info->name().empty()) RemoveFile(Utf8ToString(TorrentCopyPath(store, info->name(), hex)));
    }
    return true;
}
