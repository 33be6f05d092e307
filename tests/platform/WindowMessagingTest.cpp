/*
 * Checks that messages posted to a window handle are queued on that window's GLib main context and
 * delivered in order only when the context is pumped. Posts from many threads must all arrive,
 * with each thread's own order kept. Queued messages for a closed window or for a released context
 * must be dropped with their text freed. RecordingWindow supplies the handle and records what its
 * handler receives.
 */
#include "platform/WindowMessaging.h"

#include "tests/support/RecordingWindow.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <thread>
#include <vector>


TEST(WindowMessaging, PostsArriveInOrderOnTheWindowsContext)
{
    RecordingWindow window;
    ASSERT_TRUE(IsWindow(window.handle));
    EXPECT_TRUE(PostPageCall(window.handle, PageCallSetMainWindow));
    EXPECT_TRUE(PostToWindow(window.handle, WM_OPEN_ARGUMENTS, 1, 0));
    EXPECT_TRUE(PostPageCall(window.handle, PageCallShowDownload, L"[{\"name\":\"T\u00E9l\u00E9\"}]"));
    // Nothing runs before the loop does.
    EXPECT_TRUE(window.received.empty());
    window.PumpUntil(3);
    ASSERT_EQ(window.received.size(), 3u);
    EXPECT_EQ(window.received[0].message, WM_CALL_PAGE);
    EXPECT_EQ(window.received[0].lParam, PageCallSetMainWindow);
    // A page call posted without text arrives with no text attached.
    EXPECT_FALSE(window.received[0].hasText);
    EXPECT_EQ(window.received[1].message, WM_OPEN_ARGUMENTS);
    EXPECT_EQ(window.received[1].wParam, 1u);
    EXPECT_TRUE(window.received[2].hasText);
    EXPECT_EQ(window.received[2].text, L"[{\"name\":\"T\u00E9l\u00E9\"}]");
}

TEST(WindowMessaging, PostsFromManyThreadsAllArrive)
{
    RecordingWindow window;
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t)
        posters.emplace_back([&, t] {
            // Each value encodes poster and step as t*1000+i, so 3042 is step 42 of poster 3; the
            // loop below splits it back apart.
            for (int i = 0; i < 100; ++i) PostPageCall(window.handle, PageCallShowResult, std::to_wstring(t * 1000 + i));
        });
    for (auto& p : posters) p.join();
    window.PumpUntil(800);
    ASSERT_EQ(window.received.size(), 800u);
    // Each poster's own messages keep their order.
    std::vector<int> last(8, -1);
    for (auto& r : window.received) {
        int value = std::stoi(r.text);
        // Only each poster's own sequence must rise; how the threads interleave is free.
        EXPECT_GT(value % 1000, last[value / 1000]);
        last[value / 1000] = value % 1000;
    }
}

TEST(WindowMessaging, MessagesForAGoneWindowAreDropped)
{
    RecordingWindow window;
    const WindowHandle handle = window.handle;
    // A large text makes a leak of the queued copy plain to the address sanitizer.
    EXPECT_TRUE(PostPageCall(handle, PageCallShowDownload, std::wstring(100000, L'x')));
    window.Close();
    EXPECT_FALSE(IsWindow(handle));
    // Queued before the window went: delivered to no one, text freed (ASan checks).
    window.Drain();
    EXPECT_TRUE(window.received.empty());
    // Posting to a closed handle fails at once instead of queuing.
    EXPECT_FALSE(PostPageCall(handle, PageCallShowDownload, L"late"));
    EXPECT_FALSE(IsWindow(0));
}

TEST(WindowMessaging, UndispatchedMessagesAreFreedWithTheirContext)
{
    GMainContext* context = g_main_context_new();
    // The handler fails the test if it is ever called, and this context is never iterated, so
    // dropping the message must happen through the unref alone.
    WindowHandle handle = RegisterWindow([](WindowMessage&) { FAIL(); }, context);
    PostPageCall(handle, PageCallShowResult, L"never delivered");
    UnregisterWindow(handle);
    // The last reference goes: the queued text must be freed, not leaked.
    g_main_context_unref(context);
}
