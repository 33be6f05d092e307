// The VPN watch: while traffic is allowed only through a VPN and no VPN
// connection is up, stops all of the engine's traffic and then asks the page
// whether to go on without one; it lets the traffic go again once a VPN
// connection is up (or the rule is off). It keeps watching whether or not the
// page answers.
#pragma once

#include "engine/TorrentEngine.h"
#include "platform/WindowMessaging.h"
#include "runtime/Thread.h"

#include <functional>
#include <string>

// What the watch reaches outside the engine.
struct VpnWatchHost {
    // The window the question is posted to; 0 while the page has not shown it.
    std::function<WindowHandle()> mainWindow;
    // The name of the VPN connection in use, empty when there is none. Left
    // empty, the engine's source is asked (the system's network links).
    std::function<std::wstring()> connectionName;
};

class ThreadVPNConn : public Thread {
public:
    static constexpr int kCycleIntervalMs = 1000;

    // `cycleIntervalMs` is the pause between cycles; only tests shorten it.
    ThreadVPNConn(TorrentEngine* engine, VpnWatchHost host, int cycleIntervalMs = kCycleIntervalMs);

    uint32_t Run() override;

    // The first look at the connection, made once before the cycles start.
    void Begin();
    // One cycle of the watch (Begin must have run).
    void RunCycle();

private:
    std::wstring ConnectionName() const;

    TorrentEngine* engine;
    VpnWatchHost host;
    int cycleIntervalMs;
    // Kept across cycles: the last connection name seen, and whether the
    // connection went away since the previous cycle.
    std::wstring lastName;
    bool wentAway = false;
};
