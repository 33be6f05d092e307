#include "engine/EngineDiskIo.h"

#include "engine/EngineDiskIoFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/storage_defs.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_status.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace lt = libtorrent;

namespace {

using Priorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;
using WriteHandler = std::function<void(lt::storage_error const&)>;
using ReadHandler = std::function<void(lt::disk_buffer_holder, lt::storage_error const&)>;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = lt::default_block_size;
// Room for held pieces, all torrents together; past it the oldest pieces are
// written as they are. Pieces larger than a quarter of it are not held.
constexpr int64_t kMaxHeldBytes = 32 * 1024 * 1024;
constexpr int kMaxHeldPiece = kMaxHeldBytes / 4;
// A piece whose last blocks are slow to come is written as it is once it has
// been held this long (the timer is set for the oldest piece held).
constexpr std::chrono::milliseconds kMaxHeldTime{1500};
// The most one write call hands the system. Measured on this machine's kernel
// (6.18, ext4, page cache), bare library leecher with this back-end, loopback
// swarm of aria2c seeders, 1 MiB pieces, MiB/s at CPU s/GiB (the POSIX
// back-end beside it in the same run: 535-590 at 1.65-1.85):
//   1 GiB, 3 seeders: 16 KiB 694 at 1.42; 64 KiB 693 at 1.45;
//                     256 KiB 327 at 3.08; 1 MiB 278 at 3.62
//   2 GiB, 3 seeders: 16 KiB 515, 489 at 1.52, 1.54; 32 KiB 709, 412 at 1.42, 1.51;
//                     64 KiB 478 at 2.10; 128 KiB 410 at 2.47
//   2 GiB, 1 seeder:  16 KiB 506 at 1.38; 32 KiB 476, 498 at 1.29, 1.34
// Larger calls cost the kernel far more per byte to copy into its cache
// (copy_folio_from_iter_atomic took 63 % of the CPU with 256 KiB calls).
constexpr int kWriteChunk = 32 * 1024;
// Files kept open, all torrents together.
constexpr size_t kMaxOpenFiles = 64;

lt::error_code SystemError(int number)
{
    return lt::error_code(number, boost::system::generic_category());
}

lt::storage_error StorageError(lt::error_code code, lt::file_index_t file, lt::operation_t operation)
{
    lt::storage_error error;
    error.ec = code;
    error.file(file);
    error.operation = operation;
    return error;
}

// The engine's disk back-end. The torrents' files are read and written here,
// with plain calls into the system's cache, through descriptors kept open and
// reached from the save folder without following anything below it
// (EngineDiskIoFolder.h). What is unusual is left to the library's POSIX
// back-end (part files of files not downloaded, moves, renames, the check of
// files at the start, v2 hashes), after the same check of what lies at each
// path it will open.
//
// The blocks of a piece are held here until the piece is whole, checked from
// memory, and written in a few calls; a piece held too long, or too much held
// at once, is written as it is. A block counts as written only once every
// byte of it was taken by the system (its answer waits and carries the
// error), so what the library knows and saves is on disk. Every other call
// on a torrent first writes what is held of it (of the piece, for a read or a
// check), so the calls keep their order.
//
// The POSIX back-end's storage also starts without the file priorities the
// torrent was made with, so it would make every file, link entries kept from
// being made included; they are handed over as the storage is made, before
// its files are checked or created. (All the work is done at once on the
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
        for (auto& [storage, torrent] : torrents) CloseFolder(torrent);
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
        std::ostringstream partFile;
        partFile << '.' << params.info_hash << ".parts";
        torrent_.partFile = partFile.str();
        torrent_.id = ++lastId;
        // The folder the files go to is the one the user named now, wherever
        // a link to it points later.
        Folder(torrent_, false);
        return lt::storage_holder(index, *this);
    }

    void remove_torrent(lt::storage_index_t storage) override
    {
        WriteHeld(storage);
        CloseFiles(storage);
        auto found = torrents.find(storage);
        if (found == torrents.end()) return;
        CloseFolder(found->second);
        // Dropping the back-end's holder removes its storage.
        torrents.erase(found);
    }

    void async_read(lt::storage_index_t storage, lt::peer_request const& request, ReadHandler handler,
                    lt::disk_job_flags_t flags) override
    {
        WriteHeld(storage, request.piece);
        auto found = torrents.find(storage);
        if (found != torrents.end() && Valid(found->second, request)) {
            Torrent& torrent = found->second;
            if (OwnRange(torrent, request)) {
                std::unique_ptr<char[]> buffer(new char[request.length]);
                const lt::storage_error error = ReadRange(storage, torrent, request, buffer.get());
                if (error) {
                    boost::asio::post(ios, [handler = std::move(handler), error]() mutable {
                        handler(lt::disk_buffer_holder(), error);
                    });
                    return;
                }
                boost::asio::post(ios, [handler = std::move(handler),
                                        block = lt::disk_buffer_holder(*this, buffer.release(), request.length)]() mutable {
                    handler(std::move(block), lt::storage_error());
                });
                return;
            }
            if (const lt::storage_error error = CheckRange(torrent, request)) {
                boost::asio::post(ios, [handler = std::move(handler), error]() mutable {
                    handler(lt::disk_buffer_holder(), error);
                });
                return;
            }
        }
        inner->async_read(storage, request, std::move(handler), flags);
    }

    bool async_write(lt::storage_index_t storage, lt::peer_request const& request, char const* buffer,
                     std::shared_ptr<lt::disk_observer> observer, WriteHandler handler,
                     lt::disk_job_flags_t flags) override
    {
        auto found = torrents.find(storage);
        if (found == torrents.end() || !Valid(found->second, request)) {
            return inner->async_write(storage, request, buffer, std::move(observer), std::move(handler), flags);
        }
        Torrent& torrent = found->second;
        const int pieceSize = torrent.PieceSize(request.piece);
        const int block = request.start / kBlock;
        const bool fits = handler && pieceSize <= kMaxHeldPiece && request.start % kBlock == 0 &&
                          request.length <= kBlock &&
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
            auto handlers = std::make_shared<std::vector<WriteHandler>>();
            handlers->push_back(std::move(handler));
            WriteRange(storage, torrent, request, buffer, handlers);
            return false;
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
        auto found = torrents.find(storage);
        if (found != torrents.end() && v2.empty() && (flags & lt::disk_interface::v1_hash) &&
            piece >= lt::piece_index_t(0) && piece < found->second.files->end_piece()) {
            Torrent& torrent = found->second;
            // A whole piece held here is checked from memory, then written.
            auto held = torrent.held.find(piece);
            if (held != torrent.held.end() && held->second.bytes == torrent.PieceSize(piece)) {
                const lt::sha1_hash hash = lt::hasher(held->second.data.get(), held->second.size).final();
                auto error = Write(storage, torrent, held);
                boost::asio::post(ios, [piece, hash, error, handler = std::move(handler)] { handler(piece, hash, *error); });
                return;
            }
            WriteHeld(storage, piece);
            lt::peer_request whole;
            whole.piece = piece;
            whole.start = 0;
            whole.length = torrent.PieceSize(piece);
            if (OwnRange(torrent, whole)) {
                lt::sha1_hash hash;
                lt::storage_error error;
                std::unique_ptr<char[]> buffer(new char[whole.length]);
                error = ReadRange(storage, torrent, whole, buffer.get());
                if (!error) hash = lt::hasher(buffer.get(), whole.length).final();
                boost::asio::post(ios, [piece, hash, error, handler = std::move(handler)] { handler(piece, hash, error); });
                return;
            }
        }
        WriteHeld(storage, piece);
        if (found != torrents.end() && piece >= lt::piece_index_t(0) && piece < found->second.files->end_piece()) {
            if (const lt::storage_error error = CheckPiece(found->second, piece)) {
                boost::asio::post(ios, [piece, error, handler = std::move(handler)] { handler(piece, {}, error); });
                return;
            }
        }
        inner->async_hash(storage, piece, v2, flags, std::move(handler));
    }

    void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                     std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler) override
    {
        WriteHeld(storage, piece);
        auto found = torrents.find(storage);
        if (found != torrents.end() && piece >= lt::piece_index_t(0) && piece < found->second.files->end_piece()) {
            if (const lt::storage_error error = CheckPiece(found->second, piece)) {
                boost::asio::post(ios, [piece, error, handler = std::move(handler)] { handler(piece, {}, error); });
                return;
            }
        }
        inner->async_hash2(storage, piece, offset, flags, std::move(handler));
    }

    void async_move_storage(lt::storage_index_t storage, std::string path, lt::move_flags_t flags,
                            std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler) override
    {
        WriteHeld(storage);
        CloseFiles(storage);
        if (Torrent* torrent = Find(storage, IdOf(storage))) {
            if (const lt::storage_error error = CheckAll(*torrent)) {
                boost::asio::post(ios, [handler = std::move(handler), error, folder = torrent->savePath] {
                    handler(lt::status_t::fatal_disk_error, folder, error);
                });
                return;
            }
        }
        // The back-end takes the folder it answers with, whatever the outcome.
        Changing(storage, +1);
        inner->async_move_storage(
            storage, std::move(path), flags,
            [this, alive = alive, storage, id = IdOf(storage), handler = std::move(handler)](
                lt::status_t status, std::string const& folder, lt::storage_error const& error) {
                if (*alive) {
                    if (Torrent* torrent = Find(storage, id)) {
                        CloseFiles(storage);
                        CloseFolder(*torrent);
                        torrent->savePath = folder;
                        Folder(*torrent, false);
                    }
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
        if (Torrent* torrent = Find(storage, IdOf(storage))) {
            if (const lt::storage_error error = CheckAll(*torrent)) {
                boost::asio::post(ios, [handler = std::move(handler), error] {
                    handler(lt::status_t::fatal_disk_error, error);
                });
                return;
            }
        }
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
        Torrent* torrent = Find(storage, IdOf(storage));
        if (torrent && index >= lt::file_index_t(0) && index < torrent->files->end_file()) {
            if (const lt::storage_error error = CheckFile(*torrent, index)) {
                boost::asio::post(ios, [handler = std::move(handler), name, index, error] { handler(name, index, error); });
                return;
            }
        }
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
        if (options & lt::session_handle::delete_files) {
            DeleteFiles(storage);
            // The part file, which the library's back-end keeps, goes with it.
            options = lt::session_handle::delete_partfile;
        }
        inner->async_delete_files(storage, options, std::move(handler));
    }
    void async_set_file_priority(lt::storage_index_t storage, Priorities priorities,
                                 std::function<void(lt::storage_error const&, Priorities)> handler) override
    {
        // Held blocks go where the priorities they came under send them.
        WriteHeld(storage);
        CloseFiles(storage);
        if (Torrent* torrent = Find(storage, IdOf(storage))) {
            // A file taken out of the part file is written by its path.
            if (const lt::storage_error error = CheckAll(*torrent)) {
                boost::asio::post(ios, [handler = std::move(handler), error, now = torrent->priorities]() mutable {
                    handler(error, std::move(now));
                });
                return;
            }
        }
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
        std::vector<lt::open_file_state> states;
        for (const OpenFile& open : openFiles) {
            if (open.storage != storage) continue;
            lt::open_file_state state;
            state.file_index = open.file;
            state.open_mode = open.write ? lt::file_open_mode::read_write : lt::file_open_mode::read_only;
            state.last_use = open.lastUse;
            states.push_back(state);
        }
        return states;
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
        // Where the back-end keeps the files, for the work done here.
        std::unique_ptr<lt::file_storage> files;
        std::string savePath;
        Priorities priorities;
        std::string partFile;
        // The save folder, opened once (-1 until it exists).
        int folder = -1;
        // What closing a file written here told, for the next write.
        lt::storage_error lateError;
        // Calls that change the above, not answered yet: the back-end does
        // the work meanwhile.
        int changing = 0;
        uint64_t id = 0;

        int PieceSize(lt::piece_index_t piece) const { return files->piece_size(piece); }
    };
    struct OpenFile {
        lt::storage_index_t storage;
        lt::file_index_t file;
        int fd;
        bool write;
        lt::time_point lastUse;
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

    static bool Valid(Torrent& torrent, lt::peer_request const& request)
    {
        return request.piece >= lt::piece_index_t(0) && request.piece < torrent.files->end_piece() &&
               request.start >= 0 && request.length > 0 &&
               request.start + request.length <= torrent.PieceSize(request.piece);
    }

    // ---- files ------------------------------------------------------------

    int Folder(Torrent& torrent, bool make)
    {
        if (torrent.folder < 0) torrent.folder = savefolder::OpenFolder(torrent.savePath, make);
        return torrent.folder;
    }

    void CloseFolder(Torrent& torrent)
    {
        if (torrent.folder >= 0) ::close(torrent.folder);
        torrent.folder = -1;
    }

    // Whether the file is read and written here: a file to download, at a
    // path inside the save folder, while nothing moves it.
    static bool Own(Torrent& torrent, lt::file_index_t file)
    {
        if (torrent.changing > 0) return false;
        if (file < torrent.priorities.end_index() && torrent.priorities[file] == lt::dont_download) return false;
        std::vector<std::string> parts;
        return savefolder::Split(torrent.files->file_path(file), parts);
    }

    bool OwnRange(Torrent& torrent, lt::peer_request const& request)
    {
        for (lt::file_slice const& slice : torrent.files->map_block(request.piece, request.start, request.length)) {
            if (!torrent.files->pad_file_at(slice.file_index) && !Own(torrent, slice.file_index)) return false;
        }
        return true;
    }

    // Before the library's back-end opens a file by its path: whatever lies
    // there must be a regular file reached through folders alone, or nothing.
    lt::storage_error CheckFile(Torrent& torrent, lt::file_index_t file)
    {
        if (torrent.files->pad_file_at(file) || (torrent.files->file_flags(file) & lt::file_storage::flag_symlink)) return {};
        const int folder = Folder(torrent, false);
        if (folder < 0) return {};
        const int error = savefolder::Check(folder, torrent.files->file_path(file));
        if (error == EINVAL) return {};  // a path of the back-end's own (a rename's)
        return error ? StorageError(SystemError(error), file, lt::operation_t::file_open) : lt::storage_error();
    }

    lt::storage_error CheckPartFile(Torrent& torrent)
    {
        const int folder = Folder(torrent, false);
        const int error = folder < 0 ? 0 : savefolder::Check(folder, torrent.partFile);
        if (!error) return {};
        lt::storage_error result = StorageError(SystemError(error), lt::file_index_t(0), lt::operation_t::file_open);
        result.file(lt::torrent_status::error_file_partfile);
        return result;
    }

    lt::storage_error CheckRange(Torrent& torrent, lt::peer_request const& request)
    {
        for (lt::file_slice const& slice : torrent.files->map_block(request.piece, request.start, request.length)) {
            if (const lt::storage_error error = CheckFile(torrent, slice.file_index)) return error;
        }
        return CheckPartFile(torrent);
    }

    lt::storage_error CheckPiece(Torrent& torrent, lt::piece_index_t piece)
    {
        lt::peer_request whole;
        whole.piece = piece;
        whole.start = 0;
        whole.length = torrent.PieceSize(piece);
        return CheckRange(torrent, whole);
    }

    lt::storage_error CheckAll(Torrent& torrent)
    {
        for (lt::file_index_t file : torrent.files->file_range()) {
            if (const lt::storage_error error = CheckFile(torrent, file)) return error;
        }
        return CheckPartFile(torrent);
    }

    // The file's descriptor, opened for writing when `write`; -1 with errno.
    int Open(lt::storage_index_t storage, Torrent& torrent, lt::file_index_t file, bool write)
    {
        for (auto it = openFiles.begin(); it != openFiles.end(); ++it) {
            if (it->storage != storage || it->file != file) continue;
            if (write && !it->write) {
                Close(it);
                break;
            }
            it->lastUse = lt::clock_type::now();
            openFiles.splice(openFiles.begin(), openFiles, it);
            return it->fd;
        }
        const int folder = Folder(torrent, write);
        if (folder < 0) return -1;
        const int fd = savefolder::OpenFile(folder, torrent.files->file_path(file), write);
        if (fd < 0) return -1;
        if (openFiles.size() >= kMaxOpenFiles) Close(std::prev(openFiles.end()));
        openFiles.push_front({storage, file, fd, write, lt::clock_type::now()});
        return fd;
    }

    // Closes a kept file; a written file that fails to close makes the
    // torrent's next write fail with that error.
    void Close(std::list<OpenFile>::iterator it)
    {
        if (::close(it->fd) != 0 && it->write) {
            auto found = torrents.find(it->storage);
            if (found != torrents.end() && !found->second.lateError) {
                found->second.lateError = StorageError(SystemError(errno), it->file, lt::operation_t::file_write);
            }
        }
        openFiles.erase(it);
    }

    void CloseFiles(lt::storage_index_t storage)
    {
        for (auto it = openFiles.begin(); it != openFiles.end();) {
            auto next = std::next(it);
            if (it->storage == storage) Close(it);
            it = next;
        }
    }

    lt::storage_error ReadRange(lt::storage_index_t storage, Torrent& torrent, lt::peer_request const& request, char* buffer)
    {
        int at = 0;
        for (lt::file_slice const& slice : torrent.files->map_block(request.piece, request.start, request.length)) {
            const int size = static_cast<int>(slice.size);
            if (torrent.files->pad_file_at(slice.file_index)) {
                std::memset(buffer + at, 0, size);
                at += size;
                continue;
            }
            const int fd = Open(storage, torrent, slice.file_index, false);
            if (fd < 0) return StorageError(SystemError(errno), slice.file_index, lt::operation_t::file_open);
            for (int done = 0; done < size;) {
                const ssize_t got = ::pread(fd, buffer + at + done, size - done, slice.offset + done);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return StorageError(SystemError(errno), slice.file_index, lt::operation_t::file_read);
                if (got == 0) {
                    return StorageError(lt::errors::make_error_code(lt::errors::file_too_short), slice.file_index, lt::operation_t::file_read);
                }
                done += static_cast<int>(got);
            }
            at += size;
        }
        return {};
    }

    // Writes `request.length` bytes of `data` where the request says, each
    // call at most kWriteChunk; every byte refused is an error.
    lt::storage_error WriteOwn(lt::storage_index_t storage, Torrent& torrent, lt::peer_request const& request,
                               char const* data)
    {
        if (torrent.lateError) return std::exchange(torrent.lateError, lt::storage_error());
        int at = 0;
        for (lt::file_slice const& slice : torrent.files->map_block(request.piece, request.start, request.length)) {
            const int size = static_cast<int>(slice.size);
            if (torrent.files->pad_file_at(slice.file_index)) {
                at += size;
                continue;
            }
            const int fd = Open(storage, torrent, slice.file_index, true);
            if (fd < 0) return StorageError(SystemError(errno), slice.file_index, lt::operation_t::file_open);
            for (int done = 0; done < size;) {
                const ssize_t put = ::pwrite(fd, data + at + done, std::min(size - done, kWriteChunk), slice.offset + done);
                if (put < 0 && errno == EINTR) continue;
                if (put <= 0) {
                    return StorageError(put < 0 ? SystemError(errno) : SystemError(EIO), slice.file_index,
                                        lt::operation_t::file_write);
                }
                done += static_cast<int>(put);
            }
            at += size;
        }
        return {};
    }

    // Writes a range and answers its blocks' writes; the error, if any, is
    // known once the answers have run (they run on the library's thread, in
    // order), so an answer posted after them may read it.
    std::shared_ptr<lt::storage_error> WriteRange(lt::storage_index_t storage, Torrent& torrent,
                                                  lt::peer_request const& request, char const* data,
                                                  std::shared_ptr<std::vector<WriteHandler>> handlers)
    {
        auto firstError = std::make_shared<lt::storage_error>();
        if (OwnRange(torrent, request)) {
            *firstError = WriteOwn(storage, torrent, request, data);
            boost::asio::post(ios, [handlers, error = *firstError] {
                for (auto& handler : *handlers) handler(error);
            });
            return firstError;
        }
        if (const lt::storage_error error = CheckRange(torrent, request)) {
            *firstError = error;
            boost::asio::post(ios, [handlers, error] {
                for (auto& handler : *handlers) handler(error);
            });
            return firstError;
        }
        // The back-end writes before it returns and answers later.
        inner->async_write(storage, request, data, nullptr,
                           [handlers, firstError](lt::storage_error const& error) {
                               if (error && !*firstError) *firstError = error;
                               for (auto& handler : *handlers) handler(error);
                           },
                           {});
        return firstError;
    }

    // ---- held pieces ------------------------------------------------------

    // Writes the held blocks of a piece, each run of adjacent ones together,
    // and answers their writes. The first error is known once the answers
    // have run.
    std::shared_ptr<lt::storage_error> Write(lt::storage_index_t storage, Torrent& torrent,
                                             std::map<lt::piece_index_t, Held>::iterator at)
    {
        const lt::piece_index_t piece = at->first;
        Held held = std::move(at->second);
        torrent.held.erase(at);
        heldBytes -= held.size;
        auto firstError = std::make_shared<lt::storage_error>();
        auto errors = std::make_shared<std::vector<std::shared_ptr<lt::storage_error>>>();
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
            errors->push_back(WriteRange(storage, torrent, request, held.data.get() + request.start, handlers));
            begin = end;
        }
        // Read once every run's answers have run.
        boost::asio::post(ios, [errors, firstError] {
            for (auto& error : *errors) {
                if (*error && !*firstError) *firstError = *error;
            }
        });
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

    // Writes the pieces held kMaxHeldTime or longer; when the oldest left was taken.
    Clock::time_point WriteStale()
    {
        const Clock::time_point now = Clock::now();
        Clock::time_point oldest = now;
        for (auto& [storage, torrent] : torrents) {
            for (auto it = torrent.held.begin(); it != torrent.held.end();) {
                auto next = std::next(it);
                if (now - it->second.since >= kMaxHeldTime) {
                    Write(storage, torrent, it);
                } else {
                    oldest = std::min(oldest, it->second.since);
                }
                it = next;
            }
        }
        return oldest;
    }

    // While blocks are held, the timer writes each piece once it is due,
    // even when no other call comes.
    void ArmTimer(Clock::time_point oldest = Clock::now())
    {
        if (timerArmed) return;
        timerArmed = true;
        timer.expires_at(oldest + kMaxHeldTime);
        timer.async_wait([this, alive = alive](boost::system::error_code const& error) {
            if (!*alive || error == boost::asio::error::operation_aborted) return;
            timerArmed = false;
            const Clock::time_point oldest = WriteStale();
            if (heldBytes > 0) ArmTimer(oldest);
        });
    }

    // ---- deletion ---------------------------------------------------------

    // Deletes the torrent's files through its save folder's descriptor: no
    // link below the folder is followed, whatever changes meanwhile, and a
    // file another torrent also lists (the same file under a linked folder,
    // say) stays. Folders the files leave empty go too.
    void DeleteFiles(lt::storage_index_t storage)
    {
        auto found = torrents.find(storage);
        if (found == torrents.end()) return;
        Torrent& torrent = found->second;
        const int folder = Folder(torrent, false);
        if (folder < 0) return;
        std::vector<savefolder::Identity> keep;
        for (auto& [other, otherTorrent] : torrents) {
            if (other == storage) continue;
            const int otherFolder = Folder(otherTorrent, false);
            if (otherFolder < 0) continue;
            for (lt::file_index_t file : otherTorrent.files->file_range()) {
                savefolder::Identity identity;
                if (!otherTorrent.files->pad_file_at(file) &&
                    savefolder::IdentityOf(otherFolder, otherTorrent.files->file_path(file), identity)) {
                    keep.push_back(identity);
                }
            }
        }
        std::sort(keep.begin(), keep.end());
        std::vector<std::string> paths;
        for (lt::file_index_t file : torrent.files->file_range()) {
            if (torrent.files->pad_file_at(file)) continue;
            const std::string path = torrent.files->file_path(file);
            // A link entry is never made: only a link (an earlier version's)
            // at its place is the torrent's.
            savefolder::DeleteFile(folder, path, keep, torrent.files->file_flags(file) & lt::file_storage::flag_symlink);
            paths.push_back(path);
        }
        savefolder::DeleteEmptyFolders(folder, paths);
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
