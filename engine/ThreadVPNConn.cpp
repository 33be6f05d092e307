#include "engine/ThreadVPNConn.h"

#include "platform/VpnLinks.h"

#include <libtorrent/session.hpp>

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
    return host.connectionName ? host.connectionName() : GetVPNConnectionName();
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
    const WindowHandle window = host.mainWindow ? host.mainWindow() : 0;
    if (window == 0 || (word & VPNStoppedForVPN) != 0) return;

    libtorrent::session* session = engine->Session();

    if (!engine->GetVPNRequired()) {
        if ((word & VPNRunning) == 0) {
            if (session) session->resume();
            engine->SetVPNState(VPNRunning);
        }
        return;
    }

    const std::wstring current = ConnectionName();
    if (current != lastName) {
        wentAway = current.empty();
        lastName = current;
    }
    if (!lastName.empty() && (word & VPNRunning) == 0) {
        if (session) session->resume();
        // Set on the word as it is now, so that a page change since the read is kept.
        engine->ChangeVPNState(VPNRunning, 0);
    } else if (wentAway || (lastName.empty() && (word & VPNArmed) != 0)) {
        engine->ChangeVPNState(VPNStoppedForVPN, 0);
        PostPageCall(window, PageCallShowVPNWarning);
    }
    wentAway = false;
}
