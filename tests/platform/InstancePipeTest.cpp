#include "platform/InstancePipe.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A window on a private main context that the test pumps, as the UI thread
// would; each WM_OPEN_ARGUMENTS is answered by reading the pipe's text, as the
// main window does.
struct PipeWindow {
    GMainContext* context = g_main_context_new();
    InstancePipe* pipe = nullptr;
    struct Arrival {
        uint32_t message;
        uintptr_t wParam;
        intptr_t lParam;
        std::wstring text;
    };
    std::vector<Arrival> arrivals;
    WindowHandle handle = RegisterWindow(
        [this](WindowMessage& m) {
            arrivals.push_back({m.message, m.wParam, m.lParam, pipe ? pipe->GetReceivedText() : L""});
        },
        context);

    ~PipeWindow()
    {
        UnregisterWindow(handle);
        g_main_context_unref(context);
    }
    bool PumpUntil(size_t count, std::chrono::milliseconds limit = 5000ms)
    {
        auto deadline = Clock::now() + limit;
        while (arrivals.size() < count && Clock::now() < deadline) {
            if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(1ms);
        }
        return arrivals.size() >= count;
    }
    void PumpFor(std::chrono::milliseconds span)
    {
        auto deadline = Clock::now() + span;
        while (Clock::now() < deadline) {
            if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(1ms);
        }
    }
};

std::wstring UniqueName()
{
    static int counter = 0;
    return L"orvo-test-pipe-" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(++counter);
}

sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A client that speaks raw bytes, for what the program's own Send never writes.
int RawConnect(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = AddressOf(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void RawSend(const std::string& path, const std::string& bytes)
{
    int fd = RawConnect(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

struct ServerFixture : ::testing::Test {
    PipeWindow window;
    std::wstring name = UniqueName();
    InstancePipe server{name};
    void SetUp() override
    {
        window.pipe = &server;
        server.SetTargetWindow(window.handle);
        ASSERT_TRUE(server.StartServer());
    }
};

}  // namespace

TEST_F(ServerFixture, MagnetLinkWithNonAsciiArrivesExactlyAsOpenArguments)
{
    const std::wstring link =
        L"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Caf\u00E9 \u00DCber \u65E5\u672C \U0001F3B5";
    // A later start: an object of its own under the same name.
    InstancePipe(name).Send(link);
    ASSERT_TRUE(window.PumpUntil(1));
    EXPECT_EQ(window.arrivals[0].message, WM_OPEN_ARGUMENTS);
    EXPECT_EQ(window.arrivals[0].wParam, 0u);
    EXPECT_EQ(window.arrivals[0].lParam, 0);
    EXPECT_EQ(window.arrivals[0].text, link);
}

TEST_F(ServerFixture, ListensAgainAfterEachText)
{
    InstancePipe client(name);
    client.Send(L"/add /home/user/first.torrent");
    ASSERT_TRUE(window.PumpUntil(1));
    client.Send(L"/home/user/second \u00E0.torrent");
    ASSERT_TRUE(window.PumpUntil(2));
    client.Send(L"/u");
    ASSERT_TRUE(window.PumpUntil(3));
    EXPECT_EQ(window.arrivals[0].text, L"/add /home/user/first.torrent");
    EXPECT_EQ(window.arrivals[1].text, L"/home/user/second \u00E0.torrent");
    EXPECT_EQ(window.arrivals[2].text, L"/u");
}

TEST_F(ServerFixture, SocketFileIsPrivateToTheUser)
{
    struct stat info;
    ASSERT_EQ(::lstat(server.SocketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::getuid());
    server.Stop();
    EXPECT_NE(::lstat(server.SocketPath().c_str(), &info), 0) << "the socket file is removed at stop";
}

// Raw bytes that the program's own Send never writes, and what the window reads.
TEST_F(ServerFixture, MessagesAreCutAndDecodedSafely)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {"10000 bytes keep the first 4096", std::string(10000, 'a'), std::wstring(4096, L'a')},
        {"exactly 4096", std::string(4096, 'b'), std::wstring(4096, L'b')},
        {"a sequence cut at 4096", std::string(4095, 'c') + "\xC3\xA9", std::wstring(4095, L'c') + L"\uFFFD"},
        {"bytes that are not UTF-8", std::string("\xFF\xFE/tmp/x\xC0.torrent"),
         L"\uFFFD\uFFFD/tmp/x\uFFFD.torrent"},
        {"a zero byte ends the text", std::string("abc\0def", 7), L"abc"},
        {"no terminator or mark added", std::string("\xEF\xBB\xBFz"), L"\uFEFFz"},
    };
    size_t expectedCount = 0;
    for (const Case& c : cases) {
        RawSend(server.SocketPath(), c.bytes);
        ASSERT_TRUE(window.PumpUntil(++expectedCount)) << c.what;
        EXPECT_EQ(window.arrivals.back().text, c.expected) << c.what;
    }
}

TEST_F(ServerFixture, SilentAndStalledClientsNeitherPostNorBlockLaterStarts)
{
    // Connects and closes without a byte: nothing is posted.
    int silent = RawConnect(server.SocketPath());
    ASSERT_GE(silent, 0);
    ::close(silent);
    // Connects and never closes.
    int stalled = RawConnect(server.SocketPath());
    ASSERT_GE(stalled, 0);

    auto start = Clock::now();
    InstancePipe client(name);
    client.Send(L"after the stalled one");
    EXPECT_LT(Clock::now() - start, 1s) << "Send does not wait for the server to read";
    ASSERT_TRUE(window.PumpUntil(1, std::chrono::milliseconds(InstancePipe::kClientWaitMs + 3000)));
    EXPECT_EQ(window.arrivals[0].text, L"after the stalled one");
    window.PumpFor(200ms);
    EXPECT_EQ(window.arrivals.size(), 1u);

    // Stopping with a client still connected ends at once.
    int another = RawConnect(server.SocketPath());
    ASSERT_GE(another, 0);
    start = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(server.IsListening());
    ::close(stalled);
    ::close(another);
}

TEST(InstancePipe, SendWithoutServerReturnsAtOnce)
{
    InstancePipe client(UniqueName());
    auto start = Clock::now();
    client.Send(L"magnet:?xt=urn:btih:abc");
    EXPECT_LT(Clock::now() - start, 200ms);
}

TEST(InstancePipe, EmptyTextSendsNothing)
{
    PipeWindow window;
    const std::wstring name = UniqueName();
    InstancePipe server(name);
    window.pipe = &server;
    server.SetTargetWindow(window.handle);
    ASSERT_TRUE(server.StartServer());
    InstancePipe(name).Send(L"");
    window.PumpFor(300ms);
    EXPECT_TRUE(window.arrivals.empty());
}

TEST(InstancePipe, StaleSocketFromACrashedInstanceDoesNotBlockTheNextStart)
{
    const std::wstring name = UniqueName();
    PipeWindow window;
    InstancePipe server(name);
    // What a killed instance leaves: a bound socket file with nobody behind it.
    {
        int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = AddressOf(server.SocketPath());
        ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(dead, 1), 0);
        ::close(dead);
    }
    window.pipe = &server;
    server.SetTargetWindow(window.handle);
    ASSERT_TRUE(server.StartServer());
    InstancePipe(name).Send(L"after a crash");
    ASSERT_TRUE(window.PumpUntil(1));
    EXPECT_EQ(window.arrivals[0].text, L"after a crash");
}

TEST(InstancePipe, ASecondServerDoesNotTakeOverALiveOne)
{
    const std::wstring name = UniqueName();
    PipeWindow first;
    InstancePipe live(name);
    first.pipe = &live;
    live.SetTargetWindow(first.handle);
    ASSERT_TRUE(live.StartServer());

    PipeWindow second;
    InstancePipe intruder(name);
    intruder.SetTargetWindow(second.handle);
    EXPECT_FALSE(intruder.StartServer());
    intruder.Stop();

    InstancePipe(name).Send(L"still the first");
    ASSERT_TRUE(first.PumpUntil(1));
    EXPECT_EQ(first.arrivals[0].text, L"still the first");
}

TEST(InstancePipe, BusyServerIsWaitedForThenGivenUp)
{
    // A server that never accepts: its queue fills and later connects are refused
    // as busy, so Send waits its 5000 ms and gives up silently.
    InstancePipe client(UniqueName());
    int busy = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address = AddressOf(client.SocketPath());
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(busy, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    auto start = Clock::now();
    client.Send(L"nobody takes this");
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 7000ms);

    // Freed in time: the waiting Send gets through.
    std::thread freer([&] {
        std::this_thread::sleep_for(500ms);
        int accepted = ::accept(busy, nullptr, nullptr);
        if (accepted >= 0) ::close(accepted);
    });
    start = Clock::now();
    client.Send(L"now taken");
    freer.join();
    EXPECT_LT(Clock::now() - start, 4000ms);
    // The queued connections in order: the fillers say nothing, the client its text.
    std::string heard;
    for (int accepted; (accepted = ::accept4(busy, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
        char buffer[64] = {};
        ssize_t n = ::recv(accepted, buffer, sizeof buffer, 0);
        if (n > 0) heard.append(buffer, n);
        ::close(accepted);
    }
    EXPECT_EQ(heard, "now taken");
    for (int fd : fillers) ::close(fd);
    ::close(busy);
    ::unlink(client.SocketPath().c_str());
}
