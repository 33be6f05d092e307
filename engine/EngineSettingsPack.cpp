#include "engine/EngineSettingsPack.h"

#include "engine/EngineSession.h"

#include <algorithm>
#include <vector>

namespace lt = libtorrent;

void KeepPortMappingAndDiscoveryOff(lt::settings_pack& pack)
{
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
}

std::string DhtBootstrapNodes(const EngineNetwork& network)
{
    std::string nodes;
    for (const auto& [host, port] : network.dhtRouters) {
        if (!nodes.empty()) nodes += ',';
        nodes += host + ':' + std::to_string(port);
    }
    return nodes;
}

void AddEngineSettings(lt::settings_pack& pack, const EngineNetwork& network, const std::string& link)
{
    pack.set_int(lt::settings_pack::active_downloads, -1);
    pack.set_str(lt::settings_pack::user_agent, kEngineUserAgent);
    pack.set_bool(lt::settings_pack::use_dht_as_fallback, false);
    pack.set_int(lt::settings_pack::active_seeds, 3);
    // The choker that opens more upload slots while they raise the rate.
    pack.set_int(lt::settings_pack::choking_algorithm, lt::settings_pack::rate_based_choker);
    KeepPortMappingAndDiscoveryOff(pack);
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, DhtBootstrapNodes(network));
    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(MapAlertMask(kEngineAlertMask)));
    RunTrafficSettings(pack, network, link);
}

std::string LinkListenInterfaces(const EngineNetwork& network, const std::string& link)
{
    std::vector<std::string> ports;
    size_t start = 0;
    while (start <= network.listenInterfaces.size()) {
        size_t end = network.listenInterfaces.find(',', start);
        if (end == std::string::npos) end = network.listenInterfaces.size();
        const std::string entry = network.listenInterfaces.substr(start, end - start);
        const size_t colon = entry.rfind(':');
        // Each port once ("0.0.0.0:6881,[::]:6881" gives one); an address
        // without a port ("[::1]") gives none.
        if (colon != std::string::npos && entry.find(']', colon) == std::string::npos) {
            const std::string port = entry.substr(colon + 1);
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
        start = end + 1;
    }
    std::string interfaces;
    for (const std::string& port : ports) {
        if (!interfaces.empty()) interfaces += ',';
        interfaces += link + ':' + port;
    }
    return interfaces;
}

void RunTrafficSettings(lt::settings_pack& pack, const EngineNetwork& network, const std::string& link)
{
    pack.set_bool(lt::settings_pack::enable_dht, network.enableDht);
    pack.set_str(lt::settings_pack::listen_interfaces,
                 link.empty() ? network.listenInterfaces : LinkListenInterfaces(network, link));
    // Also over a saved state written while the engine kept to a link.
    pack.set_str(lt::settings_pack::outgoing_interfaces, link);
    // The library's own timeout, also over a saved state that was written
    // while the traffic was held.
    pack.set_int(lt::settings_pack::stop_tracker_timeout,
                 lt::default_settings().get_int(lt::settings_pack::stop_tracker_timeout));
}

void HoldTrafficSettings(lt::settings_pack& pack)
{
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_str(lt::settings_pack::listen_interfaces, "");
    // 0 keeps the library from connecting to trackers to say "stopped".
    pack.set_int(lt::settings_pack::stop_tracker_timeout, 0);
}
