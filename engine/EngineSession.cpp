#include "engine/EngineSession.h"

#include "engine/EngineDiskIo.h"
#include "engine/EngineSettingsPack.h"
#include "engine/LinkEntries.h"

#include <libtorrent/alert.hpp>
#include <libtorrent/fingerprint.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

namespace lt = libtorrent;

namespace {

struct CategoryName {
    uint32_t programBit;
    lt::alert_category_t library;
};

// The program's categories and the library categories of the same name; the
// program's debug category is what the library calls its connect category.
const CategoryName kCategories[] = {
    {0x1, lt::alert_category::error},
    {0x2, lt::alert_category::peer},
    {0x4, lt::alert_category::port_mapping},
    {0x8, lt::alert_category::storage},
    {0x10, lt::alert_category::tracker},
    {0x20, lt::alert_category::connect},
    {0x40, lt::alert_category::status},
    {0x80, lt::alert_category::file_progress | lt::alert_category::piece_progress |
               lt::alert_category::block_progress},
    {0x100, lt::alert_category::ip_block},
    {0x200, lt::alert_category::performance_warning},
    {0x400, lt::alert_category::dht},
    {0x800, lt::alert_category::stats},
};

}  // namespace

uint32_t MapAlertMask(uint32_t programMask)
{
    lt::alert_category_t mask{};
    for (const CategoryName& category : kCategories) {
        if (programMask & category.programBit) mask |= category.library;
    }
    return static_cast<uint32_t>(mask);
}

std::unique_ptr<lt::session> CreateEngineSession()
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::peer_fingerprint, lt::generate_fingerprint("LT", 1, 0, 0, 0));
    pack.set_str(lt::settings_pack::user_agent, kLibraryUserAgent);
    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(MapAlertMask(kEntryAlertMask)));
    // Nothing is opened to the network before the engine starts.
    pack.set_str(lt::settings_pack::listen_interfaces, "");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    KeepPortMappingAndDiscoveryOff(pack);
    // session_params brings the default plugins (metadata exchange, peer
    // exchange, smart ban) with it.
    lt::session_params params(std::move(pack));
    params.extensions.push_back(MakeLinkEntryPlugin());
    // Files read and written with plain calls into the system's cache, as
    // the engine was designed for, not mapped into memory: mapped, every
    // byte downloaded counts in the program's resident memory (gigabytes for
    // a big torrent).
    params.disk_io_constructor = MakeEngineDiskIo;
    return std::make_unique<lt::session>(std::move(params));
}

void CloseEngineSession(std::unique_ptr<lt::session> session)
{
    if (!session) return;
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::enable_dht, false);
    session->apply_settings(std::move(pack));
    { lt::session_proxy proxy = session->abort(); }
    session.reset();
}
