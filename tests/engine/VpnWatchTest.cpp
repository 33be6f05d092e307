#include "EngineTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RecordingWindow.h"

#include "engine/EngineNetwork.h"
#include "engine/ThreadVPNConn.h"
#include "platform/VpnLinks.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"

#include <gtest/gtest.h>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include <arpa/inet.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>

namespace lt = libtorrent;

namespace {

using Clock = std::chrono::steady_clock;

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

// Waits at most `limit` for `done`, pumping the window meanwhile.
bool WaitFor(RecordingWindow& window, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        window.Drain();
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    window.Drain();
    return done();
}

// Puts the engine's traffic and its word into a state, as the watch and the
// page leave them: held exactly while the Running bit is clear.
void SetState(TorrentEngine& engine, VPNState word)
{
    if (word & VPNRunning) {
        engine.ReleaseTraffic(0, 0);
    } else {
        engine.HoldTraffic(0, 0);
    }
    engine.SetVPNState(word);
}

// Settings of a user who keeps all traffic within a VPN, no speed limits.
void WriteVpnOnlySettings(Sandbox& sandbox, const fs::path& download)
{
    sandbox.WriteSettings("{\"downloadFolder\":\"" + Utf8(download) +
                          "\",\"downloadSpeed\":0,\"enableSystemTray\":0,\"enableVPNTraffic\":1,"
                          "\"lastCheckForUpdate\":\"0\",\"uploadSpeed\":0}\n");
}

}  // namespace

TEST(VpnWatch, OneCycleFollowsTheStateTable)
{
    Sandbox sandbox;
    LoopbackEngine loop;
    ASSERT_FALSE(loop.Start());
    TorrentEngine& engine = loop.engine;

    // `routeAtStart` is the link the traffic keeps to before the cycle, as
    // the cycles before left it; `route` the one after it.
    struct Case {
        const char* what;
        bool windowKnown;
        bool required;
        const wchar_t* nameAtStart;
        const wchar_t* nameNow;
        VPNState word;
        const wchar_t* routeAtStart;
        VPNState expectedWord;
        bool expectHeld;
        size_t expectedWarnings;
        const char* route;
    } cases[] = {
        {"not required, held: released, exactly Running", true, false, L"", L"", 0x100, L"", 0x10, false, 0, ""},
        {"not required, running: nothing", true, false, L"", L"", 0x110, L"", 0x110, false, 0, ""},
        {"not required, question open: released", true, false, L"", L"", 0x101, L"", 0x10, false, 0, ""},
        {"turned off while kept to a link: every road again", true, false, L"tun0", L"tun0", 0x110, L"tun0", 0x110,
         false, 0, ""},
        {"required, a link appears: released through it", true, true, L"", L"tun0", 0x0, L"", 0x10, false, 0, "tun0"},
        {"required, link named at start, held: released, Armed kept", true, true, L"wg0", L"wg0", 0x100, L"wg0", 0x110,
         false, 0, "wg0"},
        {"required, link stays up, running: nothing", true, true, L"tun0", L"tun0", 0x10, L"tun0", 0x10, false, 0,
         "tun0"},
        {"required, the link changes, running: through the new one", true, true, L"tun0", L"wg0", 0x10, L"tun0", 0x10,
         false, 0, "wg0"},
        {"turned on while running without a link: through the link", true, true, L"tun0", L"tun0", 0x110, L"", 0x110,
         false, 0, "tun0"},
        {"required, link goes away: held, then asked", true, true, L"tun0", L"", 0x10, L"tun0", 0x1, true, 1, ""},
        {"required, no link, armed: held, then asked", true, true, L"", L"", 0x110, L"", 0x101, true, 1, ""},
        {"required, no link, page allowed it: still running", true, true, L"", L"", 0x10, L"", 0x10, false, 0, ""},
        {"required, no link, page declined: still held", true, true, L"", L"", 0x0, L"", 0x0, true, 0, ""},
        {"question open, no link: held, not asked again", true, true, L"", L"", 0x101, L"", 0x101, true, 0, ""},
        {"question open, a link appears: released, question closed", true, true, L"", L"tun0", 0x101, L"", 0x110, false,
         0, "tun0"},
        {"no window yet, no link, armed: held, question due", false, true, L"", L"", 0x110, L"", 0x100, true, 0, ""},
        {"no window yet, link goes away: held, question due", false, true, L"wg0", L"", 0x10, L"wg0", 0x100, true, 0,
         ""},
        {"no window yet, a link appears: released", false, true, L"", L"wg0", 0x100, L"", 0x110, false, 0, "wg0"},
        {"no window yet, not required: released", false, false, L"", L"", 0x0, L"", 0x10, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingWindow window;
        FakeLinks links;
        links.Set(c.nameAtStart);
        engine.SetVPNRequired(c.required);
        engine.RouteTraffic(c.routeAtStart);
        SetState(engine, c.word);

        const WindowHandle handle = c.windowKnown ? window.handle : 0;
        ThreadVPNConn watch(&engine, {[handle] { return handle; }, links.Source()});
        watch.Begin();
        links.Set(c.nameNow);
        watch.RunCycle();
        window.PumpUntil(c.expectedWarnings + 1, 200ms);

        EXPECT_EQ(engine.GetVPNState(), c.expectedWord);
        EXPECT_EQ(engine.IsTrafficHeld(), c.expectHeld);
        EXPECT_EQ(loop.session->is_paused(), c.expectHeld);
        EXPECT_EQ(Warnings(window), c.expectedWarnings);
        EXPECT_EQ(window.received.size(), c.expectedWarnings);
        // Running traffic has its route in the library's settings; held
        // traffic takes it when released.
        if (c.expectHeld) engine.ReleaseTraffic(0, 0);
        const lt::settings_pack settings = loop.session->get_settings();
        EXPECT_EQ(settings.get_str(lt::settings_pack::outgoing_interfaces), c.route);
        EXPECT_EQ(settings.get_str(lt::settings_pack::listen_interfaces),
                  *c.route ? std::string(c.route) + ":0" : LoopbackNetwork().listenInterfaces);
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

// At its start the engine looks for a VPN itself when the rule is on: without
// one it opens nothing and starts paused, with the question due; with one it
// listens and connects through that link only (the loopback stands in for
// it here, a link every system has).
TEST(VpnWatch, TheEngineStartsHeldWhenTheRuleFindsNoVpn)
{
    struct Case {
        int required;
        const wchar_t* link;
        bool held;
        VPNState word;
        const char* outgoing;
    } cases[] = {
        {1, L"", true, 0x100, ""},
        {1, L"lo", false, 0x110, "lo"},
        {0, L"lo", false, 0x110, ""},
        {0, L"", false, 0x110, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "required " << c.required << " link '" << StringToUtf8(c.link) << "'");
        Sandbox sandbox;
        sandbox.WriteSettings("{\"downloadFolder\":\"" + Utf8(sandbox.Root() / "downloads") +
                              "\",\"downloadSpeed\":0,\"enableSystemTray\":0,\"enableVPNTraffic\":" +
                              std::to_string(c.required) + ",\"lastCheckForUpdate\":\"0\",\"uploadSpeed\":0}\n");
        LoopbackEngine loop;
        const std::wstring link = c.link;
        loop.engine.UseVpnConnectionSource([link] { return link; });
        ASSERT_FALSE(loop.Start());
        EXPECT_EQ(loop.engine.IsTrafficHeld(), c.held);
        EXPECT_EQ(loop.engine.GetVPNState(), c.word);
        EXPECT_EQ(loop.session->is_paused(), c.held);
        EXPECT_EQ(loop.session->is_listening(), !c.held);
        EXPECT_EQ(loop.session->get_settings().get_str(lt::settings_pack::outgoing_interfaces), c.outgoing);
        if (!c.held) {
            // With a VPN its link takes the place of the network's listen address.
            EXPECT_EQ(loop.session->get_settings().get_str(lt::settings_pack::listen_interfaces),
                      *c.outgoing ? "lo:0" : LoopbackNetwork().listenInterfaces);
        }
    }
}

// The running thread through the story of the question: everything stops
// before it is asked, a VPN that comes up lets the traffic go although nobody
// answered, and its going away stops everything and asks again.
TEST(VpnWatch, AnUnansweredQuestionLeavesTheWatchWorking)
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

    // Before the page has shown the window: held at once, the question waits.
    ASSERT_TRUE(WaitFor(window, [&] { return engine.IsTrafficHeld(); }, 5s));
    EXPECT_TRUE(loop.session->is_paused());
    EXPECT_EQ(engine.GetVPNState(), 0x100u);
    EXPECT_TRUE(window.received.empty());

    mainWindow = window.handle;
    window.PumpUntil(1);
    EXPECT_EQ(Warnings(window), 1u);
    EXPECT_EQ(engine.GetVPNState(), 0x101u);
    // Waiting for the page: no second question, still held.
    window.PumpUntil(2, 200ms);
    EXPECT_EQ(window.received.size(), 1u);
    EXPECT_TRUE(loop.session->is_paused());

    // Nobody answers; a VPN comes up.
    links.Set(L"wg0");
    ASSERT_TRUE(WaitFor(window, [&] { return engine.GetVPNState() == 0x110u; }, 5s)) << engine.GetVPNState();
    EXPECT_FALSE(loop.session->is_paused());

    links.Set(L"");
    window.PumpUntil(2);
    EXPECT_EQ(Warnings(window), 2u);
    EXPECT_EQ(engine.GetVPNState(), 0x101u);
    EXPECT_TRUE(loop.session->is_paused());
    window.PumpUntil(3, 200ms);
    EXPECT_EQ(window.received.size(), 2u);

    const auto before = Clock::now();
    manager.StopAll(5000);
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_EQ(manager.AbandonedCount(), 0u);
}

TEST(VpnWatch, WithoutAnEngineTheThreadEndsAtOnce)
{
    ThreadManager manager;
    ASSERT_TRUE(manager.AddThread(new ThreadVPNConn(nullptr, {[] { return WindowHandle(1); }, nullptr})));
    const auto deadline = Clock::now() + 5s;
    while (manager.RunningCount() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(manager.RunningCount(), 0u);
}

namespace {

// The DHT port of the engine in the test's namespace.
constexpr int kEnginePort = 6881;

// The VPN link's address in the test's namespace.
constexpr const char* kVpnAddress = "10.8.0.1";
// The seeder's listen interfaces there: its loopback, and the VPN link's
// address while that is up.
const std::string kSeederInterfaces = "127.0.0.1:6890";
const std::string kSeederThroughVpn = std::string(kVpnAddress) + ":6890";

// Sends a bencoded DHT ping to address:port from a fresh socket and waits at
// most `limit` for an answer to it.
bool DhtAnswersPing(const char* address, int port, std::chrono::milliseconds limit)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const std::string ping = "d1:ad2:id20:orvo-telm-test-node1e1:q4:ping1:t2:pg1:y1:qe";
    bool answered = false;
    if (::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(ping.size())) {
        const auto deadline = Clock::now() + limit;
        while (!answered && Clock::now() < deadline) {
            pollfd wait{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&wait, 1, static_cast<int>(std::max<int64_t>(1, left.count()))) <= 0) continue;
            char answer[1500];
            const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
            // A closed port answers with an error (ICMP), which is no answer.
            if (got <= 0) break;
            const std::string text(answer, static_cast<size_t>(got));
            answered = text.find("1:y1:r") != std::string::npos && text.find("1:t2:pg") != std::string::npos;
        }
    }
    ::close(fd);
    return answered;
}

// What the seeder has sent and what the engine has, of one torrent.
struct Bytes {
    int64_t sent = 0;
    int64_t arrived = 0;
    bool operator==(const Bytes&) const = default;
};

Bytes CountBytes(lt::session& engineSession, Seeder& seeder, const lt::sha1_hash& hash)
{
    Bytes bytes;
    lt::torrent_handle seeded = seeder.session->find_torrent(hash);
    if (seeded.is_valid()) bytes.sent = seeded.status().all_time_upload;
    lt::torrent_handle downloading = engineSession.find_torrent(hash);
    if (downloading.is_valid()) {
        const lt::torrent_status status = downloading.status();
        bytes.arrived = status.all_time_download;
    }
    return bytes;
}

// A VPN program's TUN device, up with its address. The test's peers are
// reached through it at that address: the engine connects through the link
// alone, and the system hands what goes to the link's own address back to
// this namespace.
std::unique_ptr<netns::TunTapDevice> VpnLinkUp()
{
    auto vpn = std::make_unique<netns::TunTapDevice>("vpn0", IFF_TUN);
    EXPECT_EQ(vpn->Error(), "");
    EXPECT_EQ(netns::BringUpWithAddress("vpn0", kVpnAddress), "");
    return vpn;
}

}  // namespace

// The rule against real traffic, in a namespace made for the test: a seeder
// on its loopback, the engine's DHT on a known port, the watch as the program
// runs it (the system's links, its own cycle) and a VPN program's TUN device
// that comes and goes; with it up, the engine listens and connects through
// it alone.
TEST(VpnWatch, NoTrafficWithoutAVpnOnRealDevices)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("VpnWatchInsideNamespace.NoTrafficWithoutAVpnOnRealDevices");
}

TEST(VpnWatchInsideNamespace, NoTrafficWithoutAVpnOnRealDevices)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    // A fresh namespace has only its loopback, and that is down.
    ASSERT_EQ(netns::BringUp("lo"), "");
    ASSERT_EQ(GetVPNConnectionName(), L"");

    Sandbox sandbox;
    const fs::path download = sandbox.Root() / "downloads";
    WriteVpnOnlySettings(sandbox, download);

    // The seeder, slow enough that the download is under way when the VPN goes.
    Seeder seeder(kSeederInterfaces);
    const fs::path seedData = sandbox.Root() / "seed";
    const int64_t size = 3000000;
    const std::vector<char> torrent = MakeTorrent(seedData, "through-vpn.bin", {{"through-vpn.bin", size}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    seeder.Seed(torrent, seedData, 250000);
    const fs::path torrentFile = sandbox.Root() / "in" / "through-vpn.torrent";
    WriteBytes(torrentFile, std::string(torrent.begin(), torrent.end()));

    // The engine with its DHT on, listening on the namespace's loopback only.
    LoopbackEngine loop;
    EngineNetwork network = LoopbackNetwork();
    network.listenInterfaces = "127.0.0.1:" + std::to_string(kEnginePort);
    network.enableDht = true;
    loop.engine.UseNetwork(network);
    TorrentEngine& engine = loop.engine;
    ASSERT_FALSE(loop.Start());
    {
        // The DHT ignores loopback senders unless told otherwise; the test's
        // pings come from there.
        lt::settings_pack pack;
        pack.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
        loop.session->apply_settings(std::move(pack));
    }
    EXPECT_TRUE(engine.IsTrafficHeld());
    EXPECT_EQ(engine.GetVPNState(), 0x100u);
    EXPECT_FALSE(loop.session->is_listening());

    // The page adds its stored torrent again at its start.
    std::string name;
    StatusRecorder recorder;
    ASSERT_FALSE(engine.AddTorrent({"0", torrentFile.string(), "Other", Utf8(download), false}, recorder.Callback(),
                                   name));

    // Its tracker counts the announces; it is reached at the VPN's address.
    LoopbackHttpServer tracker("0.0.0.0");
    tracker.Route("/announce", LoopbackHttpServer::Ok("d8:intervali1800e5:peers0:e"));
    loop.session->find_torrent(hash).add_tracker(lt::announce_entry(
        "http://" + std::string(kVpnAddress) + ":" + std::to_string(tracker.Port()) + "/announce"));
    auto announces = [&](const char* event) {
        size_t count = 0;
        for (const LoopbackHttpServer::Request& request : tracker.Requests())
            if (request.path == "/announce" && request.query.find(std::string("event=") + event) != std::string::npos)
                ++count;
        return count;
    };

    RecordingWindow window;
    const WindowHandle mainWindow = window.handle;
    ThreadManager manager;
    ASSERT_TRUE(manager.AddThread(new ThreadVPNConn(&engine, {[mainWindow] { return mainWindow; }, nullptr})));
    const auto cycle = std::chrono::milliseconds(ThreadVPNConn::kCycleIntervalMs);

    // The question waits; both sides keep trying to reach each other for
    // several cycles, and the DHT is asked: nothing gets through.
    window.PumpUntil(1, 5s);
    EXPECT_EQ(Warnings(window), 1u);
    EXPECT_EQ(engine.GetVPNState(), 0x101u);
    const auto quietUntil = Clock::now() + 3 * cycle;
    while (Clock::now() < quietUntil) {
        lt::torrent_handle handle = loop.session->find_torrent(hash);
        ASSERT_TRUE(handle.is_valid());
        handle.connect_peer({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.Port())});
        if (lt::torrent_handle seeded = seeder.session->find_torrent(hash); seeded.is_valid())
            seeded.connect_peer({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(kEnginePort)});
        EXPECT_FALSE(DhtAnswersPing("127.0.0.1", kEnginePort, 300ms));
        window.Drain();
    }
    EXPECT_EQ(CountBytes(*loop.session, seeder, hash), Bytes{});
    EXPECT_EQ(loop.session->find_torrent(hash).status().num_peers, 0);
    EXPECT_EQ(tracker.RequestCount(), 0u);
    EXPECT_EQ(window.received.size(), 1u);
    EXPECT_TRUE(loop.session->is_paused());

    // A VPN program makes its TUN device and brings it up: the traffic goes,
    // the DHT answers (so its silence above was the hold), the download runs.
    auto vpn = VpnLinkUp();
    ASSERT_TRUE(WaitFor(window, [&] { return engine.GetVPNState() == 0x110u; }, cycle + 5s)) << engine.GetVPNState();
    EXPECT_FALSE(loop.session->is_paused());
    ASSERT_TRUE(WaitFor(window, [&] { return DhtAnswersPing(kVpnAddress, kEnginePort, 200ms); }, 10s));
    // The loopback is an ordinary route: nothing there while the VPN is up.
    EXPECT_FALSE(DhtAnswersPing("127.0.0.1", kEnginePort, 300ms));
    ASSERT_TRUE(WaitFor(window, [&] { return announces("started") >= 1; }, 10s));
    seeder.ListenAnew(kSeederThroughVpn);
    IntroducePeers(*loop.session, hash, seeder, kVpnAddress);
    ASSERT_TRUE(WaitFor(window, [&] { return CountBytes(*loop.session, seeder, hash).arrived > 100000; }, 30s));
    const size_t announcedWithVpn = tracker.RequestCount();

    // The VPN goes away mid-download: within a cycle everything stops.
    const auto lost = Clock::now();
    vpn.reset();
    ASSERT_EQ(GetVPNConnectionName(), L"");
    ASSERT_TRUE(WaitFor(window, [&] { return engine.GetVPNState() == 0x101u; }, cycle + 5s)) << engine.GetVPNState();
    EXPECT_EQ(Warnings(window), 2u);
    // When the counts last moved: they stop, and stay still for good.
    Bytes last = CountBytes(*loop.session, seeder, hash);
    auto lastChange = Clock::now();
    while (Clock::now() - lastChange < 3 * cycle && Clock::now() - lost < 20s) {
        std::this_thread::sleep_for(20ms);
        const Bytes now = CountBytes(*loop.session, seeder, hash);
        if (!(now == last)) {
            last = now;
            lastChange = Clock::now();
        }
    }
    ASSERT_GE(Clock::now() - lastChange, 3 * cycle) << "the counts kept moving";
    // The watch holds within a cycle; the library's counters catch up with
    // the last bytes at its next second.
    EXPECT_LE(lastChange - lost, cycle + 2000ms);
    const Bytes before = last;
    EXPECT_LT(before.arrived, size);
    window.PumpUntil(3, 2 * cycle);
    EXPECT_EQ(CountBytes(*loop.session, seeder, hash), before);
    EXPECT_FALSE(DhtAnswersPing("127.0.0.1", kEnginePort, 500ms));
    EXPECT_FALSE(loop.session->is_listening());
    // No announce left without the VPN, not even a "stopped" one.
    EXPECT_EQ(tracker.RequestCount(), announcedWithVpn);

    // The VPN comes back, nobody having answered: the download completes
    // (the seeder no longer slow: the rest takes no test time).
    seeder.session->find_torrent(hash).set_upload_limit(0);
    vpn = VpnLinkUp();
    ASSERT_TRUE(WaitFor(window, [&] { return engine.GetVPNState() == 0x110u; }, cycle + 5s)) << engine.GetVPNState();
    seeder.ListenAnew(kSeederThroughVpn);
    IntroducePeers(*loop.session, hash, seeder, kVpnAddress);
    ASSERT_TRUE(WaitFor(
        window, [&] { return loop.session->find_torrent(hash).status().total_wanted_done == size; }, 60s));
    EXPECT_EQ(Warnings(window), 2u);

    const auto stopping = Clock::now();
    manager.StopAll(5000);
    EXPECT_LT(Clock::now() - stopping, 2s);
    EXPECT_EQ(manager.AbandonedCount(), 0u);
}

namespace {

// The sockets listening for TCP in this network namespace, as "address:port"
// ("[v6]:port" for IPv6 ones), but those on the ports in `except`.
std::vector<std::string> TcpListeners(const std::vector<int>& except)
{
    std::vector<std::string> listeners;
    for (const bool v6 : {false, true}) {
        std::istringstream lines(ReadBytes(v6 ? "/proc/net/tcp6" : "/proc/net/tcp"));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
            if (std::find(except.begin(), except.end(), port) != except.end()) continue;
            std::string address = "[v6]";
            if (!v6) {
                // The kernel prints the address as the number it holds in network order.
                in_addr raw{};
                raw.s_addr = static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &raw, text, sizeof text);
                address = text;
            }
            listeners.push_back(address + ":" + std::to_string(port));
        }
    }
    std::sort(listeners.begin(), listeners.end());
    return listeners;
}

// Whether an IP packet as a TUN device hands it over goes from `from` to
// `to`:`port` by `protocol` (IPPROTO_TCP or IPPROTO_UDP).
bool GoesTo(const std::string& packet, const std::string& from, const std::string& to, int port, int protocol)
{
    if (packet.size() < 20 || (static_cast<unsigned char>(packet[0]) >> 4) != 4) return false;
    const size_t header = (static_cast<unsigned char>(packet[0]) & 0x0F) * 4u;
    if (static_cast<unsigned char>(packet[9]) != protocol || packet.size() < header + 4) return false;
    char source[INET_ADDRSTRLEN] = {};
    char destination[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, packet.data() + 12, source, sizeof source);
    ::inet_ntop(AF_INET, packet.data() + 16, destination, sizeof destination);
    const int destinationPort =
        (static_cast<unsigned char>(packet[header + 2]) << 8) | static_cast<unsigned char>(packet[header + 3]);
    return source == from && destination == to && destinationPort == port;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

// A VPN link that does not carry the default route, as split tunnels have
// it: with traffic only through a VPN the engine listens on the VPN's link
// alone and its connections leave through it, even to a peer the ordinary
// link reaches. With the rule off it listens and connects as before.
TEST(VpnWatch, TrafficKeepsToTheVpnLink)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("VpnWatchInsideNamespace.TrafficKeepsToTheVpnLink");
}

TEST(VpnWatchInsideNamespace, TrafficKeepsToTheVpnLink)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns::BringUp("lo"), "");
    ASSERT_EQ(netns::TurnOffIPv6ForNewDevices(), "");
    // The ordinary link, with two public addresses and the default route.
    netns::TunTapDevice lan("lan0", IFF_TAP);
    ASSERT_EQ(lan.Error(), "");
    ASSERT_EQ(netns::BringUpWithAddress("lan0", "198.51.100.2"), "");
    ASSERT_EQ(netns::SetIPv4Address("lan0:1", "198.51.100.3"), "");
    ASSERT_EQ(netns::AddDefaultRoute("198.51.100.1"), "");
    // A VPN program's TUN device with an address of its own; the test reads
    // what the system sends through it, as the VPN program would.
    netns::TunTapDevice vpn("vpn0", IFF_TUN);
    ASSERT_EQ(vpn.Error(), "");
    ASSERT_EQ(netns::BringUpWithAddress("vpn0", "10.8.0.2"), "");
    ASSERT_EQ(GetVPNConnectionName(), L"vpn0");

    Sandbox sandbox;
    const fs::path download = sandbox.Root() / "downloads";
    WriteVpnOnlySettings(sandbox, download);

    // A seeder that the ordinary routes reach: at each address of the
    // ordinary link, one for each of the library's transports below (the
    // library connects once to an address, a try still pending holds it), and
    // on the loopback.
    Seeder seeder("198.51.100.2:6890,198.51.100.3:6890,127.0.0.1:6890");
    const fs::path seedData = sandbox.Root() / "seed";
    const int64_t size = 300000;
    const std::vector<char> torrent = MakeTorrent(seedData, "split.bin", {{"split.bin", size}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    seeder.Seed(torrent, seedData);
    const fs::path torrentFile = sandbox.Root() / "in" / "split.torrent";
    WriteBytes(torrentFile, std::string(torrent.begin(), torrent.end()));
    auto seederAt = [](const char* address) {
        return lt::tcp::endpoint{boost::asio::ip::make_address(address), 6890};
    };

    // The engine listening on every interface, as the program does.
    LoopbackEngine loop;
    EngineNetwork network = LoopbackNetwork();
    network.listenInterfaces = "0.0.0.0:" + std::to_string(kEnginePort);
    loop.engine.UseNetwork(network);
    TorrentEngine& engine = loop.engine;
    ASSERT_FALSE(loop.Start());
    EXPECT_FALSE(engine.IsTrafficHeld());
    const std::vector<int> seederPorts{6890};
    const std::vector<std::string> onTheVpn{"10.8.0.2:" + std::to_string(kEnginePort)};
    EXPECT_TRUE(WaitUntil([&] { return TcpListeners(seederPorts) == onTheVpn; }, 10s))
        << testing::PrintToString(TcpListeners(seederPorts));

    std::string name;
    StatusRecorder recorder;
    ASSERT_FALSE(engine.AddTorrent({"0", torrentFile.string(), "Other", Utf8(download), false}, recorder.Callback(),
                                   name));
    // Told of the seeder again and again, the engine tries to reach it: the
    // tries leave through the VPN's device (where its program takes them),
    // none takes the ordinary link. uTP goes from the listen socket, TCP from
    // a socket of its own.
    struct Transport {
        const char* name;
        bool utp;
        int protocol;
        const char* seederAddress;
    } transports[] = {
        {"uTP", true, IPPROTO_UDP, "198.51.100.2"},
        {"TCP", false, IPPROTO_TCP, "198.51.100.3"},
    };
    for (const Transport& transport : transports) {
        SCOPED_TRACE(transport.name);
        {
            lt::settings_pack pack;
            pack.set_bool(lt::settings_pack::enable_outgoing_utp, transport.utp);
            loop.session->apply_settings(std::move(pack));
        }
        size_t throughVpn = 0;
        const auto triesUntil = Clock::now() + 10s;
        auto nextTry = Clock::now();
        while (throughVpn == 0 && Clock::now() < triesUntil) {
            if (Clock::now() >= nextTry) {
                lt::torrent_handle handle = loop.session->find_torrent(hash);
                if (handle.is_valid() && !(handle.status().flags & lt::torrent_flags::paused))
                    handle.connect_peer(seederAt(transport.seederAddress));
                nextTry = Clock::now() + 500ms;
            }
            std::string packet;
            if (vpn.ReadPacket(packet, 50ms) &&
                GoesTo(packet, "10.8.0.2", transport.seederAddress, 6890, transport.protocol))
                ++throughVpn;
        }
        EXPECT_GT(throughVpn, 0u) << "no try to reach the seeder went through the VPN";
    }
    {
        lt::settings_pack pack;
        pack.set_bool(lt::settings_pack::enable_outgoing_utp, true);
        loop.session->apply_settings(std::move(pack));
    }
    // Nothing got through the ordinary way meanwhile.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(CountBytes(*loop.session, seeder, hash), Bytes{});
    EXPECT_EQ(seeder.session->find_torrent(hash).status().num_peers, 0);

    // The rule goes off: the engine listens on every interface again and
    // reaches the seeder the ordinary way, at an address it has not tried.
    engine.SetVPNRequired(false);
    ThreadVPNConn watch(&engine, {[] { return WindowHandle(0); }, nullptr});
    watch.Begin();
    watch.RunCycle();
    const std::vector<std::string> everywhere{"10.8.0.2:" + std::to_string(kEnginePort),
                                              "127.0.0.1:" + std::to_string(kEnginePort),
                                              "198.51.100.2:" + std::to_string(kEnginePort),
                                              "198.51.100.3:" + std::to_string(kEnginePort)};
    EXPECT_TRUE(WaitUntil([&] { return TcpListeners(seederPorts) == everywhere; }, 10s))
        << testing::PrintToString(TcpListeners(seederPorts));
    const auto deadline = Clock::now() + 30s;
    bool complete = false;
    while (!complete && Clock::now() < deadline) {
        lt::torrent_handle handle = loop.session->find_torrent(hash);
        const lt::torrent_status status = handle.status();
        complete = status.total_wanted_done == size;
        if (!complete && status.num_peers == 0) handle.connect_peer(seederAt("127.0.0.1"));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(complete) << "the download did not complete the ordinary way";
}
