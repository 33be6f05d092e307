#include "platform/InstancePipe.h"

#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool MakeAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

int NewSocket()
{
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// 0 connected, else the errno of the failed connect.
int ConnectTo(int fd, const sockaddr_un& address)
{
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result < 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace

InstancePipe::InstancePipe(std::wstring name) : pipeName(std::move(name))
{
    std::string folder;
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir && *runtimeDir)
        folder = runtimeDir;
    else
        folder = StringToUtf8(GetTempFolder());
    socketPath = folder + "/" + StringToUtf8(pipeName);
}

InstancePipe::~InstancePipe()
{
    Stop();
}

std::string InstancePipe::SocketPath() const
{
    return socketPath;
}

void InstancePipe::SetTargetWindow(WindowHandle window)
{
    targetWindow = window;
}

bool InstancePipe::IsListening() const
{
    return listener.joinable();
}

bool InstancePipe::StartServer()
{
    if (listener.joinable()) return true;
    sockaddr_un address;
    if (!MakeAddress(socketPath, address)) return false;

    int fd = NewSocket();
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        if (errno != EADDRINUSE) {
            ::close(fd);
            return false;
        }
        // Something is there already: a live server keeps it, a file left by
        // an instance that died is replaced.
        int probe = NewSocket();
        int error = probe < 0 ? EIO : ConnectTo(probe, address);
        if (probe >= 0) ::close(probe);
        struct stat info;
        bool stale = (error == ECONNREFUSED || error == ENOENT) && ::lstat(socketPath.c_str(), &info) == 0 &&
                     S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
        if (!stale || (::unlink(socketPath.c_str()) < 0 && errno != ENOENT) ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
            ::close(fd);
            return false;
        }
    }
    // Nobody can connect before listen, so the mode is right before anyone
    // could use the looser one bind left.
    struct stat info;
    if (::chmod(socketPath.c_str(), 0600) < 0 || ::lstat(socketPath.c_str(), &info) < 0 ||
        ::listen(fd, 16) < 0) {
        ::close(fd);
        ::unlink(socketPath.c_str());
        return false;
    }
    socketDevice = info.st_dev;
    socketInode = info.st_ino;

    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ::close(fd);
        ::unlink(socketPath.c_str());
        return false;
    }
    listenFd = fd;
    stopping = false;
    try {
        listener = std::thread(&InstancePipe::ListenerProc, this);
    } catch (...) {
        ::close(listenFd);
        ::close(wakeFd);
        listenFd = wakeFd = -1;
        ::unlink(socketPath.c_str());
        return false;
    }
    return true;
}

void InstancePipe::Stop()
{
    if (!listener.joinable()) return;
    stopping = true;
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
    listener.join();
    ::close(listenFd);
    ::close(wakeFd);
    listenFd = wakeFd = -1;
    // Remove the file only while it is still ours (a later server may have
    // replaced it).
    struct stat info;
    if (::lstat(socketPath.c_str(), &info) == 0 && info.st_dev == socketDevice && info.st_ino == socketInode)
        ::unlink(socketPath.c_str());
}

void InstancePipe::ListenerProc()
{
    while (!stopping) {
        pollfd waits[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int ready = ::poll(waits, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping || waits[1].revents) return;
        // The window went away: nobody is left to tell.
        if (!IsWindow(targetWindow)) return;
        if (!(waits[0].revents & POLLIN)) {
            if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            continue;
        }
        int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        ReadOneMessage(client);
        ::close(client);
    }
}

void InstancePipe::ReadOneMessage(int client)
{
    // One message per connection: everything up to the client's close, cut
    // at kMaxMessage. A client that stalls gets kClientWaitMs in all.
    std::string bytes;
    char buffer[kMaxMessage];
    auto deadline = Clock::now() + std::chrono::milliseconds(kClientWaitMs);
    while (bytes.size() < kMaxMessage && !stopping) {
        ssize_t n = ::recv(client, buffer, kMaxMessage - bytes.size(), 0);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        int left = RemainingMs(deadline);
        if (left == 0) break;
        pollfd waits[2] = {{client, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(waits, 2, left) <= 0 || waits[1].revents) break;
    }
    if (bytes.empty() || stopping) return;
    std::wstring text = Utf8ToString(bytes);
    {
        std::lock_guard<std::mutex> guard(textLock);
        receivedText = text;
    }
    PostToWindow(targetWindow, WM_OPEN_ARGUMENTS, 0, 0);
}

void InstancePipe::Send(const std::wstring& text) const
{
    if (text.empty()) return;
    sockaddr_un address;
    if (!MakeAddress(socketPath, address)) return;
    // Only a socket of this user is trusted with the argument.
    struct stat info;
    if (::lstat(socketPath.c_str(), &info) < 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) return;

    const std::string bytes = StringToUtf8(text);
    auto deadline = Clock::now() + std::chrono::milliseconds(kBusyWaitMs);
    int fd = -1;
    for (;;) {
        fd = NewSocket();
        if (fd < 0) return;
        int error = ConnectTo(fd, address);
        if (error == 0 || error == EINPROGRESS) break;
        ::close(fd);
        fd = -1;
        // A full queue is a busy server; anything else means no server.
        if (error != EAGAIN || RemainingMs(deadline) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = RemainingMs(deadline);
            pollfd wait = {fd, POLLOUT, 0};
            if (left > 0 && ::poll(&wait, 1, left) > 0) continue;
        }
        break;
    }
    ::close(fd);
}

std::wstring InstancePipe::GetReceivedText() const
{
    std::lock_guard<std::mutex> guard(textLock);
    return receivedText;
}
