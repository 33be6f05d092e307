// The engine store: the ".resume" folder beside the executable with the
// torrent copies, the resume files and ".session_state".
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include <string>
#include <vector>

// The 20 bytes a torrent is known by: its SHA-1 info-hash (the truncated
// SHA-256 one for a torrent that has no SHA-1 hash).
libtorrent::sha1_hash EngineHash(const libtorrent::info_hash_t& hashes);
std::string RawHash(const libtorrent::info_hash_t& hashes);
// 40 lower-case hexadecimal digits.
std::string HexHash(const libtorrent::sha1_hash& hash);
std::string HexOfRaw(const std::string& raw);

// storeFolder (UTF-8, ends in '/') + name + "." + hex + ".torrent". A name
// the library let through with a slash still stays inside the store.
std::string TorrentCopyPath(const std::string& storeFolder, const std::string& name, const std::string& hex);
std::string ResumeFilePath(const std::string& storeFolder, const std::string& hex);
std::string SessionStatePath(const std::string& storeFolder);

// A torrent file made from the torrent's metadata (its info dictionary kept
// byte for byte, so the copy has the same info-hash), bencoded.
std::vector<char> MakeTorrentFile(const libtorrent::torrent_info& info);
// Writes the buffer atomically; false when not every byte reached the file.
bool SaveStoreFile(const std::string& utf8Path, const std::vector<char>& data);

// Reads the resume file of `hex` into `params` when it is there, readable
// and of this torrent; anything else leaves `params` as it was.
void LoadResumeData(const std::string& storeFolder, const std::string& hex,
                    const libtorrent::info_hash_t& expected, libtorrent::add_torrent_params& params);

// `folder` joined with a relative path.
std::string JoinPath(const std::string& folder, const std::string& relative);
