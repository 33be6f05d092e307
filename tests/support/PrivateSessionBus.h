// A session bus of the test's own: a dbus-daemon listening on a socket the
// test names, ended with this object.
#pragma once

#include <csignal>
#include <chrono>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
    ~PrivateSessionBus() { Stop(); }

    // Starts the daemon on `socket` and waits until it listens; false, with
    // the reason, when it does not.
    bool Start(const std::filesystem::path& socket, std::string& why)
    {
        address = "unix:path=" + socket.string();
        const std::string listen = "--address=" + address;
        char* arguments[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                             const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                             const_cast<char*>(listen.c_str()), nullptr};
        if (posix_spawnp(&daemon, "dbus-daemon", nullptr, nullptr, arguments, environ) != 0) {
            daemon = -1;
            why = "dbus-daemon did not start";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(socket)) {
            if (std::chrono::steady_clock::now() > deadline) {
                why = "the bus never listened";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void Stop()
    {
        if (daemon > 0) {
            ::kill(daemon, SIGTERM);
            int status = 0;
            ::waitpid(daemon, &status, 0);
            daemon = -1;
        }
    }

    // The DBUS_SESSION_BUS_ADDRESS of the bus.
    const std::string& Address() const { return address; }

private:
    pid_t daemon = -1;
    std::string address;
};
