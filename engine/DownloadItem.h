// One download as the page's downloads tab reads it. Every item the page
// gets (a status pass, the first item of an add, the row of a failed add)
// is written by this one builder, so none lacks a key the page reads.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

struct DownloadItem {
    std::string id;  // the request number
    std::string url;
    std::string key;  // 40 lower-case hex digits; empty when not known
    std::string category;
    std::string containingFolder;
    std::string folder;
    std::string file;
    unsigned percent = 0;
    int64_t size = 0;  // bytes of the torrent's real files
    uint64_t downSpeed = 0;
    uint64_t upSpeed = 0;
    // Empty while nothing comes in: there is no time to tell.
    std::string eta;
    unsigned peers = 0;
    unsigned seeders = 0;
    unsigned leechers = 0;
    std::string ratio = "0.00";
    std::string name;
    bool paused = false;
    std::string error;
    // An add of a torrent the list already has: `key` names the row that
    // holds it, and no row is made for this request.
    bool duplicate = false;
};

Json::Value DownloadItemJson(const DownloadItem& item);
// A JSON array of the one item, as the status callback takes it.
std::string DownloadItemsText(const DownloadItem& item);
