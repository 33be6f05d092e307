#include "EngineTestSupport.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RecordingWindow.h"

#include "engine/ThreadVPNConn.h"
#include "platform/VpnLinks.h"
#include "runtime/Thread.h"

#include <gtest/gtest.h>

#include <libtorrent/session.hpp>

#include <linux/if_tun.h>

#include <atomic>
#include <optional>

namespace {

// The VPN connection the watch sees, changed by the test.
class FakeLinks {
public:
    void Set(const std::wstring& value)
    {
        std::lock_guard<std::mutex> guard(lock);
        name = value;
    }
    std::function<std::wstring()> Source()
    {
        return [this] {
            std::lock_guard<std::mutex> guard(lock);
            return name;
        };
    }

private:
    std::mutex lock;
    std::wstring name;
};

size_t Warnings(const RecordingWindow& window)
{
    size_t count = 0;
    for (const PostedMessage& m : window.received) {
        if (m.message == WM_CALL_PAGE && m.wParam == 0 && m.lParam == PageCallShowVPNWarning && !m.hasText) ++count;
    }
    return count;
}

}  // namespace

TEST(VpnWatch, OneCycleFollowsTheStateTable)
{
    Sandbox sandbox;
    LoopbackEngine loop;
    ASSERT_FALSE(loop.Start());
    TorrentEngine& engine = loop.engine;

    struct Case {
        const char* what;
        bool windowKnown;
        bool required;
        const wchar_t* nameAtStart;
        const wchar_t* nameNow;
        VPNState word;
        VPNState expectedWord;
        bool expectResumed;
        size_t expectedWarnings;
    } cases[] = {
        {"not required, not running: resumed, exactly Running", true, false, L"", L"", 0x100, 0x10, true, 0},
        {"not required, running: nothing", true, false, L"", L"", 0x110, 0x110, false, 0},
        {"required, a link appears: Running set", true, true, L"", L"tun0", 0x0, 0x10, true, 0},
        {"required, link named at start, not running: Running kept with Armed", true, true, L"wg0", L"wg0", 0x100, 0x110,
         true, 0},
        {"required, link stays up and running: nothing", true, true, L"tun0", L"tun0", 0x10, 0x10, false, 0},
        {"required, link goes away: warning", true, true, L"tun0", L"", 0x10, 0x11, false, 1},
        {"required, no link, armed: warning", true, true, L"", L"", 0x110, 0x111, false, 1},
        {"required, no link, not armed: nothing", true, true, L"", L"", 0x10, 0x10, false, 0},
        {"required, link but running: nothing", true, true, L"", L"wg0", 0x110, 0x110, false, 0},
        {"warned already: nothing even with a link", true, true, L"", L"tun0", 0x111, 0x111, false, 0},
        {"warned already, not required: nothing", true, false, L"", L"", 0x1, 0x1, false, 0},
        {"no window yet: nothing", false, false, L"", L"", 0x0, 0x0, false, 0},
        {"no window yet, required, no link: nothing", false, true, L"", L"", 0x110, 0x110, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingWindow window;
        FakeLinks links;
        links.Set(c.nameAtStart);
        engine.SetVPNRequired(c.required);
        engine.SetVPNState(c.word);
        loop.session->pause();
        ASSERT_TRUE(loop.session->is_paused());

        const WindowHandle handle = c.windowKnown ? window.handle : 0;
        ThreadVPNConn watch(&engine, {[handle] { return handle; }, links.Source()});
        watch.Begin();
        links.Set(c.nameNow);
        watch.RunCycle();
        window.PumpUntil(c.expectedWarnings + 1, 200ms);

        EXPECT_EQ(engine.GetVPNState(), c.expectedWord);
        EXPECT_EQ(!loop.session->is_paused(), c.expectResumed);
        EXPECT_EQ(Warnings(window), c.expectedWarnings);
        EXPECT_EQ(window.received.size(), c.expectedWarnings);
    }
}

TEST(VpnWatch, ArmingOnlyWhenVpnOnlyTurnsOn)
{
    TorrentEngine engine;
    EXPECT_EQ(engine.GetVPNState(), 0x110u);
    engine.SetVPNState(0x10);
    engine.SetVPNRequired(true);
    EXPECT_TRUE(engine.GetVPNRequired());
    EXPECT_EQ(engine.GetVPNState(), 0x110u);
    engine.SetVPNState(0x10);
    engine.SetVPNRequired(true);  // already on
    EXPECT_EQ(engine.GetVPNState(), 0x10u);
    engine.SetVPNRequired(false);  // turning off clears no bit
    EXPECT_FALSE(engine.GetVPNRequired());
    EXPECT_EQ(engine.GetVPNState(), 0x10u);
}

// The running thread through the story of the page's VPN prompt: a warning
// once the window is known, silence until the page answers, a resume when a
// VPN comes up, and one warning when it goes away.
TEST(VpnWatch, RunningWatchWarnsOnceAndResumesWhenAVpnComesUp)
{
    Sandbox sandbox;
    LoopbackEngine loop;
    ASSERT_FALSE(loop.Start());
    TorrentEngine& engine = loop.engine;
    engine.SetVPNRequired(true);
    ASSERT_EQ(engine.GetVPNState(), 0x110u);

    RecordingWindow window;
    std::atomic<WindowHandle> mainWindow{0};
    FakeLinks links;
    ThreadManager manager;
    ASSERT_TRUE(manager.AddThread(new ThreadVPNConn(&engine, {[&] { return mainWindow.load(); }, links.Source()}, 20)));

    // Nothing while the page has not shown the window.
    std::this_thread::sleep_for(150ms);
    window.Drain();
    EXPECT_TRUE(window.received.empty());
    EXPECT_EQ(engine.GetVPNState(), 0x110u);

    mainWindow = window.handle;
    window.PumpUntil(1);
    EXPECT_EQ(Warnings(window), 1u);
    EXPECT_EQ(engine.GetVPNState(), 0x111u);
    // Waiting for the page: no second warning.
    window.PumpUntil(2, 200ms);
    EXPECT_EQ(window.received.size(), 1u);

    // The page declines traffic without a VPN.
    loop.session->pause();
    engine.SetVPNState(0);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(loop.session->is_paused());

    links.Set(L"wg0");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (engine.GetVPNState() != 0x10u && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(engine.GetVPNState(), 0x10u);
    EXPECT_FALSE(loop.session->is_paused());

    links.Set(L"");
    window.PumpUntil(2);
    EXPECT_EQ(Warnings(window), 2u);
    EXPECT_EQ(engine.GetVPNState(), 0x11u);
    window.PumpUntil(3, 200ms);
    EXPECT_EQ(window.received.size(), 2u);

    const auto before = std::chrono::steady_clock::now();
    manager.StopAll(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(manager.AbandonedCount(), 0u);
}

TEST(VpnWatch, WithoutAnEngineTheThreadEndsAtOnce)
{
    ThreadManager manager;
    ASSERT_TRUE(manager.AddThread(new ThreadVPNConn(nullptr, {[] { return WindowHandle(1); }, nullptr})));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (manager.RunningCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(manager.RunningCount(), 0u);
}

// The watch as the program runs it, on the real network links of a namespace
// made for the test: its default link source, its default cycle, a loopback
// engine, and a VPN program's TUN device that comes and goes.
TEST(VpnWatch, RunningWatchOnRealDevices)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("VpnWatchInsideNamespace.RunningWatchOnRealDevices");
}

TEST(VpnWatchInsideNamespace, RunningWatchOnRealDevices)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    // A fresh namespace has only its loopback, and that is down.
    ASSERT_EQ(netns::BringUp("lo"), "");
    ASSERT_EQ(GetVPNConnectionName(), L"");

    Sandbox sandbox;
    LoopbackEngine loop;
    ASSERT_FALSE(loop.Start());
    ASSERT_GT(loop.Port(), 0);
    TorrentEngine& engine = loop.engine;
    engine.SetVPNRequired(true);
    ASSERT_EQ(engine.GetVPNState(), 0x110u);

    RecordingWindow window;
    const WindowHandle mainWindow = window.handle;
    ThreadManager manager;
    ASSERT_TRUE(manager.AddThread(new ThreadVPNConn(&engine, {[mainWindow] { return mainWindow; }, nullptr})));
    using Clock = std::chrono::steady_clock;
    const auto cycle = std::chrono::milliseconds(ThreadVPNConn::kCycleIntervalMs);
    // Waits at most `limit` for the word; how long it took, or nothing.
    auto waitForWord = [&](VPNState word, std::chrono::milliseconds limit) -> std::optional<Clock::duration> {
        const auto start = Clock::now();
        while (Clock::now() - start < limit) {
            window.Drain();
            if (engine.GetVPNState() == word) return Clock::now() - start;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    };

    // VPN-only on and no VPN: one warning, then silence while the page decides.
    window.PumpUntil(1, 5s);
    EXPECT_EQ(Warnings(window), 1u);
    EXPECT_EQ(engine.GetVPNState(), 0x111u);
    window.PumpUntil(2, 2 * cycle + 500ms);
    EXPECT_EQ(window.received.size(), 1u);
    EXPECT_EQ(engine.GetVPNState(), 0x111u);

    // The page declines traffic without a VPN, as PauseSession "true" does.
    loop.session->pause();
    engine.SetVPNState(0);
    // Still no VPN: the watch neither warns again nor resumes.
    window.PumpUntil(2, 2 * cycle + 500ms);
    EXPECT_EQ(window.received.size(), 1u);
    EXPECT_EQ(engine.GetVPNState(), 0u);
    EXPECT_TRUE(loop.session->is_paused());

    // A VPN program makes its TUN device and brings it up.
    netns::TunTapDevice tun("vpn0", IFF_TUN);
    ASSERT_EQ(tun.Error(), "");
    ASSERT_EQ(netns::BringUp("vpn0"), "");
    ASSERT_EQ(GetVPNConnectionName(), L"vpn0");
    const auto resumed = waitForWord(0x10u, 5s);
    ASSERT_TRUE(resumed.has_value()) << "word " << engine.GetVPNState();
    EXPECT_LE(*resumed, cycle + 1500ms);
    EXPECT_FALSE(loop.session->is_paused());
    EXPECT_EQ(window.received.size(), 1u);
    // Up and running: nothing more while the VPN stays.
    window.PumpUntil(2, 2 * cycle + 500ms);
    EXPECT_EQ(window.received.size(), 1u);
    EXPECT_EQ(engine.GetVPNState(), 0x10u);

    // The VPN program goes away, and its device with it.
    tun.Close();
    ASSERT_EQ(GetVPNConnectionName(), L"");
    const auto warned = waitForWord(0x11u, 5s);
    ASSERT_TRUE(warned.has_value()) << "word " << engine.GetVPNState();
    EXPECT_LE(*warned, cycle + 1500ms);
    window.PumpUntil(2, 1s);
    EXPECT_EQ(Warnings(window), 2u);
    EXPECT_EQ(window.received.size(), 2u);
    // The watch never pauses the session itself; the page does.
    EXPECT_FALSE(loop.session->is_paused());
    window.PumpUntil(3, 2 * cycle + 500ms);
    EXPECT_EQ(window.received.size(), 2u);
    EXPECT_EQ(engine.GetVPNState(), 0x11u);

    const auto before = Clock::now();
    manager.StopAll(5000);
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_EQ(manager.AbandonedCount(), 0u);
}
