// The resume files and the saved session state of the engine store, each
// written whole through one atomic write (temporary file, fsync, rename).
#pragma once

#include "runtime/Files.h"
#include "runtime/FileSync.h"

#include <libtorrent/fwd.hpp>

#include <string>

// storeFolder (UTF-8, ends in '/') + hex info-hash + ".resume"; false when
// the file could not be written (the earlier file then stays as it was).
// Given a batch, the file is not synced but added to it, to be made durable
// with the batch's other files.
bool WriteResumeFile(const std::string& storeFolder, const libtorrent::add_torrent_params& params,
                     SyncBatch* batch = nullptr);

// storeFolder + ".session_state": every part of the session's state.
bool WriteSessionState(const std::string& storeFolder, const libtorrent::session& session);
