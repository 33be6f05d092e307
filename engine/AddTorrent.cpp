// Adding torrents: the http(s) URL, magnet link and torrent file roads.
#include "engine/TorrentEngine.h"

#include "engine/DownloadItem.h"
#include "engine/EngineJson.h"
#include "engine/EngineStore.h"
#include "engine/LinkEntries.h"
#include "runtime/Files.h"
#include "runtime/Text.h"
#include "services/HttpFetcher.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

namespace lt = libtorrent;

namespace {

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

boost::system::error_code EngineError(int value)
{
    return boost::system::error_code(value, lt::libtorrent_category());
}

// Paused and automatically managed, so the library's queue starts it; an
// add of a torrent the session already has answers with that torrent. Called
// after the resume data are read, so their priorities make no link either.
void SetAddOptions(lt::add_torrent_params& params, const std::string& savePath)
{
    KeepLinkEntriesUnmade(params);
    params.save_path = savePath;
    params.flags = (lt::torrent_flags::default_flags & ~lt::torrent_flags::duplicate_is_error) |
                   lt::torrent_flags::paused | lt::torrent_flags::auto_managed;
    params.storage_mode = lt::storage_mode_sparse;
}

TorrentRecord NewRecord(const AddRequest& request, const std::string& savePath)
{
    TorrentRecord record;
    record.number = request.number;
    record.category = request.category;
    record.completedAtInit = request.completedAtInit;
    record.addedNotified = true;
    record.folder = savePath;
    return record;
}

// The first item of an add, before the status loop reports the torrent: the
// row shows at once, whatever the torrent does first (a magnet link waits for
// its metadata, a torrent file may check its data or wait in the queue).
DownloadItem FirstItem(const AddRequest& request, const std::string& savePath, const std::string& hex,
                       const std::string& name)
{
    DownloadItem item;
    item.id = request.number;
    item.folder = savePath;
    item.containingFolder = savePath;
    item.key = hex;
    item.category = request.category;
    item.name = name;
    return item;
}

// An add of a torrent the list already has makes no row: the page hears
// which row holds it instead.
boost::system::error_code Duplicate(const AddRequest& request, const std::string& hex, const StatusCallback& callback)
{
    if (callback) {
        DownloadItem item;
        item.id = request.number;
        item.key = hex;
        item.category = request.category;
        item.duplicate = true;
        callback(DownloadItemsText(item).c_str());
    }
    return EngineError(kErrorDuplicateTorrent);
}

}  // namespace

bool TorrentEngine::IsBeingAdded(const std::string& rawInfoHash) const
{
    return records.count(rawInfoHash) || addedFrom.count(rawInfoHash);
}

bool TorrentEngine::InSession(const std::string& rawInfoHash)
{
    lt::sha1_hash hash;
    std::copy(rawInfoHash.begin(), rawInfoHash.end(), hash.begin());
    return session->find_torrent(hash).is_valid();
}

boost::system::error_code TorrentEngine::AddTorrent(const AddRequest& request, const StatusCallback& callback,
                                                    std::string& balloonName)
{
    std::string savePath;
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        if (!request.id.empty() && records.count(request.id)) return {};
        savePath = request.folder.empty() ? StringToUtf8(downloadFolder) : request.folder;
    }
    if (!session) return EngineError(lt::errors::invalid_session_handle);
    if (StartsWith(request.id, "http://") || StartsWith(request.id, "https://")) {
        return AddFromUrl(request, savePath, callback);
    }
    if (StartsWith(request.id, "magnet:")) return AddFromMagnet(request, savePath, callback);
    return AddTorrentFile(request, savePath, balloonName, callback);
}

boost::system::error_code TorrentEngine::AddFromMagnet(const AddRequest& request, const std::string& savePath,
                                                       const StatusCallback& callback)
{
    lt::error_code error;
    lt::add_torrent_params params = lt::parse_magnet_uri(request.id, error);
    if (error) return error;
    const std::string raw = RawHash(params.info_hashes);
    const std::string hex = HexOfRaw(raw);
    const std::string name = params.name;
    LoadResumeData(StringToUtf8(storeFolder), hex, params.info_hashes, params);
    SetAddOptions(params, savePath);

    TorrentRecord record = NewRecord(request, savePath);
    record.infoHash = raw;
    record.name = name;
    record.addedNotified = false;
    bool known = InSession(raw);
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        known = known || IsBeingAdded(raw);
        if (!known) {
            records[raw] = record;
            addedFrom.erase(raw);
        }
    }
    if (known) return Duplicate(request, hex, callback);
    RememberSource(raw, request.id);
    if (callback) {
        DownloadItem item = FirstItem(request, savePath, hex, name);
        item.url = request.id;
        callback(DownloadItemsText(item).c_str());
    }
    session->async_add_torrent(std::move(params));
    return {};
}

boost::system::error_code TorrentEngine::AddFromUrl(const AddRequest& request, const std::string& savePath,
                                                    const StatusCallback& callback)
{
    // The record goes in first, so a second add of the same URL while this
    // one fetches does nothing.
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        if (records.count(request.id)) return {};
        records[request.id] = NewRecord(request, savePath);
    }
    auto forget = [&] {
        std::lock_guard<std::mutex> guard(recordsLock);
        records.erase(request.id);
    };

    // The library no longer fetches torrent files itself: fetch it here.
    const std::wstring download = storeFolder + FetchTemporaryName();
    std::vector<char> data;
    {
        HttpFetcher fetcher;
        // A torrent file larger than the store reads is no torrent file.
        fetcher.SetMaxBodySize(kMaxLoadFileSize);
        if (!fetcher.DownloadToFile(Utf8ToString(request.id), download)) {
            // A write that failed midway (a full disk) leaves part of it.
            RemoveFile(download);
            forget();
            return EngineError(lt::errors::http_error);
        }
    }
    std::error_code readError;
    const int read = LoadFile(StringToUtf8(download), data, readError);
    RemoveFile(download);
    if (read != 0) {
        forget();
        return EngineError(lt::errors::http_error);
    }
    lt::error_code error;
    auto info = std::make_shared<lt::torrent_info>(data, error, lt::from_span);
    if (error) {
        forget();
        return error;
    }
    const std::string raw = RawHash(info->info_hashes());
    const std::string hex = HexOfRaw(raw);
    if (InSession(raw)) {
        forget();
        return Duplicate(request, hex, callback);
    }
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        if (IsBeingAdded(raw)) {
            records.erase(request.id);
            return Duplicate(request, hex, callback);
        }
    }
    // The page re-adds the download from the store copy at the next start.
    const std::string copy = TorrentCopyPath(StringToUtf8(storeFolder), info->name(), hex);
    // Without a copy the download still runs, its row says why, and the copy
    // is written once the store takes it; meanwhile the page keeps its link.
    KeepStoreCopy(hex, copy, data);

    lt::add_torrent_params params;
    params.ti = info;
    LoadResumeData(StringToUtf8(storeFolder), hex, info->info_hashes(), params);
    params.ti = info;
    SetAddOptions(params, savePath);
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        addedFrom[raw] = copy;
    }
    RememberSource(raw, request.id);
    session->async_add_torrent(std::move(params));
    return {};
}

boost::system::error_code TorrentEngine::AddTorrentFile(const AddRequest& request, const std::string& savePath,
                                                        std::string& balloonName, const StatusCallback& callback)
{
    if (!session) return EngineError(lt::errors::invalid_session_handle);
    // The copy is the file itself, so it keeps every key the library reads.
    std::vector<char> original;
    lt::error_code error = ReadTorrentFile(request.id, original);
    if (error) return error;
    auto info = std::make_shared<lt::torrent_info>(original, error, lt::from_span);
    if (error) return error;
    const std::string raw = RawHash(info->info_hashes());
    const std::string hex = HexOfRaw(raw);
    bool known = InSession(raw);
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        known = known || IsBeingAdded(raw);
    }
    if (known) return Duplicate(request, hex, callback);
    if (request.category == "outside") balloonName = info->name();

    const std::string copy = TorrentCopyPath(StringToUtf8(storeFolder), info->name(), hex);
    const bool copied = KeepStoreCopy(hex, copy, original);

    TorrentRecord record = NewRecord(request, savePath);
    record.name = info->name();
    record.infoHash = raw;
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        // Another add of the same torrent may have won the race meanwhile.
        known = IsBeingAdded(raw);
        if (!known) {
            records[raw] = record;
            addedFrom[raw] = request.id;
        }
    }
    if (known) return Duplicate(request, hex, callback);

    lt::add_torrent_params params;
    params.ti = info;
    LoadResumeData(StringToUtf8(storeFolder), hex, info->info_hashes(), params);
    params.ti = info;
    SetAddOptions(params, savePath);
    RememberSource(raw, std::string());
    // Added before this returns, and the answer to whoever handed the file
    // over waits for the return: "taken" means the engine has the torrent and
    // the store its copy, or, when the store refused the copy, the row that
    // says why has been sent.
    session->add_torrent(std::move(params), error);
    if (error) {
        std::lock_guard<std::mutex> guard(recordsLock);
        records.erase(raw);
        addedFrom.erase(raw);
        return error;
    }
    if (callback) {
        DownloadItem item = FirstItem(request, savePath, hex, info->name());
        // Without a copy in the store the page keeps the file it came from,
        // and the row says why the torrent is not kept.
        item.file = copied ? copy : request.id;
        if (!copied) item.error = UnkeptReason(hex);
        item.size = info->total_size();
        // The page's own figure until the status loop reports one: a check of
        // the data starts from nothing.
        item.percent = request.completedAtInit ? 100 : 0;
        callback(DownloadItemsText(item).c_str());
    }
    return {};
}

bool TorrentEngine::KeepStoreCopy(const std::string& hex, const std::string& copy, const std::vector<char>& bytes)
{
    // A copy already there and the same is left alone: a start re-adds every
    // download from its copy, and rewriting them all costs two syncs each.
    std::vector<char> stored;
    std::error_code readError;
    if (LoadFile(copy, stored, readError, bytes.size() + 1) == 0 && stored == bytes) return true;
    // A failure is logged by the store's writer, once for a run of them.
    if (SaveStoreFile(copy, bytes)) return true;
    const int cause = errno;
    std::string folder = StringToUtf8(storeFolder);
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::lock_guard<std::mutex> guard(copiesLock);
    unkeptCopies[hex] = {copy, bytes,
                         "Not kept for the next start: \"" + folder + "\" cannot be written: " + std::strerror(cause)};
    return false;
}

std::string TorrentEngine::UnkeptReason(const std::string& hex)
{
    std::lock_guard<std::mutex> guard(copiesLock);
    auto found = unkeptCopies.find(hex);
    return found == unkeptCopies.end() ? std::string() : found->second.reason;
}

bool TorrentEngine::HasUnkeptCopies()
{
    std::lock_guard<std::mutex> guard(copiesLock);
    return !unkeptCopies.empty();
}

void TorrentEngine::ForgetUnkeptCopy(const std::string& hex)
{
    std::lock_guard<std::mutex> guard(copiesLock);
    unkeptCopies.erase(hex);
}

void TorrentEngine::WriteUnkeptCopies(std::map<std::string, std::string>* written)
{
    std::lock_guard<std::mutex> writing(copiesWriteLock);
    std::map<std::string, UnkeptCopy> waiting;
    {
        std::lock_guard<std::mutex> guard(copiesLock);
        waiting = unkeptCopies;
    }
    // Written outside the lock: a slow disk holds up no one else.
    for (const auto& [hex, copy] : waiting) {
        if (!SaveStoreFile(copy.path, copy.bytes)) continue;
        bool removed = false;
        {
            std::lock_guard<std::mutex> guard(copiesLock);
            removed = unkeptCopies.erase(hex) == 0;
        }
        // Removed while it was written: the copy must not list it again.
        if (removed) {
            RemoveFile(Utf8ToString(copy.path));
            continue;
        }
        if (written) (*written)[hex] = copy.path;
    }
}

void TorrentEngine::RememberSource(const std::string& rawInfoHash, const std::string& url)
{
    // A torrent the session already has keeps the source it was first added
    // from, as an add of it answers with that torrent.
    lt::sha1_hash hash;
    std::copy(rawInfoHash.begin(), rawInfoHash.end(), hash.begin());
    const bool inSession = session->find_torrent(hash).is_valid();
    std::lock_guard<std::mutex> guard(recordsLock);
    if (inSession) {
        if (!url.empty()) sourceUrls.emplace(rawInfoHash, url);
    } else if (url.empty()) {
        sourceUrls.erase(rawInfoHash);
    } else {
        sourceUrls[rawInfoHash] = url;
    }
}
