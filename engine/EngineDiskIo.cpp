#include "engine/EngineDiskIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/storage_defs.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <vector>

namespace lt = libtorrent;

namespace {

using Priorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;
using WriteHandler = std::function<void(lt::storage_error const&)>;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = lt::default_block_size;
// Room for held pieces, all torrents together; past it the oldest pieces are
// written as they are. Pieces larger than a quarter of it are not held.
constexpr int64_t kMaxHeldBytes = 32 * 1024 * 1024;
constexpr int kMaxHeldPiece = kMaxHeldBytes / 4;
// A piece whose last blocks are slow to come is written as it is after this.
constexpr std::chrono::milliseconds kMaxHeldTime{1500};
// Files kept open for reading, all torrents together.
constexpr size_t kMaxOpenFiles = 64;

// The disk back-end is the library's POSIX one, which opens and closes a
// file for every call it gets: for each 16 KiB block written, and again for
// each block read back to check a piece. On a slow or network file system
// each open and close costs more than the block. So the blocks of a piece are
// held here until the piece is whole, checked from memory, and written with
// one call; a piece held too long, or too much held at once, is written as it
// is. A block counts as written only once it is (its answer waits), so what
// the library knows and saves is always on disk. Every other call on a
// torrent first writes what is held of it (of the piece, for a read or a
// check), so the back-end sees the same calls in the same order as before.
// Blocks asked for by peers are read here too, through files kept open,
// where that is plain (a file to download, its place known); anything else,
// or a read that goes wrong, is left to the back-end, which answers as it
// always did.
//
// The back-end's storage also starts without the file priorities the torrent
// was made with, so it would make every file, link entries kept from being
// made included; they are handed over as the storage is made, before its
// files are checked or created. (All the work is done at once on the
// library's thread; a worker thread of its own cost more CPU than it saved.)
class EngineDiskIo final : public lt::disk_interface, public lt::buffer_allocator_interface {
public:
    EngineDiskIo(lt::io_context& ios, std::unique_ptr<lt::disk_interface> inner)
        : ios(ios), inner(std::move(inner)), timer(ios)
    {
    }

    ~EngineDiskIo()
    {
        *alive = false;
        timer.cancel();
        for (const OpenFile& open : openFiles) ::close(open.fd);
    }

    void free_disk_buffer(char* buffer) override { delete[] buffer; }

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
        torrent_.files = std::make_unique<lt::file_storage>(params.mapped_files ? *params.mapped_files : params.files);
        torrent_.savePath = params.path;
        torrent_.priorities = Priorities(params.priorities);
        torrent_.id = ++lastId;
        return lt::storage_holder(index, *this);
    }

    void remove_torrent(lt::storage_index_t storage) override
    {
        WriteHeld(storage);
        CloseFiles(storage);
        // Dropping the back-end's holder removes its storage.
        torrents.erase(storage);
    }

    void async_read(lt::storage_index_t storage, lt::peer_request const& request,
                    std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                    lt::disk_job_flags_t flags) override
    {
        WriteHeld(storage, request.piece);
        if (ReadHere(storage, request, handler)) return;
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
        const bool fits = handler && pieceSize <= kMaxHeldPiece && request.start % kBlock == 0 && request.length > 0 &&
                          request.length <= kBlock && request.start + request.length <= pieceSize &&
                          (request.length == kBlock || request.start + request.length == pieceSize);
        Held* held = nullptr;
        if (fits) {
            auto [at, made] = torrent.held.try_emplace(request.piece);
            held = &at->second;
            if (made) {
                held->since = Clock::now();
                held->data.reset(new char[pieceSize]);
                held->size = pieceSize;
                held->handlers.resize((pieceSize + kBlock - 1) / kBlock);
                heldBytes += pieceSize;
            }
            if (held->handlers[block]) held = nullptr;  // written twice: the calls keep their order
        }
        if (!held) {
            WriteHeld(storage, request.piece);
            return inner->async_write(storage, request, buffer, std::move(observer), std::move(handler), flags);
        }
        std::memcpy(held->data.get() + request.start, buffer, request.length);
        held->handlers[block] = std::move(handler);
        held->bytes += request.length;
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
                const lt::sha1_hash hash = lt::hasher(held->second.data.get(), held->second.size).final();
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
        CloseFiles(storage);
        // The back-end takes the folder it answers with, whatever the outcome.
        Changing(storage, +1);
        inner->async_move_storage(
            storage, std::move(path), flags,
            [this, alive = alive, storage, id = IdOf(storage), handler = std::move(handler)](
                lt::status_t status, std::string const& folder, lt::storage_error const& error) {
                if (*alive) {
                    if (Torrent* torrent = Find(storage, id)) torrent->savePath = folder;
                    Changing(storage, -1, id);
                }
                handler(status, folder, error);
            });
    }
    void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override
    {
        WriteHeld(storage);
        CloseFiles(storage);
        inner->async_release_files(storage, std::move(handler));
    }
    void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume,
                           lt::aux::vector<std::string, lt::file_index_t> links,
                           std::function<void(lt::status_t, lt::storage_error const&)> handler) override
    {
        WriteHeld(storage);
        CloseFiles(storage);
        inner->async_check_files(storage, resume, std::move(links), std::move(handler));
    }
    void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override
    {
        WriteHeld(storage);
        CloseFiles(storage);
        inner->async_stop_torrent(storage, std::move(handler));
    }
    void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                           std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler) override
    {
        WriteHeld(storage);
        CloseFiles(storage);
        Changing(storage, +1);
        inner->async_rename_file(
            storage, index, std::move(name),
            [this, alive = alive, storage, id = IdOf(storage), handler = std::move(handler)](
                std::string const& name, lt::file_index_t file, lt::storage_error const& error) {
                if (*alive) {
                    Torrent* torrent = Find(storage, id);
                    if (torrent && !error && file >= lt::file_index_t(0) && file < torrent->files->end_file()) {
                        torrent->files->rename_file(file, name);
                    }
                    Changing(storage, -1, id);
                }
                handler(name, file, error);
            });
    }
    void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                            std::function<void(lt::storage_error const&)> handler) override
    {
        WriteHeld(storage);
        CloseFiles(storage);
        inner->async_delete_files(storage, options, std::move(handler));
    }
    void async_set_file_priority(lt::storage_index_t storage, Priorities priorities,
                                 std::function<void(lt::storage_error const&, Priorities)> handler) override
    {
        // Held blocks go where the priorities they came under send them.
        WriteHeld(storage);
        CloseFiles(storage);
        // The answer carries the priorities the back-end now has.
        Changing(storage, +1);
        inner->async_set_file_priority(
            storage, std::move(priorities),
            [this, alive = alive, storage, id = IdOf(storage), handler = std::move(handler)](
                lt::storage_error const& error, Priorities now) {
                if (*alive) {
                    if (Torrent* torrent = Find(storage, id)) {
                        if (torrent->priorities.size() < now.size()) torrent->priorities.resize(now.size(), lt::default_priority);
                        for (lt::file_index_t i(0); i < now.end_index(); ++i) torrent->priorities[i] = now[i];
                    }
                    Changing(storage, -1, id);
                }
                handler(error, std::move(now));
            });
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
        for (auto& [storage, torrent] : torrents) {
            WriteHeld(storage);
            CloseFiles(storage);
        }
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
    // A piece's blocks at their places; a block is there when its answer is.
    struct Held {
        std::unique_ptr<char[]> data;
        int size = 0;
        std::vector<WriteHandler> handlers;
        int bytes = 0;
        Clock::time_point since;
    };
    struct Torrent {
        lt::storage_holder holder;
        std::map<lt::piece_index_t, Held> held;
        // Where the back-end keeps the files, for reads done here.
        std::unique_ptr<lt::file_storage> files;
        std::string savePath;
        Priorities priorities;
        // Calls that change the above, not answered yet: reads go to the
        // back-end meanwhile.
        int changing = 0;
        uint64_t id = 0;

        int PieceSize(lt::piece_index_t piece) const { return files->piece_size(piece); }
    };

    // ---- reads done here --------------------------------------------------

    struct OpenFile {
        lt::storage_index_t storage;
        lt::file_index_t file;
        int fd;
    };

    Torrent* Find(lt::storage_index_t storage, uint64_t id)
    {
        auto found = torrents.find(storage);
        return found != torrents.end() && found->second.id == id ? &found->second : nullptr;
    }

    uint64_t IdOf(lt::storage_index_t storage) const
    {
        auto found = torrents.find(storage);
        return found != torrents.end() ? found->second.id : 0;
    }

    void Changing(lt::storage_index_t storage, int step, uint64_t id = 0)
    {
        Torrent* torrent = id ? Find(storage, id) : Find(storage, IdOf(storage));
        if (torrent) torrent->changing += step;
    }

    bool ReadHere(lt::storage_index_t storage, lt::peer_request const& request,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)>& handler)
    {
        auto found = torrents.find(storage);
        if (found == torrents.end() || found->second.changing > 0 || request.length <= 0 || request.length > kBlock ||
            request.start < 0 || request.piece < lt::piece_index_t(0)) {
            return false;
        }
        Torrent& torrent = found->second;
        lt::file_storage const& files = *torrent.files;
        if (request.piece >= files.end_piece() || request.start + request.length > torrent.PieceSize(request.piece)) {
            return false;
        }
        std::unique_ptr<char[]> buffer(new char[request.length]);
        int at = 0;
        for (lt::file_slice const& slice : files.map_block(request.piece, request.start, request.length)) {
            const int size = static_cast<int>(slice.size);
            if (files.pad_file_at(slice.file_index)) {
                std::memset(buffer.get() + at, 0, size);
            } else {
                // A file not downloaded may live in the part file.
                if (slice.file_index < torrent.priorities.end_index() &&
                    torrent.priorities[slice.file_index] == lt::dont_download) {
                    return false;
                }
                const int fd = Open(storage, torrent, slice.file_index);
                if (fd < 0 || ::pread(fd, buffer.get() + at, size, slice.offset) != size) return false;
            }
            at += size;
        }
        if (at != request.length) return false;
        boost::asio::post(ios, [handler = std::move(handler),
                                block = lt::disk_buffer_holder(*this, buffer.release(), request.length)]() mutable {
            handler(std::move(block), lt::storage_error());
        });
        return true;
    }

    int Open(lt::storage_index_t storage, Torrent& torrent, lt::file_index_t file)
    {
        for (auto it = openFiles.begin(); it != openFiles.end(); ++it) {
            if (it->storage == storage && it->file == file) {
                openFiles.splice(openFiles.begin(), openFiles, it);
                return it->fd;
            }
        }
        const std::string path = torrent.files->file_path(file, torrent.savePath);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        if (openFiles.size() >= kMaxOpenFiles) {
            ::close(openFiles.back().fd);
            openFiles.pop_back();
        }
        openFiles.push_front({storage, file, fd});
        return fd;
    }

    void CloseFiles(lt::storage_index_t storage)
    {
        for (auto it = openFiles.begin(); it != openFiles.end();) {
            if (it->storage == storage) {
                ::close(it->fd);
                it = openFiles.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Writes the held blocks of a piece, each run of adjacent ones with one
    // call, and answers their writes. The first error is known once the
    // answers have run (the back-end answers through the library's thread,
    // in order), so a later answer posted there may read it.
    std::shared_ptr<lt::storage_error> Write(lt::storage_index_t storage, Torrent& torrent, std::map<lt::piece_index_t, Held>::iterator at)
    {
        const lt::piece_index_t piece = at->first;
        Held held = std::move(at->second);
        torrent.held.erase(at);
        heldBytes -= held.size;
        auto firstError = std::make_shared<lt::storage_error>();
        const int count = static_cast<int>(held.handlers.size());
        for (int begin = 0; begin < count;) {
            if (!held.handlers[begin]) {
                ++begin;
                continue;
            }
            int end = begin;
            while (end < count && held.handlers[end]) ++end;
            auto handlers = std::make_shared<std::vector<WriteHandler>>();
            for (int i = begin; i < end; ++i) handlers->push_back(std::move(held.handlers[i]));
            lt::peer_request request;
            request.piece = piece;
            request.start = begin * kBlock;
            request.length = std::min(end * kBlock, held.size) - request.start;
            // The back-end writes before it returns and answers later, on the
            // library's thread.
            inner->async_write(storage, request, held.data.get() + request.start, nullptr,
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
    boost::asio::steady_timer timer;
    bool timerArmed = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::list<OpenFile> openFiles;
    uint64_t lastId = 0;
};

}  // namespace

std::unique_ptr<lt::disk_interface> MakeEngineDiskIo(lt::io_context& ios, lt::settings_interface const& settings,
                                                     lt::counters& counters)
{
    return std::make_unique<EngineDiskIo>(ios, lt::posix_disk_io_constructor(ios, settings, counters));
}
