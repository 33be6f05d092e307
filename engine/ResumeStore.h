// The resume files and the saved session state of the engine store, each
// written whole through one atomic write (temporary file, fsync, rename).
#pragma once

#include "runtime/Files.h"

#include <libtorrent/fwd.hpp>

#include <string>

// storeFolder (UTF-8, ends in '/') + hex info-hash + ".resume"; false when
// the file could not be written (the earlier file then stays as it was).
// Deferred writes of a batch are made durable together with SyncStore.
bool WriteResumeFile(const std::string& storeFolder, const libtorrent::add_torrent_params& params,
                     WriteSync sync = WriteSync::Durable);
// Makes every deferred write of the store durable in one call.
bool SyncStore(const std::string& storeFolder);

// storeFolder + ".session_state": every part of the session's state.
bool WriteSessionState(const std::string& storeFolder, const libtorrent::session& session);
