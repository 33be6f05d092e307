#include "engine/EngineDiskIo.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <map>
#include <vector>

namespace lt = libtorrent;

namespace {

using Priorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;
using WriteHandler = std::function<void(lt::storage_error const&)>;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = lt::default_block_size;
// Blocks held back at most, all torrents together; past it the oldest pieces
// are written as they are.
constexpr int64_t kMaxHeldBytes = 32 * 1024 * 1024;
// A piece whose last blocks are slow to come is written as it is after this.
constexpr std::chrono::milliseconds kMaxHeldTime{1500};

// The disk back-end is the library's POSIX one, which opens and closes a
// file for every call it gets: for each 16 KiB block written, and again for
// each block read back to check a piece. On a slow or network file system
// each open and close costs more than the block. So the blocks of a piece are
// held here until the piece is whole, checked from memory, and written with
// one call; a piece held too long, or too much held at once, is written as it
// is. A block counts as written only once it is (its answer waits), so what
// the library knows and saves always is on disk. Every other call on a
// torrent first writes what is held of it (of the piece, for a read or a
// check), so the back-end sees the same calls in the same order as before.
//
// The back-end's storage also starts without the file priorities the torrent
// was made with, so it would make every file, link entries kept from being
// made included; they are handed over as the storage is made, before its
// files are checked or created. (All the work is done at once on the
// library's thread; a worker thread of its own cost more CPU than it saved.)
class EngineDiskIo final : public lt::disk_interface {
public:
    EngineDiskIo(lt::io_context& ios, std::unique_ptr<lt::disk_interface> inner)
        : ios(ios), inner(std::move(inner)), timer(ios)
    {
    }

    ~EngineDiskIo() override
    {
        *alive = false;
        timer.cancel();
    }

    lt::storage_holder new_torrent(lt::storage_params const& params, std::shared_ptr<void> const& torrent) override
    {
        lt::storage_holder holder = inner->new_torrent(params, torrent);
        if (!holder) return holder;
        const lt::storage_index_t index = static_cast<lt::storage_index_t>(holder);
        if (!params.priorities.empty()) {
            inner->async_set_file_priority(index, Priorities(params.priorities),
                                           [](lt::storage_error const&, Priorities) {});
        }
        Torrent& torrent_ = torrents[index];
        torrent_.holder = std::move(holder);
        torrent_.pieceLength = params.files.piece_length();
        torrent_.numPieces = params.files.num_pieces();
        torrent_.totalSize = params.files.total_size();
        return lt::storage_holder(index, *this);
    }

    void remove_torrent(lt::storage_index_t storage) override
    {
        WriteHeld(storage);
        // Dropping the back-end's holder removes its storage.
        torrents.erase(storage);
    }

    void async_read(lt::storage_index_t storage, lt::peer_request const& request,
                    std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                    lt::disk_job_flags_t flags) override
    {
        WriteHeld(storage, request.piece);
        inner->async_read(storage, request, std::move(handler), flags);
    }

    bool async_write(lt::storage_index_t storage, lt::peer_request const& request, char const* buffer,
                     std::shared_ptr<lt::disk_observer> observer, WriteHandler handler,
                     lt::disk_job_flags_t flags) override
    {
        auto found = torrents.find(storage);
        if (found == torrents.end()) {
            return inner->async_write(storage, request, buffer, std::move(observer), std::move(handler), flags);
        }
        Torrent& torrent = found->second;
        const int pieceSize = torrent.PieceSize(request.piece);
        const int block = request.start / kBlock;
        const bool fits = request.start % kBlock == 0 && request.length > 0 && request.length <= kBlock &&
                          request.start + request.length <= pieceSize &&
                          (request.length == kBlock || request.start + request.length == pieceSize);
        Held* held = nullptr;
        if (fits) {
            auto [at, made] = torrent.held.try_emplace(request.piece);
            held = &at->second;
            if (made) {
                held->since = Clock::now();
                held->blocks.resize((pieceSize + kBlock - 1) / kBlock);
            }
            if (held->blocks[block].data) held = nullptr;  // written twice: the calls keep their order
        }
        if (!held) {
            WriteHeld(storage, request.piece);
            return inner->async_write(storage, request, buffer, std::move(observer), std::move(handler), flags);
        }
        HeldBlock& slot = held->blocks[block];
        slot.data.reset(new char[request.length]);
        std::memcpy(slot.data.get(), buffer, request.length);
        slot.length = request.length;
        slot.handler = std::move(handler);
        held->bytes += request.length;
        heldBytes += request.length;
        if (heldBytes > kMaxHeldBytes) WriteOldest();
        ArmTimer();
        return false;
    }

    void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                    lt::disk_job_flags_t flags,
                    std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> handler) override
    {
        // A whole piece held here is checked from memory, then written.
        auto found = torrents.find(storage);
        if (found != torrents.end() && v2.empty() && (flags & lt::disk_interface::v1_hash)) {
            Torrent& torrent = found->second;
            auto held = torrent.held.find(piece);
            if (held != torrent.held.end() && held->second.bytes == torrent.PieceSize(piece)) {
                lt::hasher hasher;
                for (const HeldBlock& block : held->second.blocks) hasher.update(block.data.get(), block.length);
                const lt::sha1_hash hash = hasher.final();
                auto error = Write(storage, torrent, held);
                boost::asio::post(ios, [piece, hash, error, handler = std::move(handler)] { handler(piece, hash, *error); });
                return;
            }
        }
        WriteHeld(storage, piece);
        inner->async_hash(storage, piece, v2, flags, std::move(handler));
    }

    void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                     std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler) override
    {
        WriteHeld(storage, piece);
        inner->async_hash2(storage, piece, offset, flags, std::move(handler));
    }

    void async_move_storage(lt::storage_index_t storage, std::string path, lt::move_flags_t flags,
                            std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler) override
    {
        WriteHeld(storage);
        inner->async_move_storage(storage, std::move(path), flags, std::move(handler));
    }
    void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override
    {
        WriteHeld(storage);
        inner->async_release_files(storage, std::move(handler));
    }
    void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume,
                           lt::aux::vector<std::string, lt::file_index_t> links,
                           std::function<void(lt::status_t, lt::storage_error const&)> handler) override
    {
        WriteHeld(storage);
        inner->async_check_files(storage, resume, std::move(links), std::move(handler));
    }
    void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override
    {
        WriteHeld(storage);
        inner->async_stop_torrent(storage, std::move(handler));
    }
    void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                           std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler) override
    {
        WriteHeld(storage);
        inner->async_rename_file(storage, index, std::move(name), std::move(handler));
    }
    void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                            std::function<void(lt::storage_error const&)> handler) override
    {
        WriteHeld(storage);
        inner->async_delete_files(storage, options, std::move(handler));
    }
    void async_set_file_priority(lt::storage_index_t storage, Priorities priorities,
                                 std::function<void(lt::storage_error const&, Priorities)> handler) override
    {
        // Held blocks go where the priorities they came under send them.
        WriteHeld(storage);
        inner->async_set_file_priority(storage, std::move(priorities), std::move(handler));
    }
    void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                           std::function<void(lt::piece_index_t)> handler) override
    {
        WriteHeld(storage, index);
        inner->async_clear_piece(storage, index, std::move(handler));
    }
    void update_stats_counters(lt::counters& counters) const override { inner->update_stats_counters(counters); }
    std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override
    {
        return inner->get_status(storage);
    }
    void abort(bool wait) override
    {
        for (auto& [storage, torrent] : torrents) WriteHeld(storage);
        timer.cancel();
        inner->abort(wait);
    }
    void submit_jobs() override
    {
        if (heldBytes > 0) WriteStale();
        inner->submit_jobs();
    }
    void settings_updated() override { inner->settings_updated(); }

private:
    struct HeldBlock {
        std::unique_ptr<char[]> data;
        int length = 0;
        WriteHandler handler;
    };
    struct Held {
        std::vector<HeldBlock> blocks;
        int bytes = 0;
        Clock::time_point since;
    };
    struct Torrent {
        lt::storage_holder holder;
        int pieceLength = 0;
        int numPieces = 0;
        int64_t totalSize = 0;
        std::map<lt::piece_index_t, Held> held;

        int PieceSize(lt::piece_index_t piece) const
        {
            const int index = static_cast<int>(piece);
            if (index < numPieces - 1) return pieceLength;
            return static_cast<int>(totalSize - int64_t(pieceLength) * (numPieces - 1));
        }
    };

    // Writes the held blocks of a piece, each run of adjacent ones with one
    // call, and answers their writes. The first error is known once the
    // answers have run (the back-end answers through the library's thread,
    // in order), so a later answer posted there may read it.
    std::shared_ptr<lt::storage_error> Write(lt::storage_index_t storage, Torrent& torrent, std::map<lt::piece_index_t, Held>::iterator at)
    {
        const lt::piece_index_t piece = at->first;
        Held held = std::move(at->second);
        torrent.held.erase(at);
        heldBytes -= held.bytes;
        auto firstError = std::make_shared<lt::storage_error>();
        const int count = static_cast<int>(held.blocks.size());
        for (int begin = 0; begin < count;) {
            if (!held.blocks[begin].data) {
                ++begin;
                continue;
            }
            int end = begin;
            int length = 0;
            while (end < count && held.blocks[end].data) length += held.blocks[end++].length;
            const char* data = held.blocks[begin].data.get();
            if (end - begin > 1) {
                scratch.resize(length);
                int at_ = 0;
                for (int i = begin; i < end; ++i) {
                    std::memcpy(scratch.data() + at_, held.blocks[i].data.get(), held.blocks[i].length);
                    at_ += held.blocks[i].length;
                }
                data = scratch.data();
            }
            auto handlers = std::make_shared<std::vector<WriteHandler>>();
            for (int i = begin; i < end; ++i) handlers->push_back(std::move(held.blocks[i].handler));
            lt::peer_request request;
            request.piece = piece;
            request.start = begin * kBlock;
            request.length = length;
            // The back-end writes before it returns and answers later, on the
            // library's thread.
            inner->async_write(storage, request, data, nullptr,
                               [handlers, firstError](lt::storage_error const& error) {
                                   if (error && !*firstError) *firstError = error;
                                   for (auto& handler : *handlers) handler(error);
                               },
                               {});
            begin = end;
        }
        return firstError;
    }

    void WriteHeld(lt::storage_index_t storage)
    {
        auto found = torrents.find(storage);
        if (found == torrents.end()) return;
        while (!found->second.held.empty()) Write(storage, found->second, found->second.held.begin());
    }

    void WriteHeld(lt::storage_index_t storage, lt::piece_index_t piece)
    {
        auto found = torrents.find(storage);
        if (found == torrents.end()) return;
        auto held = found->second.held.find(piece);
        if (held != found->second.held.end()) Write(storage, found->second, held);
    }

    void WriteOldest()
    {
        while (heldBytes > kMaxHeldBytes / 2) {
            Torrent* oldestTorrent = nullptr;
            lt::storage_index_t oldestStorage{};
            std::map<lt::piece_index_t, Held>::iterator oldest;
            for (auto& [storage, torrent] : torrents) {
                for (auto it = torrent.held.begin(); it != torrent.held.end(); ++it) {
                    if (!oldestTorrent || it->second.since < oldest->second.since) {
                        oldestTorrent = &torrent;
                        oldestStorage = storage;
                        oldest = it;
                    }
                }
            }
            if (!oldestTorrent) return;
            Write(oldestStorage, *oldestTorrent, oldest);
        }
    }

    void WriteStale()
    {
        const Clock::time_point limit = Clock::now() - kMaxHeldTime;
        for (auto& [storage, torrent] : torrents) {
            for (auto it = torrent.held.begin(); it != torrent.held.end();) {
                auto next = std::next(it);
                if (it->second.since < limit) Write(storage, torrent, it);
                it = next;
            }
        }
    }

    // While blocks are held, a look now and then writes the stale ones even
    // when no other call comes.
    void ArmTimer()
    {
        if (timerArmed) return;
        timerArmed = true;
        timer.expires_after(kMaxHeldTime);
        timer.async_wait([this, alive = alive](boost::system::error_code const& error) {
            if (!*alive || error == boost::asio::error::operation_aborted) return;
            timerArmed = false;
            WriteStale();
            if (heldBytes > 0) ArmTimer();
        });
    }

    lt::io_context& ios;
    std::unique_ptr<lt::disk_interface> inner;
    std::map<lt::storage_index_t, Torrent> torrents;
    int64_t heldBytes = 0;
    std::vector<char> scratch;
    boost::asio::steady_timer timer;
    bool timerArmed = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<lt::disk_interface> MakeEngineDiskIo(lt::io_context& ios, lt::settings_interface const& settings,
                                                     lt::counters& counters)
{
    return std::make_unique<EngineDiskIo>(ios, lt::posix_disk_io_constructor(ios, settings, counters));
}
