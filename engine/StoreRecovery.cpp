#include "engine/StoreRecovery.h"

#include "engine/EngineJson.h"
#include "engine/EngineStore.h"
#include "runtime/FailureLog.h"
#include "runtime/Files.h"
#include "runtime/Text.h"

#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>

namespace lt = libtorrent;

namespace {

// The entry the page would have stored for the torrent, as far as the store
// tells: where it downloads to and whether it was paused come from its resume
// file when there is one.
Json::Value EntryOf(const lt::torrent_info& info, const std::string& copy, const std::string& storeFolder,
                    const std::string& hex)
{
    Json::Value entry(Json::objectValue);
    entry["key"] = hex;
    entry["name"] = info.name();
    entry["category"] = "Other";
    entry["file"] = copy;
    entry["url"] = "";
    entry["folder"] = "";
    entry["containingFolder"] = "";
    entry["paused"] = false;
    entry["badge_info"] = Json::Value(Json::objectValue);
    std::vector<char> data;
    std::error_code readError;
    if (LoadFile(ResumeFilePath(storeFolder, hex), data, readError) != 0 || data.empty()) return entry;
    lt::error_code error;
    const lt::add_torrent_params saved = lt::read_resume_data(data, error);
    if (error || HexHash(EngineHash(saved.info_hashes)) != hex) return entry;
    entry["folder"] = saved.save_path;
    entry["containingFolder"] = saved.save_path;
    entry["paused"] = (saved.flags & lt::torrent_flags::paused) && !(saved.flags & lt::torrent_flags::auto_managed);
    return entry;
}

bool IsRegularFile(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Entries whose torrent file is gone (the store was moved from another
// folder, or the file the torrent was added from was deleted) are pointed at
// the store's copy: the one of the same name, else the one of their key.
// Returns how many were.
int FindMovedCopies(Json::Value& list, const std::map<std::string, std::string>& copyByName,
                    const std::map<std::string, std::string>& copyByHex)
{
    int corrected = 0;
    for (Json::Value& entry : list) {
        if (!entry.isObject() || !entry["file"].isString()) continue;
        const std::string file = entry["file"].asString();
        if (file.empty() || IsRegularFile(file)) continue;
        auto copy = copyByName.find(std::filesystem::path(file).filename().string());
        if (copy == copyByName.end() && entry["key"].isString()) {
            copy = copyByHex.find(entry["key"].asString());
            if (copy == copyByHex.end()) continue;
        } else if (copy == copyByName.end()) {
            continue;
        }
        if (copy->second == file) continue;
        entry["file"] = copy->second;
        ++corrected;
    }
    return corrected;
}

}  // namespace

int RelistStoredTorrents(const std::wstring& listPath, const std::string& storeFolder)
{
    Json::Value list(Json::arrayValue);
    std::wstring text;
    const int32_t read = ReadTextFile(listPath, text);
    if (read == FileOk && !text.empty()) {
        if (!ParseEngineJson(StringToUtf8(text), list) || !list.isArray()) return -1;
    } else if (read != FileOk && read != FileCannotOpen) {
        return -1;
    }

    std::set<std::string> listed;
    for (const Json::Value& entry : list) {
        if (entry.isObject() && entry["key"].isString()) listed.insert(entry["key"].asString());
    }

    std::set<std::string> copies;
    std::vector<std::string> resumeFiles;
    int added = 0;
    std::error_code error;
    std::vector<std::filesystem::path> names;
    for (const auto& file : std::filesystem::directory_iterator(storeFolder, error)) names.push_back(file.path());
    // The order of the folder is no order: the list grows in name order.
    std::sort(names.begin(), names.end());
    // The store's copies by their file name and by their info-hash.
    std::map<std::string, std::string> copyByName;
    std::map<std::string, std::string> copyByHex;
    for (const std::filesystem::path& path : names) {
        const std::string hex = HexOfStoreName(path.filename().string(), ".torrent", true);
        if (hex.empty()) continue;
        copyByName.emplace(path.filename().string(), path.string());
        copyByHex.emplace(hex, path.string());
    }
    const int corrected = FindMovedCopies(list, copyByName, copyByHex);
    for (const std::filesystem::path& path : names) {
        const std::string name = path.filename().string();
        const std::string resumeHex = HexOfStoreName(name, ".resume", false);
        if (!resumeHex.empty()) {
            resumeFiles.push_back(resumeHex);
            continue;
        }
        const std::string hex = HexOfStoreName(name, ".torrent", true);
        if (hex.empty()) continue;
        copies.insert(hex);
        if (listed.count(hex) != 0) continue;
        std::vector<char> bytes;
        if (ReadTorrentFile(path.string(), bytes)) continue;
        lt::error_code parseError;
        const lt::torrent_info info(bytes, parseError, lt::from_span);
        // A copy that is not whole, or not of the torrent its name says, is
        // left where it is for the user to see.
        if (parseError || HexHash(EngineHash(info.info_hashes())) != hex) continue;
        list.append(EntryOf(info, path.string(), storeFolder, hex));
        listed.insert(hex);
        ++added;
    }
    // One write, however many entries were added or corrected.
    if (added + corrected > 0 &&
        !ReportWrite("list", ToNativePath(listPath),
                     WriteTextFile(listPath, Utf8ToString(WriteEngineJson(list)), TextEncodingUtf8) == FileOk))
        return -1;
    for (const std::string& hex : resumeFiles) {
        if (copies.count(hex) == 0 && listed.count(hex) == 0)
            RemoveFile(Utf8ToString(ResumeFilePath(storeFolder, hex)));
    }
    return added + corrected;
}
