#include "engine/EngineStore.h"

#include "runtime/FailureLog.h"
#include "runtime/Files.h"
#include "runtime/Text.h"

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/read_resume_data.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace lt = libtorrent;

lt::sha1_hash EngineHash(const lt::info_hash_t& hashes)
{
    return hashes.has_v1() ? hashes.v1 : hashes.get_best();
}

std::string RawHash(const lt::info_hash_t& hashes)
{
    return EngineHash(hashes).to_string();
}

std::string HexOfRaw(const std::string& raw)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return hex;
}

std::string HexHash(const lt::sha1_hash& hash)
{
    return HexOfRaw(hash.to_string());
}

std::string TorrentCopyPath(const std::string& storeFolder, const std::string& name, const std::string& hex)
{
    std::string safeName = name;
    std::replace(safeName.begin(), safeName.end(), '/', '_');
    const std::string ending = "." + hex + ".torrent";
    return storeFolder + Utf8Prefix(safeName, kMaxFileNameBytes - ending.size()) + ending;
}

std::string HexOfStoreName(const std::string& name, const std::string& ending, bool withName)
{
    constexpr size_t kHexDigits = 40;
    if (name.size() < kHexDigits + ending.size() + (withName ? 1 : 0)) return std::string();
    if (name.compare(name.size() - ending.size(), ending.size(), ending) != 0) return std::string();
    const size_t at = name.size() - ending.size() - kHexDigits;
    if (withName ? name[at - 1] != '.' : at != 0) return std::string();
    const std::string hex = name.substr(at, kHexDigits);
    const bool lowerHex = std::all_of(hex.begin(), hex.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 && !std::isupper(static_cast<unsigned char>(c));
    });
    return lowerHex ? hex : std::string();
}

std::wstring FetchTemporaryName()
{
    return NewCompactGuid() + L".download";
}

bool IsFetchTemporaryName(const std::string& name)
{
    static const std::string ending = ".download";
    constexpr size_t kGuidDigits = 32;
    if (name.size() != kGuidDigits + ending.size() || name.compare(kGuidDigits, ending.size(), ending) != 0) return false;
    return std::all_of(name.begin(), name.begin() + kGuidDigits,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string ResumeFilePath(const std::string& storeFolder, const std::string& hex)
{
    return storeFolder + hex + ".resume";
}

std::string SessionStatePath(const std::string& storeFolder)
{
    return storeFolder + ".session_state";
}

std::vector<char> MakeTorrentFile(const lt::torrent_info& info)
{
    lt::entry torrent(lt::entry::dictionary_t);
    const lt::span<const char> section = info.info_section();
    torrent["info"] = lt::entry(lt::entry::preformatted_type(section.begin(), section.end()));

    const std::vector<lt::announce_entry>& trackers = info.trackers();
    if (!trackers.empty()) {
        torrent["announce"] = trackers.front().url;
        lt::entry::list_type tiers;
        int tier = -1;
        for (const lt::announce_entry& tracker : trackers) {
            if (tiers.empty() || tracker.tier != tier) {
                tiers.emplace_back(lt::entry::list_t);
                tier = tracker.tier;
            }
            tiers.back().list().emplace_back(tracker.url);
        }
        torrent["announce-list"] = lt::entry(std::move(tiers));
    }
    lt::entry::list_type urlSeeds;
    lt::entry::list_type httpSeeds;
    for (const lt::web_seed_entry& seed : info.web_seeds()) {
        (seed.type == lt::web_seed_entry::url_seed ? urlSeeds : httpSeeds).emplace_back(seed.url);
    }
    if (!urlSeeds.empty()) torrent["url-list"] = lt::entry(std::move(urlSeeds));
    if (!httpSeeds.empty()) torrent["httpseeds"] = lt::entry(std::move(httpSeeds));
    // A trackerless torrent finds its swarm through these.
    lt::entry::list_type nodes;
    for (const auto& [host, port] : info.nodes()) {
        lt::entry::list_type node;
        node.emplace_back(host);
        node.emplace_back(static_cast<std::int64_t>(port));
        nodes.emplace_back(std::move(node));
    }
    if (!nodes.empty()) torrent["nodes"] = lt::entry(std::move(nodes));
    if (!info.comment().empty()) torrent["comment"] = info.comment();
    if (!info.creator().empty()) torrent["created by"] = info.creator();
    if (info.creation_date() != 0) torrent["creation date"] = static_cast<std::int64_t>(info.creation_date());

    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), torrent);
    return buffer;
}

lt::error_code ReadTorrentFile(const std::string& utf8Path, std::vector<char>& bytes)
{
    std::error_code error;
    const int32_t read =
        LoadFile(utf8Path, bytes, error, static_cast<uint64_t>(lt::load_torrent_limits().max_buffer_size));
    if (read == -2) return lt::errors::metadata_too_large;
    if (error) return lt::error_code(error.value(), boost::system::system_category());
    return {};
}

namespace {

// What a store file holds, by its name, for the log.
std::string StoreFileKind(const std::string& path)
{
    auto endsWith = [&](const char* end) {
        const size_t length = std::strlen(end);
        return path.size() >= length && path.compare(path.size() - length, length, end) == 0;
    };
    if (endsWith("/.session_state")) return "session state";
    if (endsWith(".resume")) return "resume data";
    if (endsWith(".torrent")) return "torrent copy";
    return "store file";
}

}  // namespace

bool SaveStoreFile(const std::string& utf8Path, const std::vector<char>& data, WriteSync sync)
{
    return ReportWrite(StoreFileKind(utf8Path), utf8Path, AtomicWriteFile(utf8Path, data.data(), data.size(), sync));
}

void LoadResumeData(const std::string& storeFolder, const std::string& hex, const lt::info_hash_t& expected,
                    lt::add_torrent_params& params)
{
    std::vector<char> data;
    std::error_code readError;
    if (LoadFile(ResumeFilePath(storeFolder, hex), data, readError) != 0 || data.empty()) return;
    lt::error_code error;
    lt::add_torrent_params saved = lt::read_resume_data(data, error);
    if (error) return;
    // Resume data of another torrent would make the library refuse the add.
    if (EngineHash(saved.info_hashes) != EngineHash(expected)) return;
    if (params.ti && saved.ti && EngineHash(saved.ti->info_hashes()) != EngineHash(params.ti->info_hashes())) return;
    for (const std::string& tracker : params.trackers) {
        if (std::find(saved.trackers.begin(), saved.trackers.end(), tracker) == saved.trackers.end()) {
            saved.trackers.push_back(tracker);
        }
    }
    saved.peers.insert(saved.peers.end(), params.peers.begin(), params.peers.end());
    if (saved.name.empty()) saved.name = params.name;
    if (!saved.ti) saved.ti = params.ti;
    params = std::move(saved);
}

std::string JoinPath(const std::string& folder, const std::string& relative)
{
    if (folder.empty()) return relative;
    if (folder.back() == '/') return folder + relative;
    return folder + "/" + relative;
}
