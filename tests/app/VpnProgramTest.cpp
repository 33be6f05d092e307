// The real program with traffic allowed only through a VPN, in a network
// namespace of the test's own: a tracker there counts the program's announces
// and hands out a seeder, and a VPN program's TUN device comes up; with it up,
// the program reaches both through that link alone, at the link's address.
#include "../engine/EngineTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ProgramSandbox.h"

#include <gtest/gtest.h>

#include <linux/if_tun.h>

#include <algorithm>
#include <sstream>

namespace lt = libtorrent;

namespace {

using Clock = std::chrono::steady_clock;

// The TCP ports listened on in this network namespace, but those in `except`.
std::vector<int> ListeningPorts(const std::vector<int>& except)
{
    std::vector<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(ReadBytes(table));
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
            if (std::find(except.begin(), except.end(), port) == except.end()) ports.push_back(port);
        }
    }
    return ports;
}

}  // namespace

TEST(VpnProgram, TheProgramStaysOffTheNetworkUntilAVpnComesUp)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("VpnProgramInsideNamespace.TheProgramStaysOffTheNetworkUntilAVpnComesUp");
}

TEST(VpnProgramInsideNamespace, TheProgramStaysOffTheNetworkUntilAVpnComesUp)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns::BringUp("lo"), "");
    // The VPN link has its IPv4 address alone: the engine listens on one port.
    ASSERT_EQ(netns::TurnOffIPv6ForNewDevices(), "");
    const std::string vpnAddress = "10.8.0.1";
    const int seederPort = 6890;

    PrivateDisplay display;
    std::string why;
    ASSERT_TRUE(display.Start(1280, 1024, why)) << why;
    ProgramSandbox sandbox;
    sandbox.Create("orvo-vpn-program", ORVO_PROGRAM);
    sandbox.WriteSettings(true);
    {
        // The same settings with traffic only through a VPN.
        std::string text = ReadBytes(sandbox.Folder() / "settings.json");
        const std::string off = "\"enableVPNTraffic\":0";
        ASSERT_NE(text.find(off), std::string::npos);
        text.replace(text.find(off), off.size(), "\"enableVPNTraffic\":1");
        WriteBytes(sandbox.Folder() / "settings.json", text);
    }
    const std::vector<std::string> environment = sandbox.ProgramEnvironment(display.Name(), "http://127.0.0.1:9");

    // The tracker hands out the seeder, which never announces itself: told of
    // its own endpoint it would dial itself, and while that connection is
    // pending the library, one connection per address, takes every peer from
    // that address (all of them, in this namespace) for the same one and
    // closes both as "connected to ourselves".
    // Both are reached at the VPN link's address.
    Seeder seeder("127.0.0.1:" + std::to_string(seederPort));
    std::string seederPeer("\x0a\x08\x00\x01", 4);
    seederPeer.push_back(static_cast<char>((seederPort >> 8) & 0xFF));
    seederPeer.push_back(static_cast<char>(seederPort & 0xFF));
    LoopbackHttpServer tracker("0.0.0.0");
    tracker.Route("/announce", LoopbackHttpServer::Ok("d8:intervali1800e5:peers6:" + seederPeer + "e"));
    const std::string name = "through-vpn.bin";
    const int64_t size = 300000;
    const std::string announce = "http://" + vpnAddress + ":" + std::to_string(tracker.Port()) + "/announce";
    const std::vector<char> torrent = MakeTorrent(sandbox.Root() / "content", name, {{name, size}}, 16384, announce);
    const std::vector<char> seeded = MakeTorrent(sandbox.Root() / "content", name, {{name, size}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    ASSERT_EQ(HashOfTorrent(seeded), hash);
    seeder.Seed(seeded, sandbox.Root() / "content");
    const std::vector<int> testPorts{tracker.Port(), seederPort};
    const fs::path torrentFile = sandbox.Root() / "through-vpn.torrent";
    WriteBytes(torrentFile, std::string(torrent.begin(), torrent.end()));

    // Started at log-on: the window stays hidden, and no VPN is up.
    const pid_t program = sandbox.Start({"/autorun"}, environment);
    ASSERT_GT(program, 0);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(sandbox.Runtime() / "p{82DD527A-77D0-4e7e-B738-72D0622268AF}"); },
                          60s))
        << "the program does not listen for later starts; " << DescribeEnd(program);
    // A later start hands a torrent over, as a click on a .torrent file does.
    EXPECT_EQ(sandbox.Run({"/add", torrentFile.string()}, environment, 20s), 0);
    const fs::path copy = sandbox.Folder() / ".resume" / (name + "." + HexOf(hash) + ".torrent");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(copy); }, 30s)) << "the torrent never reached the engine";

    // The question brings the hidden window up; meanwhile, and for several
    // cycles of the watch after, the torrent does not announce itself.
    ASSERT_TRUE(WaitUntil([&] { return FindTopLevelWindow(display.Name(), "Orvo Telm").viewable; }, 30s))
        << "the question did not show the window";
    const auto quietUntil = Clock::now() + 4s;
    while (Clock::now() < quietUntil) {
        ASSERT_EQ(tracker.RequestCount(), 0u);
        ASSERT_EQ(ListeningPorts(testPorts), std::vector<int>{}) << "the engine listens";
        std::this_thread::sleep_for(50ms);
    }

    // Nobody answers; a VPN program brings its TUN device up: the engine
    // runs again, the torrent announces itself and downloads from the seeder.
    netns::TunTapDevice vpn("vpn0", IFF_TUN);
    ASSERT_EQ(vpn.Error(), "");
    ASSERT_EQ(netns::BringUpWithAddress("vpn0", vpnAddress), "");
    seeder.ListenAnew(vpnAddress + ":" + std::to_string(seederPort));
    EXPECT_TRUE(WaitUntil([&] { return tracker.RequestCount() > 0; }, 30s)) << "no announce once the VPN was up";
    EXPECT_EQ(ListeningPorts(testPorts).size(), 1u) << "the engine does not listen again";
    const fs::path downloaded = sandbox.Downloads() / name;
    EXPECT_TRUE(WaitUntil([&] { return ReadBytes(downloaded) == FileContent(name, size); }, 30s, 250ms))
        << "the download did not complete; " << ReadBytes(downloaded).size() << " bytes";

    EXPECT_EQ(sandbox.Run({"/u"}, environment, 20s), 0);
    EXPECT_EQ(WaitExit(program, 60s), 0) << DescribeEnd(program);

    // Started again with the VPN up, the engine listens before the web view
    // starts its processes. The VPN goes: the hold really closes the port (no
    // other process keeps a copy of it), and the engine listens on it again
    // once the VPN is back.
    const pid_t second = sandbox.Start({"/autorun"}, environment);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(WaitUntil([&] { return ListeningPorts(testPorts).size() == 1; }, 60s)) << DescribeEnd(second);
    ASSERT_TRUE(WaitUntil([&] { return FindTopLevelWindow(display.Name(), "Orvo Telm").found; }, 60s));
    vpn.Close();
    EXPECT_TRUE(WaitUntil([&] { return ListeningPorts(testPorts).empty(); }, 30s))
        << "the port stays open while the traffic is held";
    netns::TunTapDevice again("vpn0", IFF_TUN);
    ASSERT_EQ(again.Error(), "");
    ASSERT_EQ(netns::BringUpWithAddress("vpn0", vpnAddress), "");
    EXPECT_TRUE(WaitUntil([&] { return ListeningPorts(testPorts).size() == 1; }, 30s))
        << "the engine does not listen again after the hold";
    EXPECT_EQ(sandbox.Run({"/u"}, environment, 20s), 0);
    EXPECT_EQ(WaitExit(second, 60s), 0) << DescribeEnd(second);
}
