// Real network devices for tests, made where they cannot touch the machine's
// own network: a test of this program is run again in a child process that
// has a fresh network namespace and a private view of /sys, and there it
// creates TUN/TAP devices, brings links up and gives them addresses.
//
// A namespace can only be entered by a single-threaded process (a mount
// namespace cannot be unshared while threads share the file-system state),
// so the child unshares right after fork and then executes this program
// anew with a filter naming the inner test. The inner test skips in any run
// that was not started this way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace netns {

// What a run of an inner test in its own namespace gave.
struct InnerRun {
    // Why the child could not get its namespace or run at all; empty when it ran.
    std::string notRun;
    // The child's exit code; -1 when it did not end normally (killed at the time limit).
    int exitCode = -1;
    // Everything the child wrote to its standard output and error.
    std::string output;

    // The namespace was refused, or the inner test skipped itself.
    bool Skipped() const;
    // The inner test ran, exactly one test, and passed.
    bool Passed() const;
};

// Why this system cannot give a test its own network with TUN/TAP devices
// (no /dev/net/tun to open); empty when it can. Whether namespaces are
// allowed is learnt only by trying, in the child.
std::string WhyNoTunTap();

// Runs the test `testName` ("Suite.Name") of this same program in a child
// with a fresh network namespace, a private mount namespace and its own sysfs
// mount, and waits for it at most `limit` (then kills it).
InnerRun RunTestInOwnNetworkNamespace(const std::string& testName, std::chrono::seconds limit);

// True in a run started by RunTestInOwnNetworkNamespace.
bool IsInnerRun();
// In an inner run: true when this process's network namespace is not the one
// of the process that started it (so nothing made here reaches the machine).
bool InOwnNetworkNamespace();

// A TUN (IFF_TUN) or TAP (IFF_TAP) device that exists while its descriptor is
// open, as a VPN program holds it; once up it has a carrier. Closing the
// descriptor removes the device.
class TunTapDevice {
public:
    TunTapDevice(const std::string& name, short mode);
    ~TunTapDevice();
    TunTapDevice(const TunTapDevice&) = delete;
    TunTapDevice& operator=(const TunTapDevice&) = delete;

    // Empty once the device exists; else why it could not be made.
    const std::string& Error() const { return error; }
    const std::string& Name() const { return name; }
    // The VPN program goes away.
    void Close();
    // One packet the system sent out through the device (an IP packet for a
    // TUN device, an Ethernet frame for a TAP one), waiting at most `limit`;
    // false when none came.
    bool ReadPacket(std::string& packet, std::chrono::milliseconds limit);

private:
    std::string name;
    std::string error;
    int fd = -1;
};

// Sets IFF_UP on the interface; empty on success, else the failure.
std::string BringUp(const std::string& interfaceName);
// Gives the interface this IPv4 address (its first); empty on success, else the failure.
std::string SetIPv4Address(const std::string& interfaceName, const std::string& address);
// Gives the interface this IPv4 address, then brings it up, as VPN programs
// set up their links; empty on success, else the failure.
std::string BringUpWithAddress(const std::string& interfaceName, const std::string& address);
// No IPv6 on the devices made from now on (no link-local addresses, no
// router solicitations), so that they carry only what a test sends; empty on
// success, else the failure.
std::string TurnOffIPv6ForNewDevices();
// Sends everything without a route of its own to `gateway`, which must be on
// the link of an interface that is up; empty on success, else the failure.
std::string AddDefaultRoute(const std::string& gateway);

}  // namespace netns

// The body of an outer test: runs the inner test `inner` ("Suite.Name") in its
// own namespace and takes over its outcome (skipped when the system gives no
// TUN/TAP devices or namespaces, or the inner test skipped).
#define ORVO_RUN_IN_OWN_NETWORK_NAMESPACE(inner)                                                         \
    do {                                                                                                 \
        const std::string orvoWhyNot = netns::WhyNoTunTap();                                             \
        if (!orvoWhyNot.empty()) GTEST_SKIP() << orvoWhyNot;                                             \
        const netns::InnerRun orvoRun = netns::RunTestInOwnNetworkNamespace(inner, std::chrono::seconds(90)); \
        if (orvoRun.Skipped()) GTEST_SKIP() << (orvoRun.notRun.empty() ? orvoRun.output : orvoRun.notRun); \
        EXPECT_TRUE(orvoRun.Passed()) << "inner run's exit code " << orvoRun.exitCode << "\n" << orvoRun.output; \
    } while (0)

// The first line of an inner test: it skips unless started by the outer one,
// and never runs in the machine's own network namespace.
#define ORVO_REQUIRE_OWN_NETWORK_NAMESPACE()                                                        \
    do {                                                                                            \
        if (!netns::IsInnerRun()) GTEST_SKIP() << "runs only in a network namespace made for it";   \
        ASSERT_TRUE(netns::InOwnNetworkNamespace()) << "would touch the machine's own network";     \
    } while (0)
