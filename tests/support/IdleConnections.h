#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

// Raises this process's soft limit of open files to at least `needed` (up to
// 4096); false when the hard limit does not allow it.
inline bool AllowOpenFiles(rlim_t needed)
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    if (files.rlim_cur >= needed) return true;
    if (files.rlim_max < needed) return false;
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, std::max<rlim_t>(needed, 4096));
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// Connections to a local socket that never send a byte, as a stuck client or
// a careless script holds them; closed when this goes.
class IdleConnections {
public:
    IdleConnections() = default;
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;
    ~IdleConnections()
    {
        for (int fd : fds_) ::close(fd);
    }

    // Connects until `count` are open or `within` has passed, and says how
    // many are. A full backlog is waited out: the listener takes the ones
    // before.
    std::size_t Open(const sockaddr_un& address, std::size_t count, std::chrono::milliseconds within)
    {
        const auto until = std::chrono::steady_clock::now() + within;
        while (fds_.size() < count && std::chrono::steady_clock::now() < until) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                fds_.push_back(fd);
                continue;
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return fds_.size();
    }

private:
    std::vector<int> fds_;
};
