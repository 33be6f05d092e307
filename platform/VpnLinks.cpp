/*
 * Reads the system's network interfaces and picks the one that looks like a live VPN connection.
 * ReadNetLinks merges the getifaddrs entries of each interface name into one NetLink, ORing their
 * flags and collecting their IPv4 addresses, then reads each interface's tun_flags from sysfs to
 * mark TAP devices. The finders scan that list: an active point-to-point link first, then an
 * active TAP link whose first IPv4 address is private. The overloads without arguments read a new
 * list on every call.
 */
#include "platform/VpnLinks.h"

#include "runtime/Text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// The TAP bit of a TUN/TAP device's flags (IFF_TAP of linux/if_tun.h).
constexpr unsigned long kTunFlagTap = 0x0002;

// A link counts only while it carries traffic: up, and with a peer or
// carrier (a tun device that no VPN program holds open is up but not running).
bool IsActive(const NetLink& link)
{
    return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
}

bool ReadTunFlags(const std::string& name, unsigned long& flags)
{
    // Empty names and names with '/' or a leading '.' are refused, so the path stays one entry
    // inside /sys/class/net; a device that is no TUN/TAP has no tun_flags file, so open fails and
    // false is returned.
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return false;
    const std::string path = "/sys/class/net/" + name + "/tun_flags";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32] = {};
    ssize_t got;
    do {
        // At most 31 bytes are read, so the zeroed buffer stays NUL-terminated for strtoul.
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return false;
    char* end = nullptr;
    errno = 0;
    // Base 16 accepts an optional 0x prefix, so the text "0x1002" gives 0x1002, whose 0x0002 bit
    // marks TAP.
    flags = std::strtoul(text, &end, 16);
    return errno == 0 && end != text;
}

// One decimal number of 0 to 255 at pos, up to the next '.' or the end.
bool ReadOctet(const std::string& text, size_t& pos, int& value)
{
    size_t start = pos;
    value = 0;
    // At most three digits: for "10.0.0.1000" the last octet reads as 100, and the caller then
    // fails because text remains.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    // An empty octet, as in "10..1", fails because pos did not move.
    return pos > start && value <= 255;
}

}  // namespace

bool IsPrivateIPv4Address(const std::string& text)
{
    int octets[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        if (!ReadOctet(text, pos, octets[i])) return false;
    }
    if (pos != text.size()) return false;
    const int a = octets[0];
    const int b = octets[1];
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::vector<NetLink> ReadNetLinks()
{
    std::vector<NetLink> links;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return links;
    for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        // An IPv4 address with a label ("tap0:1") belongs to the interface
        // before the colon; interface names themselves cannot hold one.
        std::string name = entry->ifa_name;
        // With no colon, find gives npos and substr keeps the whole name.
        name = name.substr(0, name.find(':'));
        NetLink* link = nullptr;
        for (NetLink& known : links)
            if (known.name == name) link = &known;
        if (!link) {
            // The pointer into links is used only before the next push_back, which may reallocate
            // the vector.
            links.push_back({name, 0, false, {}});
            link = &links.back();
        }
        // Each getifaddrs entry of one interface adds its flags, so the NetLink holds their union.
        link->flags |= entry->ifa_flags;
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) link->ipv4Addresses.push_back(text);
        }
    }
    ::freeifaddrs(list);
    for (NetLink& link : links) {
        unsigned long tunFlags = 0;
        // A failed read leaves tap false.
        link.tap = ReadTunFlags(link.name, tunFlags) && (tunFlags & kTunFlagTap) != 0;
    }
    return links;
}

std::wstring FindRasVpnConnection(const std::vector<NetLink>& links)
{
    for (const NetLink& link : links)
        if (IsActive(link) && (link.flags & IFF_POINTOPOINT)) return AnsiToString(link.name);
    return {};
}

std::wstring FindTapAdapter(const std::vector<NetLink>& links)
{
    for (const NetLink& link : links) {
        if (!link.tap || !IsActive(link) || link.ipv4Addresses.empty()) continue;
        // Only the first IPv4 address is checked: a TAP link whose first address is public is
        // skipped even if a later one is private.
        if (IsPrivateIPv4Address(link.ipv4Addresses.front())) return AnsiToString(link.name);
    }
    return {};
}

std::wstring GetVPNConnectionName(const std::vector<NetLink>& links)
{
    std::wstring name = FindRasVpnConnection(links);
    return name.empty() ? FindTapAdapter(links) : name;
}

std::wstring FindRasVpnConnection()
{
    return FindRasVpnConnection(ReadNetLinks());
}

std::wstring FindTapAdapter()
{
    return FindTapAdapter(ReadNetLinks());
}

std::wstring GetVPNConnectionName()
{
    // One list is read, so both searches see the same interfaces.
    return GetVPNConnectionName(ReadNetLinks());
}
