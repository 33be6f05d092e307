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
        // Traffic may take any road: the engine runs, and listens and
        // connects as it does without the rule.
        engine->RouteTraffic(std::wstring());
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
        // The rule is satisfied, as long as the traffic keeps to the VPN's
        // link (also when that changed); a question still open no longer holds.
        engine->RouteTraffic(lastName);
        if ((word & VPNRunning) == 0) engine->ReleaseTraffic(VPNRunning, VPNStoppedForVPN);
        return;
    }
    // Asked already: held until the page answers or a VPN comes up.
    if ((word & VPNStoppedForVPN) != 0) return;
    // The page answered: go on without a VPN (Running) or stay held (0).
    if (!justWentAway && (word & VPNArmed) == 0) return;

    // No VPN where one is required: everything stops before anyone is asked.
    // Only then is the route dropped (while running, that would open the
    // ordinary routes): the link that went away is nothing to keep to, and
    // going on without a VPN, when the page allows it, takes those routes.
    const WindowHandle window = host.mainWindow ? host.mainWindow() : 0;
    if (window == 0) {
        // Nobody to ask yet; the question stays due until the page has
        // shown the window.
        engine->HoldTraffic(VPNArmed, VPNRunning);
        engine->RouteTraffic(std::wstring());
        return;
    }
    engine->HoldTraffic(VPNStoppedForVPN, VPNRunning);
    engine->RouteTraffic(std::wstring());
    PostPageCall(window, PageCallShowVPNWarning);
}
