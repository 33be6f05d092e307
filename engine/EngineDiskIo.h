// The engine's disk back-end: the torrents' files read and written through
// the system's cache with checked calls, on files kept open and reached from
// the save folder without following links below it; a piece's blocks written
// together; deletion on the same terms. The library's POSIX back-end keeps
// part files, moves and renames, given the file priorities a torrent is made
// with.
#pragma once

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/io_context.hpp>

#include <memory>

std::unique_ptr<libtorrent::disk_interface> MakeEngineDiskIo(libtorrent::io_context& ios,
                                                             libtorrent::settings_interface const& settings,
                                                             libtorrent::counters& counters);
