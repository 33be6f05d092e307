#include "platform/InstancePipe.h"
#include "tests/support/IdleConnections.h"

#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A window on a private main context that the test pumps, as the UI thread
// would; each WM_OPEN_ARGUMENTS is taken with its text and acknowledged, as
// the main window does.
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
            arrivals.push_back({m.message, m.wParam, m.lParam, m.text ? *m.text : L"(no text)"});
            if (pipe && m.lParam) pipe->Acknowledge(m.lParam);
        },
        context);

    ~PipeWindow()
    {
        UnregisterWindow(handle);
        g_main_context_unref(context);
    }
    bool PumpUntil(size_t count, std::chrono::milliseconds limit = 10000ms)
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

// A later start: it waits for the running instance's answer, so it runs on a
// thread of its own while the test pumps the window.
std::future<InstancePipe::SendResult> LaterStart(const std::wstring& name, const std::wstring& text)
{
    return std::async(std::launch::async, [name, text] { return InstancePipe(name).Send(text); });
}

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

// Writes the bytes and ends the writing side; the answer is read later.
int RawSend(const std::string& path, const std::string& bytes)
{
    int fd = RawConnect(path);
    if (fd < 0) return -1;
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    return fd;
}

// The server's one-byte answer, or 'x' when it closed without one.
char RawAnswer(int fd)
{
    char answer = 'x';
    if (::recv(fd, &answer, 1, 0) != 1) answer = 'x';
    ::close(fd);
    return answer;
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
    auto sent = LaterStart(name, link);
    ASSERT_TRUE(window.PumpUntil(1));
    EXPECT_EQ(window.arrivals[0].message, WM_OPEN_ARGUMENTS);
    EXPECT_EQ(window.arrivals[0].wParam, 0u);
    EXPECT_NE(window.arrivals[0].lParam, 0) << "the message names its sender, to be acknowledged";
    EXPECT_EQ(window.arrivals[0].text, link);
    EXPECT_EQ(server.GetReceivedText(), link);
    EXPECT_EQ(sent.get(), InstancePipe::SendResult::Taken);
}

TEST_F(ServerFixture, ABurstOfStartsArrivesWholeEachWithItsOwnText)
{
    // As a file manager does for a selection of files: one start per file,
    // all at once. A long magnet link (many trackers) among them.
    std::wstring longLink = L"magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233";
    while (longLink.size() < 6000) longLink += L"&tr=udp%3A%2F%2Ftracker-" + std::to_wstring(longLink.size()) + L".example%3A6969";
    std::set<std::wstring> texts = {longLink};
    for (int i = 0; i < 40; ++i) texts.insert(L"/home/user/file " + std::to_wstring(i) + L".torrent");
    std::vector<std::future<InstancePipe::SendResult>> starts;
    for (const std::wstring& text : texts) starts.push_back(LaterStart(name, text));

    ASSERT_TRUE(window.PumpUntil(texts.size(), 30000ms)) << window.arrivals.size() << " of " << texts.size();
    std::set<std::wstring> arrived;
    std::set<intptr_t> tickets;
    for (const auto& arrival : window.arrivals) {
        arrived.insert(arrival.text);
        tickets.insert(arrival.lParam);
    }
    EXPECT_EQ(arrived, texts);
    EXPECT_EQ(tickets.size(), texts.size());
    for (auto& start : starts) EXPECT_EQ(start.get(), InstancePipe::SendResult::Taken);

    // One start after another keeps their order.
    for (const wchar_t* text : {L"first", L"second", L"/u"}) {
        auto sent = LaterStart(name, text);
        ASSERT_TRUE(window.PumpUntil(window.arrivals.size() + 1));
        EXPECT_EQ(sent.get(), InstancePipe::SendResult::Taken);
        EXPECT_EQ(window.arrivals.back().text, text);
    }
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
TEST_F(ServerFixture, MessagesArriveWholeOrAreRefusedWholeAndAreDecodedSafely)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring expected;  // empty: refused, nothing posted
    };
    const size_t max = InstancePipe::kMaxMessage;
    const std::vector<Case> cases = {
        {"exactly the largest message", std::string(max, 'b'), std::wstring(max, L'b')},
        {"one byte more is refused whole", std::string(max + 1, 'a'), L""},
        {"far more is refused whole", std::string(3 * max, 'a'), L""},
        {"a sequence at the end stays whole", std::string(max - 2, 'c') + "\xC3\xA9", std::wstring(max - 2, L'c') + L"\u00E9"},
        {"bytes that are not UTF-8", std::string("\xFF\xFE/tmp/x\xC0.torrent"), L"\uFFFD\uFFFD/tmp/x\uFFFD.torrent"},
        {"a zero byte ends the text", std::string("abc\0def", 7), L"abc"},
        {"no terminator or mark added", std::string("\xEF\xBB\xBFz"), L"\uFEFFz"},
    };
    for (const Case& c : cases) {
        const size_t before = window.arrivals.size();
        int fd = RawSend(server.SocketPath(), c.bytes);
        ASSERT_GE(fd, 0) << c.what;
        if (c.expected.empty()) {
            EXPECT_EQ(RawAnswer(fd), InstancePipe::kAnswerRefused) << c.what;
            window.PumpFor(100ms);
            EXPECT_EQ(window.arrivals.size(), before) << c.what;
            continue;
        }
        ASSERT_TRUE(window.PumpUntil(before + 1)) << c.what;
        EXPECT_EQ(window.arrivals.back().text, c.expected) << c.what;
        EXPECT_EQ(RawAnswer(fd), InstancePipe::kAnswerTaken) << c.what;
    }
    // The program's own client refuses a too long text itself.
    EXPECT_EQ(InstancePipe(name).Send(std::wstring(max + 1, L'a')), InstancePipe::SendResult::Refused);
}

TEST_F(ServerFixture, SilentAndStalledClientsNeitherPostNorBlockLaterStarts)
{
    // Connects and closes without a byte: nothing is posted.
    int silent = RawConnect(server.SocketPath());
    ASSERT_GE(silent, 0);
    ::close(silent);
    // Connects, writes part of a message and never ends it.
    int stalled = RawConnect(server.SocketPath());
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(::send(stalled, "magnet:?xt=", 11, MSG_NOSIGNAL), 11);

    auto sent = LaterStart(name, L"after the stalled one");
    ASSERT_TRUE(window.PumpUntil(1, std::chrono::milliseconds(InstancePipe::kClientWaitMs + 8000)));
    EXPECT_EQ(window.arrivals[0].text, L"after the stalled one");
    EXPECT_EQ(sent.get(), InstancePipe::SendResult::Taken);
    window.PumpFor(200ms);
    EXPECT_EQ(window.arrivals.size(), 1u) << "the part message was posted";

    // Stopping with a client still connected ends at once.
    int another = RawConnect(server.SocketPath());
    ASSERT_GE(another, 0);
    auto start = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(server.IsListening());
    ::close(stalled);
    ::close(another);
}

TEST(InstancePipe, MessagesAreHeldUntilThereIsAWindowAndUnhandledOnesAreNotTaken)
{
    PipeWindow window;
    const std::wstring name = UniqueName();
    InstancePipe server(name);
    window.pipe = &server;
    // Listening while the program starts: nothing is posted yet.
    ASSERT_TRUE(server.StartServer());
    auto first = LaterStart(name, L"during start-up 1");
    auto second = LaterStart(name, L"during start-up 2");
    window.PumpFor(300ms);
    EXPECT_TRUE(window.arrivals.empty());
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "answered before it was handled";
    server.SetTargetWindow(window.handle);
    ASSERT_TRUE(window.PumpUntil(2));
    EXPECT_EQ(first.get(), InstancePipe::SendResult::Taken);
    EXPECT_EQ(second.get(), InstancePipe::SendResult::Taken);

    // Received but never handled (the window's loop has ended): the sender
    // learns so when the server stops, and can try again.
    window.pipe = nullptr;
    auto lost = LaterStart(name, L"at the close");
    ASSERT_TRUE(window.PumpUntil(3));
    server.Stop();
    EXPECT_EQ(lost.get(), InstancePipe::SendResult::NotTaken);
}

TEST(InstancePipe, SendWithoutServerReturnsAtOnce)
{
    InstancePipe client(UniqueName());
    auto start = Clock::now();
    EXPECT_EQ(client.Send(L"magnet:?xt=urn:btih:abc"), InstancePipe::SendResult::NoServer);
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
    EXPECT_EQ(InstancePipe(name).Send(L""), InstancePipe::SendResult::Taken);
    window.PumpFor(300ms);
    EXPECT_TRUE(window.arrivals.empty());
}

TEST(InstancePipe, ActivationRequestsAreToldApartFromArguments)
{
    std::string token;
    EXPECT_TRUE(InstancePipe::IsActivationRequest(InstancePipe::ActivationRequest(""), token));
    EXPECT_EQ(token, "");
    EXPECT_TRUE(InstancePipe::IsActivationRequest(InstancePipe::ActivationRequest("gnome-shell/x_TIME42"), token));
    EXPECT_EQ(token, "gnome-shell/x_TIME42");
    for (const wchar_t* argument : {L"", L"show", L"/u", L"\x01showing", L"magnet:?xt=urn:btih:abc"})
        EXPECT_FALSE(InstancePipe::IsActivationRequest(argument, token)) << argument;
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
    auto sent = LaterStart(name, L"after a crash");
    ASSERT_TRUE(window.PumpUntil(1));
    EXPECT_EQ(window.arrivals[0].text, L"after a crash");
    EXPECT_EQ(sent.get(), InstancePipe::SendResult::Taken);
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

    auto sent = LaterStart(name, L"still the first");
    ASSERT_TRUE(first.PumpUntil(1));
    EXPECT_EQ(first.arrivals[0].text, L"still the first");
    EXPECT_EQ(sent.get(), InstancePipe::SendResult::Taken);
}

TEST(InstancePipe, BusyServerIsWaitedForThenGivenUp)
{
    // A server that never accepts: its queue fills and later connects are refused
    // as busy, so Send waits its 5000 ms and gives up.
    InstancePipe client(UniqueName());
    int busy = ::socket(AF_UNIX, SOCK_STREAM, 0);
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
    ASSERT_FALSE(fillers.empty());
    auto start = Clock::now();
    EXPECT_EQ(client.Send(L"nobody takes this"), InstancePipe::SendResult::NoServer);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 7000ms);

    // Freed while it waits: the waiting Send gets through. The queue is
    // first in, first out: the fillers, then the client.
    auto sent = std::async(std::launch::async, [&] { return client.Send(L"now taken"); });
    EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout);
    for (size_t i = 0; i < fillers.size(); ++i) {
        int accepted = ::accept(busy, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ::close(accepted);
    }
    int accepted = ::accept(busy, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    std::string heard;
    char buffer[64];
    for (ssize_t n; (n = ::recv(accepted, buffer, sizeof buffer, 0)) > 0;) heard.append(buffer, n);
    EXPECT_EQ(heard, "now taken");
    ASSERT_EQ(::send(accepted, &InstancePipe::kAnswerTaken, 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(sent.get(), InstancePipe::SendResult::Taken);
    ::close(accepted);
    for (int fd : fillers) ::close(fd);
    ::close(busy);
    ::unlink(client.SocketPath().c_str());
}

// Idle connections by the hundred (a stuck client, a careless script) never
// delay a start's hand-off: each client has its own deadline.
TEST_F(ServerFixture, AHandOffIsAnsweredAtOnceAmongAThousandIdleConnections)
{
    if (!AllowOpenFiles(1200)) GTEST_SKIP() << "too few descriptors allowed";
    const sockaddr_un address = AddressOf(server.SocketPath());
    IdleConnections idle;
    ASSERT_EQ(idle.Open(address, 1000, 30s), 1000u);

    const auto start = Clock::now();
    auto sent = LaterStart(name, L"magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233");
    ASSERT_TRUE(window.PumpUntil(1, 2000ms)) << "not handed over within 2 s";
    ASSERT_EQ(sent.wait_for(2000ms - (Clock::now() - start)), std::future_status::ready);
    EXPECT_EQ(sent.get(), InstancePipe::SendResult::Taken);
}

// A runtime folder whose path is longer than a socket address holds.
TEST(InstancePipe, ASocketInAFolderWithALongPathServes)
{
    char pattern[] = "/tmp/orvo-long-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    while (folder.size() < 150) folder += "/a-folder-with-a-long-name";
    ASSERT_EQ(g_mkdir_with_parents(folder.c_str(), 0700), 0);
    // The environment and the folder as they were, however the test ends.
    struct Restore {
        std::string top;
        std::optional<std::string> saved;
        ~Restore()
        {
            if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
            else ::unsetenv("XDG_RUNTIME_DIR");
            std::error_code ignored;
            std::filesystem::remove_all(top, ignored);
        }
    } restore{pattern, std::nullopt};
    if (const char* saved = std::getenv("XDG_RUNTIME_DIR")) restore.saved = saved;
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    {
        PipeWindow window;
        const std::wstring name = UniqueName();
        InstancePipe server(name);
        ASSERT_GT(server.SocketPath().size(), sizeof(sockaddr_un::sun_path));
        window.pipe = &server;
        server.SetTargetWindow(window.handle);
        ASSERT_TRUE(server.StartServer());
        struct stat info {};
        ASSERT_EQ(::lstat(server.SocketPath().c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        auto sent = LaterStart(name, L"through a long path");
        ASSERT_TRUE(window.PumpUntil(1));
        EXPECT_EQ(window.arrivals[0].text, L"through a long path");
        EXPECT_EQ(sent.get(), InstancePipe::SendResult::Taken);
        server.Stop();
        EXPECT_NE(::lstat(server.SocketPath().c_str(), &info), 0) << "the socket file is removed at stop";
    }
}

// Out of descriptors, with a start waiting in the queue, the listener
// neither spins nor stops: once descriptors are free again, it serves.
TEST_F(ServerFixture, OutOfDescriptorsTheListenerWaitsWithoutSpinning)
{
    const sockaddr_un address = AddressOf(server.SocketPath());
    // Another process's connection waits in the queue, made once this
    // process has no descriptor left.
    int go[2], ready[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        char start = 0;
        if (::read(go[0], &start, 1) != 1) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        const char byte = connected ? '1' : '0';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(other, 0);

    // Every descriptor of this process taken before the connection comes.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    // The pipes were opened before: no descriptor is needed.
    char byte = 'g';
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, '1');

    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& usage) {
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto spent = cpu(after) - cpu(before);

    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) ::close(fd);
    EXPECT_LT(spent, 300ms) << "the listener spun while it could not accept";

    auto sent = LaterStart(name, L"after the shortage");
    ASSERT_TRUE(window.PumpUntil(1));
    EXPECT_EQ(window.arrivals[0].text, L"after the shortage");
    EXPECT_EQ(sent.get(), InstancePipe::SendResult::Taken);
}
