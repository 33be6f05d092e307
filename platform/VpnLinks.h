// Finding a VPN connection that is up, for the watch that keeps torrent
// traffic to VPNs. A dial-up style VPN is a network interface that is up and
// point-to-point (WireGuard, PPP, a TUN device in tun mode as OpenVPN makes
// it); its interface name is the connection name. Failing that, a TAP device
// with a private IPv4 address counts; its interface name is its description.
// Query failures count as no connection.
#pragma once

#include <string>
#include <vector>

// One network interface as the watch sees it.
struct NetLink {
    std::string name;
    unsigned int flags = 0;                  // the interface's IFF_* flags
    bool tap = false;                        // a TUN/TAP device in TAP mode
    std::vector<std::string> ipv4Addresses;  // dotted texts, in the system's order
};

// Every interface in the system's order: flags and IPv4 addresses from
// getifaddrs, TAP mode from /sys/class/net/NAME/tun_flags. Empty on failure.
std::vector<NetLink> ReadNetLinks();

// True for a.b.c.d with a = 10, or a = 172 and 16 <= b <= 31, or a = 192 and
// b = 168. Anything but four decimal numbers of 0 to 255 is false.
bool IsPrivateIPv4Address(const std::string& text);

// The first interface that is up, running and point-to-point; else empty.
std::wstring FindRasVpnConnection(const std::vector<NetLink>& links);
// The first TAP interface that is up and running and whose first IPv4
// address is private; else empty.
std::wstring FindTapAdapter(const std::vector<NetLink>& links);
// FindRasVpnConnection, and when that is empty FindTapAdapter.
std::wstring GetVPNConnectionName(const std::vector<NetLink>& links);

// The same over the system's interfaces as they are now.
std::wstring FindRasVpnConnection();
std::wstring FindTapAdapter();
std::wstring GetVPNConnectionName();
