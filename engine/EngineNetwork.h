// Where the engine's session listens and whom it asks to join the DHT.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct EngineNetwork {
    // The library's listen interfaces: all interfaces on port 6881.
    std::string listenInterfaces = "0.0.0.0:6881,[::]:6881";
    bool enableDht = true;
    std::vector<std::pair<std::string, int>> dhtRouters = {
        {"router.bittorrent.com", 6881},
        {"router.utorrent.com", 6881},
        {"dht.transmissionbt.com", 6881},
    };
};

// What the program uses.
inline EngineNetwork ProgramNetwork()
{
    return EngineNetwork();
}

// Loopback only, a port the system picks, no DHT: nothing leaves the machine.
inline EngineNetwork LoopbackNetwork()
{
    EngineNetwork network;
    network.listenInterfaces = "127.0.0.1:0";
    network.enableDht = false;
    network.dhtRouters.clear();
    return network;
}
