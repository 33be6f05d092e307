// The engine's disk back-end: the library's POSIX one (files read and written
// through the system's cache), given the file priorities a torrent is made
// with, with a piece's blocks written together and peers' reads done through
// files kept open.
#pragma once

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/io_context.hpp>

#include <memory>

std::unique_ptr<libtorrent::disk_interface> MakeEngineDiskIo(libtorrent::io_context& ios,
                                                             libtorrent::settings_interface const& settings,
                                                             libtorrent::counters& counters);
