// The library settings the engine runs with (inside the engine and its tests).
#pragma once

#include "engine/EngineNetwork.h"

#include <libtorrent/settings_pack.hpp>

// The user agent the library settings start from, and the one the engine sends.
constexpr const char* kLibraryUserAgent = "libtorrent/1.0.2.0";
constexpr const char* kEngineUserAgent = "libtorrent_telm/1.0.2.0";

// The program never maps ports or looks for peers on the local network.
void KeepPortMappingAndDiscoveryOff(libtorrent::settings_pack& pack);

// The engine's own settings over `pack`: queueing, choker, user agent, the
// DHT and its routers, the alert mask and the listen interfaces.
void AddEngineSettings(libtorrent::settings_pack& pack, const EngineNetwork& network);

// The network side of a running engine: the DHT and the listen interfaces
// of `network`, and trackers told when a torrent stops.
void RunTrafficSettings(libtorrent::settings_pack& pack, const EngineNetwork& network);
// Nothing reaches the network: no DHT, no listen sockets, and no "stopped"
// announce when torrents pause.
void HoldTrafficSettings(libtorrent::settings_pack& pack);

// "host:port,host:port" as the library takes DHT bootstrap nodes.
std::string DhtBootstrapNodes(const EngineNetwork& network);
