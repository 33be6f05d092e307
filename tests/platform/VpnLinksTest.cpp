/*
 * Checks the rules that pick a VPN interface from a list of NetLink records: a test for the
 * private IPv4 ranges, a point-to-point lookup, a TAP lookup, and a combined name that tries the
 * point-to-point link first. Table tests feed hand-built links to each lookup, and one test reads
 * the machine's own interfaces through ReadNetLinks. The Real* tests rerun VpnLinksInsideNamespace
 * cases in a fresh network namespace. There, real TUN and TAP devices are made, brought up, given
 * addresses and closed, and the lookups are asked again after each step.
 */
#include "platform/VpnLinks.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>

#include <linux/if_tun.h>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

// A link counts only when both flags are set; IFF_UP alone is not enough, as the tun0 case below
// shows.
constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

// Builds a NetLink in field order; by default it is not a TAP device and has no IPv4 addresses.
NetLink Link(const std::string& name, unsigned flags, bool tap = false, std::vector<std::string> addresses = {})
{
    return NetLink{name, flags, tap, std::move(addresses)};
}

TEST(VpnLinksTest, PrivateAddressTest)
{
    const struct {
        const char* address;
        bool isPrivate;
    } cases[] = {
        {"10.0.0.0", true},         {"10.8.0.6", true},          {"10.255.255.255", true},
        {"9.255.255.255", false},   {"11.0.0.0", false},         {"172.16.0.1", true},
        {"172.31.255.255", true},   {"172.15.0.1", false},       {"172.32.0.1", false},
        {"192.168.0.0", true},      {"192.168.1.2", true},       {"192.167.255.255", false},
        {"192.169.0.0", false},     {"168.192.0.1", false},      {"100.64.0.1", false},
        {"0.0.0.0", false},         {"127.0.0.1", false},        {"", false},
        {"10.0.0", false},          {"10.0.0.1.5", false},       {"10.256.0.1", false},
        {"1O.0.0.1", false},        {" 10.0.0.1", false},        {"10.0.0.1 ", false},
        {"0010.0.0.1", false},      {"10..0.1", false},          {"-10.0.0.1", false},
    };
    // The address is printed in quotes, so a failure shows any leading or trailing space.
    for (const auto& c : cases) EXPECT_EQ(IsPrivateIPv4Address(c.address), c.isPrivate) << "'" << c.address << "'";
}

TEST(VpnLinksTest, PointToPointLinkMustBeUpAndRunning)
{
    // A point-to-point link counts only when it is up and running. Loopback, plain Ethernet and an
    // empty list give an empty name, and among several links the first active one in list order
    // wins.
    const struct {
        std::vector<NetLink> links;
        std::wstring expected;
    } cases[] = {
        {{Link("lo", kUpRunning | IFF_LOOPBACK, false, {"127.0.0.1"}), Link("wg0", kUpRunning | IFF_POINTOPOINT)},
         L"wg0"},
        {{Link("tun0", IFF_POINTOPOINT)}, L""},                  // down
        {{Link("tun0", IFF_UP | IFF_POINTOPOINT)}, L""},         // up, nobody holds it
        {{Link("eth0", kUpRunning, false, {"10.0.0.2"})}, L""},  // not point-to-point
        {{Link("ppp0", IFF_POINTOPOINT), Link("ppp1", kUpRunning | IFF_POINTOPOINT),
          Link("tun3", kUpRunning | IFF_POINTOPOINT)},
         L"ppp1"},  // the first active one
        {{}, L""},
    };
    for (const auto& c : cases) {
        // Both lookups must agree here because no case holds a TAP device, so the combined name
        // has only the point-to-point answer to give.
        EXPECT_EQ(FindRasVpnConnection(c.links), c.expected);
        EXPECT_EQ(GetVPNConnectionName(c.links), c.expected);
    }
}

TEST(VpnLinksTest, TapAdapterNeedsPrivateFirstAddress)
{
    // A TAP device counts only when it is up and running, marked tap, and its first IPv4 address
    // is private. The last case shows list order: tap0 has a public first address, so tap1 wins
    // over tap2.
    const struct {
        std::vector<NetLink> links;
        std::wstring expected;
    } cases[] = {
        {{Link("tap0", kUpRunning, true, {"10.8.0.6"})}, L"tap0"},
        {{Link("tap0", kUpRunning, true, {"172.16.0.1"})}, L"tap0"},
        {{Link("tap0", kUpRunning, true, {"192.168.1.2"})}, L"tap0"},
        {{Link("tap0", kUpRunning, true, {"172.15.0.1"})}, L""},
        {{Link("tap0", kUpRunning, true, {"172.32.0.1"})}, L""},
        {{Link("tap0", kUpRunning, true)}, L""},                          // no address
        {{Link("tap0", kUpRunning, true, {"8.8.8.8", "10.0.0.1"})}, L""},  // only the first counts
        {{Link("tap0", 0, true, {"10.8.0.6"})}, L""},                     // down
        {{Link("eth0", kUpRunning, false, {"192.168.1.2"})}, L""},        // not a TAP device
        {{Link("tap0", kUpRunning, true, {"1.2.3.4"}), Link("tap1", kUpRunning, true, {"10.1.0.2"}),
          Link("tap2", kUpRunning, true, {"10.2.0.2"})},
         L"tap1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindTapAdapter(c.links), c.expected);
        // None of these links is point-to-point, so that lookup stays empty and the combined name
        // equals the TAP answer.
        EXPECT_EQ(FindRasVpnConnection(c.links), L"");
        EXPECT_EQ(GetVPNConnectionName(c.links), c.expected);
    }
}

TEST(VpnLinksTest, PointToPointLinkComesBeforeTap)
{
    // wg0 has a non-private address yet still wins, because the private-address rule applies to
    // TAP devices only.
    std::vector<NetLink> links = {Link("tap0", kUpRunning, true, {"10.8.0.6"}),
                                  Link("wg0", kUpRunning | IFF_POINTOPOINT, false, {"100.64.0.2"})};
    EXPECT_EQ(GetVPNConnectionName(links), L"wg0");
    // Clearing up and running makes wg0 inactive, so the combined name falls back to the TAP
    // device.
    links[1].flags = IFF_POINTOPOINT;
    EXPECT_EQ(GetVPNConnectionName(links), L"tap0");
}

TEST(VpnLinksTest, ReadsTheSystemsLoopback)
{
    // Reads the live interfaces of the process's network namespace, where Linux always has a
    // loopback named lo.
    std::vector<NetLink> links = ReadNetLinks();
    const NetLink* loopback = nullptr;
    for (const NetLink& link : links)
        if (link.name == "lo") loopback = &link;
    ASSERT_NE(loopback, nullptr);
    EXPECT_TRUE(loopback->flags & IFF_LOOPBACK);
    EXPECT_FALSE(loopback->tap);
    EXPECT_FALSE(loopback->flags & IFF_POINTOPOINT);
}

std::string Narrow(const std::wstring& text)
{
    // Copies each wide character into one char, which holds for the ASCII interface names used
    // here.
    return std::string(text.begin(), text.end());
}

// ---- Real TUN and TAP devices in a network namespace of the test's own ----
//
// Each VpnLinksTest.Real* test runs one VpnLinksInsideNamespace test again in a
// child process with a fresh network namespace; those skip in any other run.

std::wstring Wide(const std::string& text)
{
    // Widens each byte to one wide character, which holds for the ASCII device names made below.
    return std::wstring(text.begin(), text.end());
}

// The interface of that name as the lookups read it; null when there is none.
const NetLink* FindLink(const std::vector<NetLink>& links, const std::string& name)
{
    for (const NetLink& link : links)
        if (link.name == name) return &link;
    return nullptr;
}

TEST(VpnLinksTest, RealDevicesInOwnNetworkNamespace)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("VpnLinksInsideNamespace.DevicesStepByStep");
}

TEST(VpnLinksTest, RealTapAddressesInOwnNetworkNamespace)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("VpnLinksInsideNamespace.TapAddressTable");
}

// A TAP device and a TUN device made and changed step by step, the lookups
// asked after each step.
TEST(VpnLinksInsideNamespace, DevicesStepByStep)
{
    // Skips unless the process runs in the namespace made for it, so real devices never appear on
    // the host.
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    // Puts all three answers in one string, so each step shows every answer at once; the combined
    // name reads the system itself rather than the list.
    auto answers = [] {
        std::vector<NetLink> links = ReadNetLinks();
        return "ras=" + Narrow(FindRasVpnConnection(links)) + " tap=" + Narrow(FindTapAdapter(links)) +
               " vpn=" + Narrow(GetVPNConnectionName());
    };
    netns::TunTapDevice tap("vtap0", IFF_TAP);
    netns::TunTapDevice tun("vtun0", IFF_TUN);
    ASSERT_EQ(tap.Error(), "");
    ASSERT_EQ(tun.Error(), "");
    // Freshly made devices are down, so nothing counts yet.
    EXPECT_EQ(answers(), "ras= tap= vpn=") << "fresh";

    ASSERT_EQ(netns::BringUp("vtap0"), "");
    ASSERT_EQ(netns::SetIPv4Address("vtap0", "172.32.0.1"), "");
    EXPECT_EQ(answers(), "ras= tap= vpn=") << "TAP with a public address";

    ASSERT_EQ(netns::SetIPv4Address("vtap0", "10.8.0.6"), "");
    EXPECT_EQ(answers(), "ras= tap=vtap0 vpn=vtap0") << "TAP with a private address";

    ASSERT_EQ(netns::BringUp("vtun0"), "");
    // The Linux TUN driver marks its devices point-to-point and the open descriptor keeps the
    // device running, so bringing it up is enough. It then takes the combined name ahead of the
    // TAP device.
    EXPECT_EQ(answers(), "ras=vtun0 tap=vtap0 vpn=vtun0") << "TUN up";

    tun.Close();  // the VPN program goes away: the device goes with it
    EXPECT_EQ(answers(), "ras= tap=vtap0 vpn=vtap0") << "TUN closed";
    // The device is gone from the list altogether, not merely down.
    EXPECT_EQ(FindLink(ReadNetLinks(), "vtun0"), nullptr);
}

// One real TAP device per case against the private-address rule.
TEST(VpnLinksInsideNamespace, TapAddressTable)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    // Each case makes its own device, named from the running index (vtap0 for the first), and
    // closes it before the next, so one case cannot see another's device.
    const struct {
        const char* what;
        bool up;
        const char* address;  // null: none
        bool counts;
    } cases[] = {
        {"172.16.0.1, the first of 172.16/12", true, "172.16.0.1", true},
        {"172.15.0.1, just below 172.16/12", true, "172.15.0.1", false},
        {"172.32.0.1, just above 172.16/12", true, "172.32.0.1", false},
        {"10.8.0.6, in 10/8", true, "10.8.0.6", true},
        {"192.168.1.2, in 192.168/16", true, "192.168.1.2", true},
        {"no address at all", true, nullptr, false},
        {"a private address but down", false, "10.8.0.6", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "vtap" + std::to_string(index++);
        netns::TunTapDevice tap(name, IFF_TAP);
        ASSERT_EQ(tap.Error(), "");
        if (c.up) {
            ASSERT_EQ(netns::BringUp(name), "");
        }
        if (c.address) {
            ASSERT_EQ(netns::SetIPv4Address(name, c.address), "");
        }

        // The device is there as set up, so that a "no" cannot come from a failed set-up.
        const std::vector<NetLink> links = ReadNetLinks();
        const NetLink* link = FindLink(links, name);
        ASSERT_NE(link, nullptr);
        EXPECT_TRUE(link->tap);
        EXPECT_FALSE(link->flags & IFF_POINTOPOINT);
        // Up must mean both flags set, the same rule the lookups use.
        EXPECT_EQ((link->flags & kUpRunning) == kUpRunning, c.up);
        EXPECT_EQ(link->ipv4Addresses, c.address ? std::vector<std::string>{c.address} : std::vector<std::string>{});

        const std::wstring expected = c.counts ? Wide(name) : L"";
        EXPECT_EQ(FindTapAdapter(), expected);
        // TAP devices are never point-to-point, so this stays empty in every case.
        EXPECT_EQ(FindRasVpnConnection(), L"");
        EXPECT_EQ(GetVPNConnectionName(), expected);

        tap.Close();  // gone with its descriptor, before the next case
        EXPECT_EQ(FindLink(ReadNetLinks(), name), nullptr);
        // With its only device closed, the namespace has no candidate left, so the combined name
        // is empty again.
        EXPECT_EQ(GetVPNConnectionName(), L"");
    }
}

}  // namespace
