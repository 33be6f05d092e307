// A torrent's link entries (files with the "l" attribute) are never made on
// disk: a link may point anywhere, and every file the same or another torrent
// places under it would be written, and later deleted, there.
#pragma once

#include <libtorrent/fwd.hpp>

#include <memory>

// Sets the add's file priorities so no link entry is made: zero for each one
// when the metadata is known (a torrent without link entries is left as it
// is); for a magnet link the session plugin below does it as the metadata
// arrives.
void KeepLinkEntriesUnmade(libtorrent::add_torrent_params& params);

// The session plugin that gives the link entries of a magnet link's torrent
// priority zero the moment its metadata arrives, before the library prepares
// its files (the library announces the metadata with a change of state to
// its plugins first, on its own thread, where handle calls run at once).
std::shared_ptr<libtorrent::plugin> MakeLinkEntryPlugin();
