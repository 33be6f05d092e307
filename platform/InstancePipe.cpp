#include "platform/InstancePipe.h"

#include "runtime/Logger.h"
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
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A socket's address. sun_path holds 107 bytes; a longer path is reached
// through a descriptor of its folder ("/proc/self/fd/N/name"), which the
// kernel resolves as it would the path itself. The descriptor lives as long
// as the address is used.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& path)
    {
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        if (path.empty()) return;
        std::string usable = path;
        if (usable.size() >= sizeof address.sun_path) {
            const size_t slash = path.find_last_of('/');
            if (slash == std::string::npos || slash == 0) return;
            folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0) return;
            usable = "/proc/self/fd/" + std::to_string(folder) + path.substr(slash);
            if (usable.size() >= sizeof address.sun_path) return;
        }
        std::memcpy(address.sun_path, usable.data(), usable.size());
        valid = true;
    }
    ~SocketAddress()
    {
        if (folder >= 0) ::close(folder);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    bool Valid() const { return valid; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&address); }
    socklen_t Size() const { return sizeof address; }

private:
    sockaddr_un address;
    int folder = -1;
    bool valid = false;
};

int NewSocket()
{
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

// 0 connected, else the errno of the failed connect.
int ConnectTo(int fd, const SocketAddress& address)
{
    int result;
    do {
        result = ::connect(fd, address.Get(), address.Size());
    } while (result < 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace

InstancePipe::InstancePipe(std::wstring name) : pipeName(std::move(name))
{
    std::string why;
    const std::string folder = GetPrivateRuntimeFolder(why);
    // Without a private folder there is no socket: starts and sends fail.
    if (!folder.empty()) socketPath = folder + "/" + StringToUtf8(pipeName);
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
    std::lock_guard<std::mutex> guard(heldLock);
    targetWindow = window;
    if (!window) return;
    while (!held.empty()) {
        auto [ticket, text] = std::move(held.front());
        held.pop_front();
        PostHeld(ticket, std::move(text));
    }
}

void InstancePipe::SetLogger(Logger* value)
{
    logger = value;
}

bool InstancePipe::IsListening() const
{
    return listener.joinable();
}

bool InstancePipe::StartServer()
{
    if (listener.joinable()) return true;
    const SocketAddress address(socketPath);
    if (!address.Valid()) return false;

    int fd = NewSocket();
    if (fd < 0) return false;
    if (::bind(fd, address.Get(), address.Size()) < 0) {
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
            ::bind(fd, address.Get(), address.Size()) < 0) {
            ::close(fd);
            return false;
        }
    }
    // Nobody can connect before listen, so the mode is right before anyone
    // could use the looser one bind left. The queue holds a burst of starts
    // (a file manager starts one per selected file).
    struct stat info;
    if (::chmod(socketPath.c_str(), 0600) < 0 || ::lstat(socketPath.c_str(), &info) < 0 ||
        ::listen(fd, SOMAXCONN) < 0) {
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
    // Whoever still waits hears nothing: its message was not taken, and it
    // tries again (or starts as the first instance once this one has ended).
    std::lock_guard<std::mutex> guard(heldLock);
    for (auto& [ticket, client] : waiting) ::close(client);
    waiting.clear();
    held.clear();
}

void InstancePipe::Acknowledge(intptr_t ticket)
{
    int client = -1;
    {
        std::lock_guard<std::mutex> guard(heldLock);
        auto it = waiting.find(ticket);
        if (it == waiting.end()) return;
        client = it->second;
        waiting.erase(it);
    }
    char answer = kAnswerTaken;
    ssize_t ignored = ::send(client, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    ::close(client);
}

void InstancePipe::PostHeld(intptr_t ticket, std::wstring text)
{
    if (PostToWindow(targetWindow, WM_OPEN_ARGUMENTS, 0, ticket, std::make_unique<std::wstring>(std::move(text))))
        return;
    // The window is gone: the sender hears that it was not taken.
    auto it = waiting.find(ticket);
    if (it == waiting.end()) return;
    ::close(it->second);
    waiting.erase(it);
}

struct InstancePipe::PendingClient {
    int fd = -1;
    std::string bytes;
    Clock::time_point deadline;
};

void InstancePipe::ListenerProc()
{
    // Oldest first, so the first deadline is the nearest.
    std::deque<PendingClient> pending;
    std::vector<pollfd> waits;
    // Out of descriptors with nobody to let go, the listener rests a moment
    // instead of spinning on a connection it cannot take.
    Clock::time_point restUntil{};
    while (!stopping) {
        const bool resting = Clock::now() < restUntil;
        waits.assign({{listenFd, static_cast<short>(resting ? 0 : POLLIN), 0}, {wakeFd, POLLIN, 0}});
        for (const PendingClient& client : pending) waits.push_back({client.fd, POLLIN, 0});
        int timeout = pending.empty() ? -1 : RemainingMs(pending.front().deadline);
        if (resting && (timeout < 0 || RemainingMs(restUntil) < timeout)) timeout = RemainingMs(restUntil);
        const int ready = ::poll(waits.data(), waits.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stopping || waits[1].revents) break;

        std::deque<PendingClient> still;
        for (size_t i = 0; i < pending.size(); ++i) {
            PendingClient& client = pending[i];
            bool done = waits[i + 2].revents != 0 && ReadFrom(client);
            if (!done && RemainingMs(client.deadline) == 0) {
                Expire(client);
                done = true;
            }
            if (!done) still.push_back(std::move(client));
        }
        pending.swap(still);

        if (!(waits[0].revents & POLLIN)) {
            if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
            continue;
        }
        for (size_t taken = 0; taken < kMaxPendingClients; ++taken) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno != EMFILE && errno != ENFILE) break;
                if (pending.empty()) {
                    restUntil = Clock::now() + std::chrono::milliseconds(100);
                    break;
                }
                // The client waiting longest makes room.
                Expire(pending.front());
                pending.pop_front();
                continue;
            }
            if (pending.size() >= kMaxPendingClients) {
                Expire(pending.front());
                pending.pop_front();
            }
            PendingClient client;
            client.fd = fd;
            client.deadline = Clock::now() + std::chrono::milliseconds(kClientWaitMs);
            // What came with the connection is read at once.
            if (!ReadFrom(client)) pending.push_back(std::move(client));
        }
    }
    for (PendingClient& client : pending) ::close(client.fd);
}

bool InstancePipe::ReadFrom(PendingClient& client)
{
    // One message per connection: everything up to the end of the client's
    // writing. Longer than kMaxMessage, it is refused whole.
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            client.bytes.append(buffer, static_cast<size_t>(n));
            if (client.bytes.size() > kMaxMessage) {
                Refuse(client.fd, L"A message of a later start longer than " + std::to_wstring(kMaxMessage) +
                                      L" bytes was refused");
                return true;
            }
            continue;
        }
        if (n == 0) {
            Deliver(client.fd, std::move(client.bytes));
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        ::close(client.fd);
        return true;
    }
}

void InstancePipe::Expire(PendingClient& client)
{
    // A client that stalls gets kClientWaitMs in all; its part message is
    // dropped.
    if (client.bytes.empty()) {
        ::close(client.fd);
        return;
    }
    Refuse(client.fd, L"A later start did not finish its message of " + std::to_wstring(client.bytes.size()) +
                          L" bytes in time; it was dropped");
}

void InstancePipe::Refuse(int client, const std::wstring& why)
{
    char answer = kAnswerRefused;
    ssize_t ignored = ::send(client, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    ::close(client);
    if (Logger* log = logger.load()) log->Write(why, LogError, L"InstancePipe", __LINE__);
}

void InstancePipe::Deliver(int client, std::string bytes)
{
    // A zero byte ends the text.
    bytes.resize(std::strlen(bytes.c_str()));
    if (bytes.empty()) {
        ::close(client);
        return;
    }
    std::wstring text = Utf8ToString(bytes);
    {
        std::lock_guard<std::mutex> guard(textLock);
        receivedText = text;
    }
    // Every message travels with its own window message, so messages that
    // arrive close together are all handled, in order.
    std::lock_guard<std::mutex> guard(heldLock);
    intptr_t ticket = nextTicket++;
    waiting[ticket] = client;
    if (targetWindow)
        PostHeld(ticket, std::move(text));
    else
        held.emplace_back(ticket, std::move(text));
}

InstancePipe::SendResult InstancePipe::Send(const std::wstring& text) const
{
    if (text.empty()) return SendResult::Taken;
    const std::string bytes = StringToUtf8(text);
    if (bytes.size() > kMaxMessage) return SendResult::Refused;
    const SocketAddress address(socketPath);
    if (!address.Valid()) return SendResult::NoServer;
    // Only a socket of this user is trusted with the argument.
    struct stat info;
    if (::lstat(socketPath.c_str(), &info) < 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::getuid())
        return SendResult::NoServer;

    auto deadline = Clock::now() + std::chrono::milliseconds(kBusyWaitMs);
    int fd = -1;
    for (;;) {
        fd = NewSocket();
        if (fd < 0) return SendResult::NoServer;
        int error = ConnectTo(fd, address);
        if (error == 0 || error == EINPROGRESS) break;
        ::close(fd);
        fd = -1;
        // A full queue is a busy server; anything else means no server.
        if (error != EAGAIN || RemainingMs(deadline) == 0) return SendResult::NoServer;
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
            pollfd wait = {fd, POLLOUT, 0};
            if (::poll(&wait, 1, kClientWaitMs) > 0) continue;
        }
        break;
    }
    if (sent < bytes.size() || ::shutdown(fd, SHUT_WR) < 0) {
        ::close(fd);
        return SendResult::NotTaken;
    }

    // The answer comes once the running instance has handled the message.
    SendResult result = SendResult::NotTaken;
    auto answerDeadline = Clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    for (;;) {
        char answer = 0;
        ssize_t n = ::recv(fd, &answer, 1, 0);
        if (n == 1) {
            result = answer == kAnswerTaken ? SendResult::Taken
                     : answer == kAnswerRefused ? SendResult::Refused
                                                : SendResult::NotTaken;
            break;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        int left = RemainingMs(answerDeadline);
        pollfd wait = {fd, POLLIN, 0};
        if (left == 0 || ::poll(&wait, 1, left) <= 0) break;
    }
    ::close(fd);
    return result;
}

std::wstring InstancePipe::GetReceivedText() const
{
    std::lock_guard<std::mutex> guard(textLock);
    return receivedText;
}

namespace {
const wchar_t* const kActivationRequest = L"\x01show";
}

std::wstring InstancePipe::ActivationRequest(const std::string& token)
{
    std::wstring request = kActivationRequest;
    if (!token.empty()) request += L"\x01" + Utf8ToString(token);
    return request;
}

bool InstancePipe::IsActivationRequest(const std::wstring& text, std::string& token)
{
    const std::wstring prefix = kActivationRequest;
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    if (text.size() == prefix.size()) {
        token.clear();
        return true;
    }
    if (text[prefix.size()] != L'\x01') return false;
    token = StringToUtf8(text.substr(prefix.size() + 1));
    return true;
}
