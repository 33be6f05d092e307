#include "platform/VpnLinks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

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
    for (const auto& c : cases) EXPECT_EQ(IsPrivateIPv4Address(c.address), c.isPrivate) << "'" << c.address << "'";
}

TEST(VpnLinksTest, PointToPointLinkMustBeUpAndRunning)
{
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
        EXPECT_EQ(FindRasVpnConnection(c.links), c.expected);
        EXPECT_EQ(GetVPNConnectionName(c.links), c.expected);
    }
}

TEST(VpnLinksTest, TapAdapterNeedsPrivateFirstAddress)
{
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
        EXPECT_EQ(FindRasVpnConnection(c.links), L"");
        EXPECT_EQ(GetVPNConnectionName(c.links), c.expected);
    }
}

TEST(VpnLinksTest, PointToPointLinkComesBeforeTap)
{
    std::vector<NetLink> links = {Link("tap0", kUpRunning, true, {"10.8.0.6"}),
                                  Link("wg0", kUpRunning | IFF_POINTOPOINT, false, {"100.64.0.2"})};
    EXPECT_EQ(GetVPNConnectionName(links), L"wg0");
    links[1].flags = IFF_POINTOPOINT;
    EXPECT_EQ(GetVPNConnectionName(links), L"tap0");
}

TEST(VpnLinksTest, ReadsTheSystemsLoopback)
{
    std::vector<NetLink> links = ReadNetLinks();
    const NetLink* loopback = nullptr;
    for (const NetLink& link : links)
        if (link.name == "lo") loopback = &link;
    ASSERT_NE(loopback, nullptr);
    EXPECT_TRUE(loopback->flags & IFF_LOOPBACK);
    EXPECT_FALSE(loopback->tap);
    EXPECT_FALSE(loopback->flags & IFF_POINTOPOINT);
}

// ---- Real TUN and TAP devices in a network namespace of the test's own ----

// Creates a TUN/TAP device held by the returned descriptor (so it has a
// carrier once up); -1 on failure.
int OpenTunTap(const char* name, short mode)
{
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct ifreq request{};
    request.ifr_flags = static_cast<short>(mode | IFF_NO_PI);
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool BringUp(int sock, const char* name)
{
    struct ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
}

bool SetAddress(int sock, const char* name, const char* address)
{
    struct ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    auto* in = reinterpret_cast<struct sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, address, &in->sin_addr) != 1) return false;
    return ::ioctl(sock, SIOCSIFADDR, &request) == 0;
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Runs in a child process: a network namespace with a private view of /sys,
// where the devices are made step by step and the lookups' answers written
// to out, one line per step. "skip: ..." when the system does not allow it.
[[noreturn]] void NamespaceChild(int out)
{
    auto say = [out](const std::string& text) {
        std::string line = text + "\n";
        (void)!::write(out, line.data(), line.size());
    };
    auto report = [&](const char* step) {
        std::vector<NetLink> links = ReadNetLinks();
        say(std::string(step) + " ras=" + Narrow(FindRasVpnConnection(links)) +
            " tap=" + Narrow(FindTapAdapter(links)) + " vpn=" + Narrow(GetVPNConnectionName()));
    };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        say("skip: no new network namespace: " + std::string(std::strerror(errno)));
        ::_exit(0);
    }
    // Never let the sysfs mount below reach the system's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        say("skip: cannot mount a private sysfs: " + std::string(std::strerror(errno)));
        ::_exit(0);
    }
    int tap = OpenTunTap("vtap0", IFF_TAP);
    int tun = OpenTunTap("vtun0", IFF_TUN);
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (tap < 0 || tun < 0 || sock < 0) {
        say("skip: cannot create TUN/TAP devices: " + std::string(std::strerror(errno)));
        ::_exit(0);
    }
    report("fresh");
    if (!BringUp(sock, "vtap0") || !SetAddress(sock, "vtap0", "172.32.0.1")) say("error: vtap0 setup");
    report("tap-public");
    if (!SetAddress(sock, "vtap0", "10.8.0.6")) say("error: vtap0 address");
    report("tap-private");
    if (!BringUp(sock, "vtun0")) say("error: vtun0 up");
    report("tun-up");
    ::close(tun);  // the VPN program goes away: the device goes with it
    report("tun-closed");
    ::_exit(0);
}

TEST(VpnLinksTest, RealDevicesInOwnNetworkNamespace)
{
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        NamespaceChild(channel[1]);
    }
    ::close(channel[1]);
    std::string output;
    char buffer[512];
    ssize_t got;
    while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (output.rfind("skip:", 0) == 0) GTEST_SKIP() << output;
    EXPECT_EQ(output,
              "fresh ras= tap= vpn=\n"
              "tap-public ras= tap= vpn=\n"
              "tap-private ras= tap=vtap0 vpn=vtap0\n"
              "tun-up ras=vtun0 tap=vtap0 vpn=vtun0\n"
              "tun-closed ras= tap=vtap0 vpn=vtap0\n");
}

}  // namespace
