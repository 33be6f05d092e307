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
        if (!(waits[0].revents & POLLIN)) {
            if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
            continue;
        }
        int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        ReadOneMessage(client);
    }
}

void InstancePipe::Refuse(int client, const std::wstring& why)
{
    char answer = kAnswerRefused;
    ssize_t ignored = ::send(client, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    ::close(client);
    if (Logger* log = logger.load()) log->Write(why, LogError, L"InstancePipe", __LINE__);
}

void InstancePipe::ReadOneMessage(int client)
{
    // One message per connection: everything up to the end of the client's
    // writing. Longer than kMaxMessage, it is refused whole; a client that
    // stalls gets kClientWaitMs in all and its part message is dropped.
    std::string bytes;
    char buffer[16384];
    bool ended = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(kClientWaitMs);
    while (bytes.size() <= kMaxMessage && !stopping) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        int left = RemainingMs(deadline);
        if (left == 0) break;
        pollfd waits[2] = {{client, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(waits, 2, left) <= 0 || waits[1].revents) break;
    }
    if (stopping) {
        ::close(client);
        return;
    }
    if (bytes.size() > kMaxMessage) {
        Refuse(client, L"A message of a later start longer than " + std::to_wstring(kMaxMessage) +
                           L" bytes was refused");
        return;
    }
    if (!ended) {
        if (!bytes.empty())
            Refuse(client, L"A later start did not finish its message of " + std::to_wstring(bytes.size()) +
                               L" bytes in time; it was dropped");
        else
            ::close(client);
        return;
    }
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
    sockaddr_un address;
    if (!MakeAddress(socketPath, address)) return SendResult::NoServer;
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
