#include "engine/ThreadVPNConn.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

ThreadVPNConn::ThreadVPNConn(TorrentEngine* engine, VpnWatchHost host, int cycleIntervalMs)
    : Thread(ThreadKindVPNConn), engine(engine), host(std::move(host)), cycleIntervalMs(cycleIntervalMs)
{
}

std::wstring ThreadVPNConn::ConnectionName() const
{
    return host.connectionName ? host.connectionName() : engine->FindVpnConnection();
}

uint32_t ThreadVPNConn::Run()
{
    if (!engine) return 0;
    Begin();
    while (!IsStopRequested()) {
        RunCycle();
        // Sleep in short slices so that a stop at shutdown is seen quickly.
        for (int slept = 0; slept < cycleIntervalMs && !IsStopRequested(); slept += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, cycleIntervalMs - slept)));
    }
    return 0;
}

void ThreadVPNConn::Begin()
{
    lastName = ConnectionName();
    wentAway = false;
}

void ThreadVPNConn::RunCycle()
{
    const VPNState word = engine->GetVPNState();

    if (!engine->GetVPNRequired()) {
        // Traffic may take any road: the engine runs.
        if ((word & VPNRunning) == 0) engine->ReleaseTraffic(VPNRunning, ~static_cast<VPNState>(VPNRunning));
        return;
    }

    const std::wstring current = ConnectionName();
    if (current != lastName) {
        wentAway = current.empty();
        lastName = current;
    }
    const bool justWentAway = wentAway;
    wentAway = false;

    if (!lastName.empty()) {
        // The rule is satisfied; a question still open no longer holds.
        if ((word & VPNRunning) == 0) engine->ReleaseTraffic(VPNRunning, VPNStoppedForVPN);
        return;
    }
    // Asked already: held until the page answers or a VPN comes up.
    if ((word & VPNStoppedForVPN) != 0) return;
    // The page answered: go on without a VPN (Running) or stay held (0).
    if (!justWentAway && (word & VPNArmed) == 0) return;

    // No VPN where one is required: everything stops before anyone is asked.
    const WindowHandle window = host.mainWindow ? host.mainWindow() : 0;
    if (window == 0) {
        // Nobody to ask yet; the question stays due until the page has
        // shown the window.
        engine->HoldTraffic(VPNArmed, VPNRunning);
        return;
    }
    engine->HoldTraffic(VPNStoppedForVPN, VPNRunning);
    PostPageCall(window, PageCallShowVPNWarning);
}
