/*
 * Runs a single GoogleTest test again in a child process that has its own network and mount
 * namespaces, and collects the child's combined output and exit code. The child re-executes the
 * same program with a test filter and a marker variable that holds the parent's namespace id.
 * InOwnNetworkNamespace lets that re-run confirm it is really isolated before it changes the
 * network. The remaining functions create a tun/tap device, set an IPv4 address, bring an
 * interface up, add a default route and turn IPv6 off, through ioctls and /proc writes. Each of
 * these returns an empty string on success and a message otherwise.
 */
#include "tests/support/NetNamespace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

extern char** environ;

namespace netns {

namespace {

// Set for the inner run: the network namespace of the process that started
// it, as "device:inode" of /proc/self/ns/net.
constexpr const char* kMarker = "ORVO_TEST_NETNS_PARENT";
// The child's exit code when the system refused the namespace.
constexpr int kNotAllowed = 77;

// Reads errno at the time of the call, so it must be called before any other call can change
// errno.
std::string Failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The network namespace of a process ("self" or a pid) as "device:inode".
std::string NamespaceIdOf(const std::string& process)
{
    struct stat info{};
    // Returns an empty string when the /proc entry cannot be read, for example when the process is
    // gone.
    if (::stat(("/proc/" + process + "/ns/net").c_str(), &info) != 0) return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Only async-signal-safe calls between fork and exec: the test program may
// have threads whose locks the child inherits held.
void WriteRaw(const char* text)
{
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// Formats errno by hand because string functions are avoided in the child. Digits are stored
// lowest first and written in reverse, so errno 13 stores '3' then '1' and prints "13".
[[noreturn]] void RefuseInChild(const char* what)
{
    const int code = errno;
    char digits[16];
    int n = 0;
    int value = code;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 15);
    WriteRaw("cannot get a network namespace of its own: ");
    WriteRaw(what);
    WriteRaw(" failed with errno ");
    while (n > 0) (void)!::write(STDERR_FILENO, &digits[--n], 1);
    WriteRaw("\n");
    ::_exit(kNotAllowed);
}

int Socket()
{
    // A UDP socket used only as a handle for the interface ioctls.
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

bool FillName(struct ifreq& request, const std::string& name)
{
    // The name is limited to IFNAMSIZ-1 bytes, which is 15 on Linux. Because `request` is
    // zero-filled, the copied name keeps its terminating NUL.
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    std::memcpy(request.ifr_name, name.data(), name.size());
    return true;
}

}  // namespace

bool InnerRun::Skipped() const
{
    // A run counts as skipped when it never ran or when the test reported itself skipped.
    return !notRun.empty() || output.find("[  SKIPPED ] 1 test") != std::string::npos;
}

bool InnerRun::Passed() const
{
    // Passing needs exit code 0, the one-test PASSED line and no SKIPPED line, so a skipped test
    // that exits 0 does not pass.
    return notRun.empty() && exitCode == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos &&
           output.find("[  SKIPPED ]") == std::string::npos;
}

std::string WhyNoTunTap()
{
    // Only checks that the device can be opened; the descriptor is closed right away.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return Failure("cannot open /dev/net/tun");
    ::close(fd);
    return {};
}

InnerRun RunTestInOwnNetworkNamespace(const std::string& testName, std::chrono::seconds limit)
{
    InnerRun run;
    // This process's own namespace becomes the marker value, which the child later compares with
    // its parent's namespace.
    const std::string parent = NamespaceIdOf("self");
    if (parent.empty()) {
        run.notRun = Failure("cannot read /proc/self/ns/net");
        return run;
    }

    // Everything the child needs is built before fork.
    std::string program = "/proc/self/exe";
    // The test name goes straight into the filter, so a pattern with wildcards can match more than
    // one test.
    std::string filter = "--gtest_filter=" + testName;
    std::vector<char*> argv = {program.data(), filter.data(), nullptr};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The outer run's report file and marker are its own.
        if (text.rfind("GTEST_OUTPUT=", 0) == 0 || text.rfind(std::string(kMarker) + "=", 0) == 0) continue;
        environment.push_back(text);
    }
    environment.push_back(std::string(kMarker) + "=" + parent);
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);

    int channel[2];
    // O_CLOEXEC keeps the pipe from leaking into other programs. In the child, dup2 gives the
    // copies on stdout and stderr no close-on-exec flag, so only those survive the execve.
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        run.notRun = Failure("pipe");
        return run;
    }
    // Everything the child uses (argv, envp, the strings behind them) was built before this point,
    // so the child allocates nothing.
    const pid_t child = ::fork();
    if (child < 0) {
        run.notRun = Failure("fork");
        ::close(channel[0]);
        ::close(channel[1]);
        return run;
    }
    if (child == 0) {
        // Exit code 126 means the output redirect failed. It is different from kNotAllowed, so
        // that failure is not reported as a skip.
        if (::dup2(channel[1], STDOUT_FILENO) < 0 || ::dup2(channel[1], STDERR_FILENO) < 0) ::_exit(126);
        // A refusal here exits with kNotAllowed, which the parent turns into notRun.
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) RefuseInChild("unshare");
        // Keep the sysfs mount below out of the machine's own mount table,
        // then mount one that shows this namespace's interfaces.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) RefuseInChild("making / private");
        // Mounting sysfs here shows this namespace's interfaces instead of the machine's.
        if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) RefuseInChild("mounting sysfs");
        ::execve(argv[0], argv.data(), envp.data());
        WriteRaw("cannot execute /proc/self/exe\n");
        ::_exit(127);
    }
    ::close(channel[1]);

    // The parent's write end was closed, so read returns 0 once the child and everything that
    // inherited the pipe have exited.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd ready{channel[0], POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // A poll timeout loops back, and the next check of `left` then marks the run as timed out.
        if (n <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        run.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    if (timedOut) {
        ::kill(child, SIGKILL);
        // After the kill the child is still reaped below, so no zombie stays behind.
        run.output += "\n(killed after " + std::to_string(limit.count()) + " s)\n";
    }
    int status = 0;
    // Retries only on EINTR, so a signal cannot leave the child unreaped.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
        // A refused namespace turns into a skip whose reason is the child's message.
        if (run.exitCode == kNotAllowed) run.notRun = run.output;
    }
    return run;
}

bool IsInnerRun()
{
    // Only tells whether the marker is set. InOwnNetworkNamespace is the check that proves
    // isolation.
    return std::getenv(kMarker) != nullptr;
}

bool InOwnNetworkNamespace()
{
    // Checked against the process that started this one, not against the
    // marker alone, so that a marker set by hand cannot let a run make
    // devices in the machine's own network.
    const char* marker = std::getenv(kMarker);
    const std::string parent = NamespaceIdOf(std::to_string(::getppid()));
    const std::string own = NamespaceIdOf("self");
    // This is true only when the marker names the parent's namespace and this process's namespace
    // differs from it.
    return marker && !parent.empty() && !own.empty() && parent == marker && own != parent;
}

TunTapDevice::TunTapDevice(const std::string& name, short mode) : name(name)
{
    struct ifreq request{};
    if (!FillName(request, name)) {
        error = "bad interface name '" + name + "'";
        return;
    }
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = Failure("cannot open /dev/net/tun");
        return;
    }
    // IFF_NO_PI makes each read return a bare packet with no packet-information prefix. `mode` is
    // expected to be a tun or tap flag.
    request.ifr_flags = static_cast<short>(mode | IFF_NO_PI);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        // On failure `fd` is reset to -1, so ReadPacket returns false and Close does nothing.
        error = Failure("TUNSETIFF " + name);
        ::close(fd);
        fd = -1;
    }
}

TunTapDevice::~TunTapDevice()
{
    Close();
}

void TunTapDevice::Close()
{
    if (fd >= 0) ::close(fd);
    // Setting -1 makes a second Close, or the destructor after Close, do nothing.
    fd = -1;
}

bool TunTapDevice::ReadPacket(std::string& packet, std::chrono::milliseconds limit)
{
    packet.clear();
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        struct pollfd ready{fd, POLLIN, 0};
        // A deadline that has already passed gives a zero timeout, which polls once without
        // waiting.
        const int n = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(0, left)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buffer[65536];
        // Each read returns one whole packet, up to the 64 KiB buffer.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        packet.assign(buffer, static_cast<size_t>(got));
        return true;
    }
}

std::string BringUp(const std::string& interfaceName)
{
    struct ifreq request{};
    if (!FillName(request, interfaceName)) return "bad interface name '" + interfaceName + "'";
    const int sock = Socket();
    if (sock < 0) return Failure("socket");
    std::string error;
    // The current flags are read first so that OR-ing in IFF_UP keeps the other flags.
    if (::ioctl(sock, SIOCGIFFLAGS, &request) != 0) {
        error = Failure("SIOCGIFFLAGS " + interfaceName);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(sock, SIOCSIFFLAGS, &request) != 0) error = Failure("SIOCSIFFLAGS " + interfaceName);
    }
    ::close(sock);
    return error;
}

std::string SetIPv4Address(const std::string& interfaceName, const std::string& address)
{
    struct ifreq request{};
    if (!FillName(request, interfaceName)) return "bad interface name '" + interfaceName + "'";
    auto* in = reinterpret_cast<struct sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) return "bad IPv4 address '" + address + "'";
    const int sock = Socket();
    if (sock < 0) return Failure("socket");
    std::string error;
    if (::ioctl(sock, SIOCSIFADDR, &request) != 0) error = Failure("SIOCSIFADDR " + interfaceName + " " + address);
    ::close(sock);
    return error;
}

std::string BringUpWithAddress(const std::string& interfaceName, const std::string& address)
{
    const std::string error = SetIPv4Address(interfaceName, address);
    // The address is set before the interface is brought up. The first error is returned, and the
    // interface is not brought up when setting the address fails.
    return error.empty() ? BringUp(interfaceName) : error;
}

std::string TurnOffIPv6ForNewDevices()
{
    // "all" covers interfaces that already exist and "default" covers ones created later. The loop
    // stops at the first file that fails.
    for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return Failure(std::string("cannot open ") + path);
        const bool written = ::write(fd, "1\n", 2) == 2;
        const std::string error = written ? std::string() : Failure(std::string("cannot write ") + path);
        ::close(fd);
        if (!written) return error;
    }
    return {};
}

std::string AddDefaultRoute(const std::string& gateway)
{
    struct rtentry route{};
    auto* destination = reinterpret_cast<struct sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    auto* mask = reinterpret_cast<struct sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    auto* via = reinterpret_cast<struct sockaddr_in*>(&route.rt_gateway);
    via->sin_family = AF_INET;
    if (::inet_pton(AF_INET, gateway.c_str(), &via->sin_addr) != 1) return "bad IPv4 address '" + gateway + "'";
    // RTF_GATEWAY sends matching packets to `gateway` instead of treating it as directly
    // reachable.
    route.rt_flags = RTF_UP | RTF_GATEWAY;
    const int sock = Socket();
    if (sock < 0) return Failure("socket");
    std::string error;
    if (::ioctl(sock, SIOCADDRT, &route) != 0) error = Failure("SIOCADDRT default via " + gateway);
    ::close(sock);
    return error;
}

}  // namespace netns
