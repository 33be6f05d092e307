// The library settings the engine runs with (inside the engine and its tests).
#pragma once

#include "engine/EngineNetwork.h"

#include <libtorrent/settings_pack.hpp>

#include <string>

// The user agent the library settings start from, and the one the engine sends.
constexpr const char* kLibraryUserAgent = "libtorrent/1.0.2.0";
constexpr const char* kEngineUserAgent = "libtorrent_telm/1.0.2.0";

// The program never maps ports or looks for peers on the local network.
void KeepPortMappingAndDiscoveryOff(libtorrent::settings_pack& pack);

// The engine's own settings over `pack`: queueing, choker, user agent, the
// DHT and its routers, the alert mask and where it listens and connects (as
// RunTrafficSettings).
void AddEngineSettings(libtorrent::settings_pack& pack, const EngineNetwork& network,
                       const std::string& link = std::string());

// The network side of a running engine: the DHT, where it listens and
// connects, and trackers told when a torrent stops. With a network `link`
// named (a VPN's), it listens only on that link's addresses and connects only
// through it, whatever the system's routes say; with none, it listens on the
// interfaces of `network` and connects by the routes.
void RunTrafficSettings(libtorrent::settings_pack& pack, const EngineNetwork& network,
                        const std::string& link = std::string());
// The listen interfaces of `network` moved onto one network link: the link's
// name with each port that `network` listens on ("tun0:6881"), which the
// library takes for every address of that link.
std::string LinkListenInterfaces(const EngineNetwork& network, const std::string& link);
// Nothing reaches the network: no DHT, no listen sockets, and no "stopped"
// announce when torrents pause.
void HoldTrafficSettings(libtorrent::settings_pack& pack);

// "host:port,host:port" as the library takes DHT bootstrap nodes.
std::string DhtBootstrapNodes(const EngineNetwork& network);
