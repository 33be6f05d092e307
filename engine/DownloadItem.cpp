/*
 * Builds the JSON object the page reads from a DownloadItem, one key per field. The speeds are
 * written as unsigned 64-bit integers and the size as decimal text. It also wraps a single item in
 * an array and writes it out as text.
 */
#include "engine/DownloadItem.h"

#include "engine/EngineJson.h"

Json::Value DownloadItemJson(const DownloadItem& item)
{
    Json::Value json(Json::objectValue);
    json["id"] = item.id;
    json["url"] = item.url;
    json["key"] = item.key;
    json["category"] = item.category;
    json["containingFolder"] = item.containingFolder;
    json["folder"] = item.folder;
    json["file"] = item.file;
    json["percent"] = item.percent;
    // Decimal text: sizes beyond 2^53 bytes stay exact for the page.
    json["size"] = std::to_string(item.size);
    // The cast writes the speed as an unsigned 64-bit JSON integer.
    json["downSpeed"] = static_cast<Json::UInt64>(item.downSpeed);
    json["upSpeed"] = static_cast<Json::UInt64>(item.upSpeed);
    json["eta"] = item.eta;
    json["peers"] = item.peers;
    json["seeders"] = item.seeders;
    json["leechers"] = item.leechers;
    json["ratio"] = item.ratio;
    json["name"] = item.name;
    json["paused"] = item.paused;
    json["error"] = item.error;
    // Only on the answer to an add of a torrent already listed.
    if (item.duplicate) json["duplicate"] = true;
    return json;
}

// For example, an item with id "7" yields a one-element array whose only object has "id" set to
// "7".
std::string DownloadItemsText(const DownloadItem& item)
{
    Json::Value items(Json::arrayValue);
    items.append(DownloadItemJson(item));
    return WriteEngineJson(items);
}
