#include "EngineTestSupport.h"
#include "tests/support/RecordingWindow.h"

#include "engine/ThreadVPNConn.h"
#include "runtime/Thread.h"

#include <gtest/gtest.h>

#include <libtorrent/session.hpp>

#include <atomic>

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
        if (m.message == WM_CALL_PAGE && m.lParam == PageCallShowVPNWarning && !m.hasText) ++count;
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
