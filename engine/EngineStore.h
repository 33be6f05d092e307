// The engine store: the ".resume" folder beside the executable with the
// torrent copies, the resume files and ".session_state".
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include "runtime/Files.h"

#include <string>
#include <vector>

// The 20 bytes a torrent is known by: its SHA-1 info-hash (the truncated
// SHA-256 one for a torrent that has no SHA-1 hash).
libtorrent::sha1_hash EngineHash(const libtorrent::info_hash_t& hashes);
std::string RawHash(const libtorrent::info_hash_t& hashes);
// 40 lower-case hexadecimal digits.
std::string HexHash(const libtorrent::sha1_hash& hash);
std::string HexOfRaw(const std::string& raw);

// The longest file name (in bytes) the file systems of the store take.
constexpr size_t kMaxFileNameBytes = 255;

// storeFolder (UTF-8, ends in '/') + name + "." + hex + ".torrent". A name
// the library let through with a slash still stays inside the store; a name
// too long for the folder is cut (at a character's start) so that the copy's
// own name fits, the info-hash kept whole. Names that fit are kept as they
// are, so copies written by earlier builds are found under the same path.
std::string TorrentCopyPath(const std::string& storeFolder, const std::string& name, const std::string& hex);
std::string ResumeFilePath(const std::string& storeFolder, const std::string& hex);
// The hex info-hash in a store file's name: "<name>.<hex><ending>" with
// `withName` (a torrent copy, ending ".torrent"), "<hex><ending>" without (a
// resume file, ".resume"); empty for any other name.
std::string HexOfStoreName(const std::string& name, const std::string& ending, bool withName);
std::string SessionStatePath(const std::string& storeFolder);

// A torrent file made from the torrent's metadata (its info dictionary kept
// byte for byte, so the copy has the same info-hash) with every key the
// library reads at an add besides it (trackers, web seeds, DHT nodes), bencoded.
std::vector<char> MakeTorrentFile(const libtorrent::torrent_info& info);
// Reads a torrent file whole, as the library would (up to its own size
// limit); the error is the system's or the library's.
libtorrent::error_code ReadTorrentFile(const std::string& utf8Path, std::vector<char>& bytes);
// Writes the buffer atomically; false when not every byte reached the file.
// A failure is logged (once for a run of failures of the file's kind).
bool SaveStoreFile(const std::string& utf8Path, const std::vector<char>& data, WriteSync sync = WriteSync::Durable);

// Reads the resume file of `hex` into `params` when it is there, readable
// and of this torrent; anything else leaves `params` as it was.
void LoadResumeData(const std::string& storeFolder, const std::string& hex,
                    const libtorrent::info_hash_t& expected, libtorrent::add_torrent_params& params);

// The name a URL add fetches its torrent file under in the store: a compact
// GUID (32 hexadecimal digits) and ".download". A killed fetch leaves it.
std::wstring FetchTemporaryName();
bool IsFetchTemporaryName(const std::string& name);

// `folder` joined with a relative path.
std::string JoinPath(const std::string& folder, const std::string& relative);
