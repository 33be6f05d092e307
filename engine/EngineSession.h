// Creating and tearing down the torrent library's session the way the program
// entry does, so the program and the tests take one road.
#pragma once

#include <libtorrent/fwd.hpp>

#include <cstdint>
#include <memory>

// Alert categories as the program names them, by their bit values: every
// category but debug, progress, DHT and statistics when the session is made,
// and every one but progress and statistics once the engine runs.
constexpr uint32_t kEntryAlertMask = 0x7ffff35f;
constexpr uint32_t kEngineAlertMask = 0x7ffff77f;

// The library's categories for a mask of the program's category bits, mapped
// by name; categories the library added later (its logs) stay off.
uint32_t MapAlertMask(uint32_t programMask);

// Peer id prefix "LT" 1.0.0.0, the default plugins, no port mapping, no local
// peer discovery, no DHT and no listening until the engine starts.
std::unique_ptr<libtorrent::session> CreateEngineSession();

// The entry's last step: stop the DHT, abort the session (its proxy released
// at once) and destroy it.
void CloseEngineSession(std::unique_ptr<libtorrent::session> session);
