// A torrent's link entries (files with the "l" attribute) are never made on
// disk: a link may point anywhere, and every file the same or another torrent
// places under it would be written, and later deleted, there.
#pragma once

#include <libtorrent/fwd.hpp>

#include <memory>

// Sets the add's file priorities so no link entry is made: zero for each one
// when the metadata is known; for a magnet link every file starts at zero and
// the session plugin below sets the real priorities as the metadata arrives.
void KeepLinkEntriesUnmade(libtorrent::add_torrent_params& params);

// The session plugin that gives a magnet link's files their priorities the
// moment its metadata arrives, before the library prepares its files.
std::shared_ptr<libtorrent::plugin> MakeLinkEntryPlugin();
