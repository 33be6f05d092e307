#include "engine/LinkEntries.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

namespace lt = libtorrent;

namespace {

bool HasLinkEntries(const lt::file_storage& files)
{
    for (lt::file_index_t index : files.file_range()) {
        if (files.file_flags(index) & lt::file_storage::flag_symlink) return true;
    }
    return false;
}

std::vector<lt::download_priority_t> PrioritiesWithoutLinks(const lt::file_storage& files,
                                                           std::vector<lt::download_priority_t> priorities)
{
    priorities.resize(static_cast<size_t>(files.num_files()), lt::default_priority);
    for (lt::file_index_t index : files.file_range()) {
        if (files.file_flags(index) & lt::file_storage::flag_symlink) {
            priorities[static_cast<size_t>(static_cast<int>(index))] = lt::dont_download;
        }
    }
    return priorities;
}

// Runs on the library's network thread. The metadata of a magnet link comes
// with a change to the downloading state, which the library announces to its
// plugins before it prepares the files; calls on the handle made here run at
// once on that thread, so the files are prepared with these priorities.
class LinkEntryGuard : public lt::torrent_plugin {
public:
    explicit LinkEntryGuard(lt::torrent_handle handle) : handle(std::move(handle)) {}

    void on_state(lt::torrent_status::state_t) override
    {
        if (done) return;
        const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
        if (!info || !info->is_valid()) return;
        done = true;
        if (HasLinkEntries(info->files())) handle.prioritize_files(PrioritiesWithoutLinks(info->files(), {}));
    }

private:
    lt::torrent_handle handle;
    bool done = false;
};

class LinkEntryPlugin : public lt::plugin {
public:
    std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle& handle, lt::client_data_t) override
    {
        // A torrent added with its metadata got its priorities with the add.
        const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
        if (info && info->is_valid()) return nullptr;
        return std::make_shared<LinkEntryGuard>(handle);
    }
};

}  // namespace

void KeepLinkEntriesUnmade(lt::add_torrent_params& params)
{
    // Without metadata (a magnet link) the plugin sees to it; a torrent
    // without link entries is added exactly as it comes.
    if (!params.ti || !params.ti->is_valid() || !HasLinkEntries(params.ti->files())) return;
    params.file_priorities = PrioritiesWithoutLinks(params.ti->files(), std::move(params.file_priorities));
}

std::shared_ptr<lt::plugin> MakeLinkEntryPlugin()
{
    return std::make_shared<LinkEntryPlugin>();
}
