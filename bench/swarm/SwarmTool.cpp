// The swarm benchmark's helper: makes its torrents and is the bare library
// leecher the program is compared with.
//   swarm_tool make <payload> <announce-url> <out.torrent> [private]
//   swarm_tool leech <torrent-file|magnet> <save-folder> <mmap|posix|engine> [metadata-marker]
// The leecher listens on 127.0.0.1 only, without DHT or local discovery, and
// ends when its torrent has finished (after writing the marker file, when
// given, as soon as a magnet's metadata arrived).
#include "engine/EngineDiskIo.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace lt = libtorrent;

namespace {

// Builds a v1-only torrent of the payload with 1 MiB pieces and one tracker, writes it bencoded to
// out, and prints its v1 info hash in hex on a line of its own.
int Make(const std::string& payload, const std::string& announce, const std::string& out, bool isPrivate)
{
    lt::file_storage files;
    lt::add_files(files, payload);
    lt::create_torrent maker(files, 1024 * 1024, lt::create_torrent::v1_only);
    maker.add_tracker(announce);
    maker.set_priv(isPrivate);
    // Piece hashes are read relative to the payload's parent folder; a payload path without '/'
    // makes find_last_of return npos, so the whole path serves as the parent.
    const std::string parent = payload.substr(0, payload.find_last_of('/'));
    lt::set_piece_hashes(maker, parent);
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), maker.generate());
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The hash is taken by parsing the bytes just written, so it is the hash of the file on disk.
    lt::torrent_info info(bytes, lt::from_span);
    std::ostringstream hex;
    hex << info.info_hashes().v1;
    std::printf("%s\n", hex.str().c_str());
    return 0;
}

int Leech(const std::string& source, const std::string& save, const std::string& disk, const std::string& marker)
{
    lt::settings_pack pack;
    // Port 0 lets the system choose a free port on the loopback interface.
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    // Status and error alerts are enough for the loop below: finished, metadata-received and
    // torrent-error alerts fall in these categories.
    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(lt::alert_category::status | lt::alert_category::error));
    lt::session_params params(std::move(pack));
    // Any disk name other than posix or engine selects the mmap backend.
    if (disk == "posix") params.disk_io_constructor = lt::posix_disk_io_constructor;
    else if (disk == "engine") params.disk_io_constructor = MakeEngineDiskIo;
    else params.disk_io_constructor = lt::mmap_disk_io_constructor;
    lt::session session(std::move(params));

    lt::add_torrent_params add;
    // rfind from position 0 only tests whether the source begins with "magnet:".
    if (source.rfind("magnet:", 0) == 0) {
        add = lt::parse_magnet_uri(source);
    } else {
        // A torrent file that cannot be read or parsed throws here, and main reports it and
        // returns 1.
        add.ti = std::make_shared<lt::torrent_info>(source);
    }
    add.save_path = save;
    session.add_torrent(std::move(add));
    // The wait wakes at least once a second, but the loop has no timeout: it ends only on a
    // finished or torrent-error alert.
    for (;;) {
        session.wait_for_alert(std::chrono::seconds(1));
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            if (lt::alert_cast<lt::metadata_received_alert>(alert) && !marker.empty()) {
                std::ofstream(marker).put('1');
            }
            // Returning here drops the rest of the batch, and the session is destroyed on the way
            // out.
            if (lt::alert_cast<lt::torrent_finished_alert>(alert)) return 0;
            if (auto* error = lt::alert_cast<lt::torrent_error_alert>(alert)) {
                std::fprintf(stderr, "%s\n", error->message().c_str());
                return 1;
            }
        }
    }
}

}  // namespace

// Returns 0 on success, 1 on a reported failure or thrown exception, and 2 for unrecognized
// arguments.
int main(int argc, char** argv)
{
    try {
        // Any fifth argument other than "private" yields a public torrent.
        if (argc >= 5 && std::strcmp(argv[1], "make") == 0)
            return Make(argv[2], argv[3], argv[4], argc > 5 && std::strcmp(argv[5], "private") == 0);
        // Without a marker argument an empty string is passed, which turns the marker file off.
        if (argc >= 5 && std::strcmp(argv[1], "leech") == 0) return Leech(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : "");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "swarm_tool: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: swarm_tool make <payload> <announce> <out> [private] | leech <torrent|magnet> <folder> <mmap|posix|engine> [marker]\n");
    return 2;
}
