// Running the default main context from a test, as the UI thread would, and
// the display set-up that the window tests share.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace test_support {

// Runs the default context until `done` holds; false when the time is up.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void PumpFor(std::chrono::milliseconds span)
{
    PumpUntil([] { return false; }, span);
}

// No accessibility bus, no session bus and no settings store in the test
// session: nothing then tries to start one under Xvfb.
inline void QuietDesktopBuses()
{
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvo-test-bus", 1);
}

}  // namespace test_support
