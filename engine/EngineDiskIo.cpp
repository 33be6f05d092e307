#include "engine/EngineDiskIo.h"

#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/storage_defs.hpp>

namespace lt = libtorrent;

namespace {

using Priorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;

// Everything goes to the POSIX back-end. Its storage starts without the
// priorities the torrent was made with, so it would make every file, link
// entries kept from being made included; they are handed over as the
// storage is made, before its files are checked or created. (The back-end
// does the work of each call at once, on the library's thread.)
class EngineDiskIo final : public lt::disk_interface {
public:
    explicit EngineDiskIo(std::unique_ptr<lt::disk_interface> inner) : inner(std::move(inner)) {}

    lt::storage_holder new_torrent(lt::storage_params const& params, std::shared_ptr<void> const& torrent) override
    {
        lt::storage_holder holder = inner->new_torrent(params, torrent);
        if (holder && !params.priorities.empty()) {
            inner->async_set_file_priority(static_cast<lt::storage_index_t>(holder), Priorities(params.priorities),
                                           [](lt::storage_error const&, Priorities) {});
        }
        return holder;
    }
    void remove_torrent(lt::storage_index_t storage) override { inner->remove_torrent(storage); }
    void async_read(lt::storage_index_t storage, lt::peer_request const& request,
                    std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                    lt::disk_job_flags_t flags) override
    {
        inner->async_read(storage, request, std::move(handler), flags);
    }
    bool async_write(lt::storage_index_t storage, lt::peer_request const& request, char const* buffer,
                     std::shared_ptr<lt::disk_observer> observer, std::function<void(lt::storage_error const&)> handler,
                     lt::disk_job_flags_t flags) override
    {
        return inner->async_write(storage, request, buffer, std::move(observer), std::move(handler), flags);
    }
    void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                    lt::disk_job_flags_t flags,
                    std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> handler) override
    {
        inner->async_hash(storage, piece, v2, flags, std::move(handler));
    }
    void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                     std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler) override
    {
        inner->async_hash2(storage, piece, offset, flags, std::move(handler));
    }
    void async_move_storage(lt::storage_index_t storage, std::string path, lt::move_flags_t flags,
                            std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler) override
    {
        inner->async_move_storage(storage, std::move(path), flags, std::move(handler));
    }
    void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override
    {
        inner->async_release_files(storage, std::move(handler));
    }
    void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume,
                           lt::aux::vector<std::string, lt::file_index_t> links,
                           std::function<void(lt::status_t, lt::storage_error const&)> handler) override
    {
        inner->async_check_files(storage, resume, std::move(links), std::move(handler));
    }
    void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override
    {
        inner->async_stop_torrent(storage, std::move(handler));
    }
    void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                           std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler) override
    {
        inner->async_rename_file(storage, index, std::move(name), std::move(handler));
    }
    void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                            std::function<void(lt::storage_error const&)> handler) override
    {
        inner->async_delete_files(storage, options, std::move(handler));
    }
    void async_set_file_priority(lt::storage_index_t storage, Priorities priorities,
                                 std::function<void(lt::storage_error const&, Priorities)> handler) override
    {
        inner->async_set_file_priority(storage, std::move(priorities), std::move(handler));
    }
    void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                           std::function<void(lt::piece_index_t)> handler) override
    {
        inner->async_clear_piece(storage, index, std::move(handler));
    }
    void update_stats_counters(lt::counters& counters) const override { inner->update_stats_counters(counters); }
    std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override
    {
        return inner->get_status(storage);
    }
    void abort(bool wait) override { inner->abort(wait); }
    void submit_jobs() override { inner->submit_jobs(); }
    void settings_updated() override { inner->settings_updated(); }

private:
    std::unique_ptr<lt::disk_interface> inner;
};

}  // namespace

std::unique_ptr<lt::disk_interface> MakeEngineDiskIo(lt::io_context& ios, lt::settings_interface const& settings,
                                                     lt::counters& counters)
{
    return std::make_unique<EngineDiskIo>(lt::posix_disk_io_constructor(ios, settings, counters));
}
