// The single-instance channel: the running instance listens on a Unix domain
// socket, a later start connects, writes its argument as UTF-8 and leaves.
#pragma once

#include "platform/WindowMessaging.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

class InstancePipe {
public:
    // The pipe every instance of the program meets on.
    static constexpr const wchar_t* kPipeName = L"p{82DD527A-77D0-4e7e-B738-72D0622268AF}";
    // The server takes at most this many bytes of one message.
    static constexpr size_t kMaxMessage = 4096;
    // How long Send waits for a server whose queue is full.
    static constexpr int kBusyWaitMs = 5000;
    // How long the listener waits for one client to finish its message.
    static constexpr int kClientWaitMs = 2000;

    // Tests use names of their own so that parallel runs don't meet.
    explicit InstancePipe(std::wstring pipeName = kPipeName);
    ~InstancePipe();
    InstancePipe(const InstancePipe&) = delete;
    InstancePipe& operator=(const InstancePipe&) = delete;

    // The window that receives WM_OPEN_ARGUMENTS; set before StartServer.
    void SetTargetWindow(WindowHandle window);
    // Binds the socket (mode 0600) and starts the listener thread. A socket
    // file left by a crashed instance is replaced; one with a live server
    // behind it is not. Calling it again while running changes nothing.
    bool StartServer();
    // Stops the listener and removes the socket file. Safe to call twice.
    void Stop();
    bool IsListening() const;

    // Client side: hands the text to the running instance. Returns at once
    // when no server listens; gives up silently after kBusyWaitMs.
    void Send(const std::wstring& text) const;

    // The last text received, read under the text lock.
    std::wstring GetReceivedText() const;

    // Where the socket lives: $XDG_RUNTIME_DIR, else the temporary folder.
    std::string SocketPath() const;

private:
    void ListenerProc();
    void ReadOneMessage(int client);

    std::wstring pipeName;
    std::string socketPath;
    std::atomic<WindowHandle> targetWindow{0};

    int listenFd = -1;
    int wakeFd = -1;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::thread listener;
    std::atomic<bool> stopping{false};

    mutable std::mutex textLock;
    std::wstring receivedText;
};
