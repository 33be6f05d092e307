// The VPN watch: while traffic is allowed only through a VPN, asks the page
// to warn when no VPN connection is up, and resumes the session once the
// rule is satisfied. It never pauses the session itself; the page does that.
#pragma once

#include "engine/TorrentEngine.h"
#include "platform/WindowMessaging.h"
#include "runtime/Thread.h"

#include <functional>
#include <string>

// What the watch reaches outside the engine.
struct VpnWatchHost {
    // The window the warning is posted to; 0 while the page has not shown it.
    std::function<WindowHandle()> mainWindow;
    // The name of the VPN connection in use, empty when there is none. Left
    // empty, the system's network links are asked.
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
