// What the status thread knows of the torrents it reports; kept up to date
// by the alert handler on the same thread, so no lock guards it.
#pragma once

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct StatusEntry {
    libtorrent::torrent_status status;
    // The error text reported for the torrent: the library's error, or what
    // an alert handler put here (the status itself holds no text).
    std::string errorText;
    // The last tracker failure, kept until a tracker answers again: the
    // status holds no trace of it, so a state update must not wipe it.
    std::string trackerError;
    // A write the disk refused (a full disk): the library then only uploads
    // and its status holds no error, so the text is kept while that lasts.
    std::string writeError;

    // The text to report: the torrent's own error while it lasts, else a
    // tracker failure that still holds.
    const std::string& ShownError() const { return errorText.empty() ? trackerError : errorText; }
    // Bytes of the torrent's real files (padding left out); -1 until the
    // metadata was first seen. The metadata never changes, so neither does it.
    int64_t filesSize = -1;
};

struct StatusContainers {
    StatusContainers() : statusSet(17) { statusSet.max_load_factor(1.0f); }

    // The last known status of every torrent the program added, by handle.
    std::unordered_map<libtorrent::torrent_handle, StatusEntry> statusSet;
    // The torrents in report order.
    std::vector<StatusEntry*> statusList;
    // Torrents without a stored torrent file yet (magnet links).
    std::set<libtorrent::torrent_handle> awaitingMetadata;
    // UTF-8 path of a torrent's torrent file -> the torrent.
    std::multimap<std::string, libtorrent::torrent_handle> storedTorrents;

    void RebuildStatusList()
    {
        statusList.clear();
        for (auto& [handle, entry] : statusSet) statusList.push_back(&entry);
    }
};

// The error text of a fresh status: the library's message, else empty.
// The text a user reads for an error of the library or the system: a full
// disk is told as such, whatever words the system has for it.
inline std::string ErrorTextOf(const libtorrent::error_code& error)
{
    if (!error) return std::string();
    if (error == boost::system::errc::no_space_on_device || error.value() == EDQUOT) return "Not enough disk space";
    return error.message();
}

inline std::string ErrorTextOf(const libtorrent::torrent_status& status)
{
    return ErrorTextOf(status.errc);
}
