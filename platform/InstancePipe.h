// The single-instance channel: the running instance listens on a Unix domain
// socket, a later start connects, writes its argument as UTF-8, closes its
// writing side and waits for the one-byte answer: taken or refused.
#pragma once

#include "platform/WindowMessaging.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

class Logger;

class InstancePipe {
public:
    // The pipe every instance of the program meets on.
    static constexpr const wchar_t* kPipeName = L"p{82DD527A-77D0-4e7e-B738-72D0622268AF}";
    // The largest message taken; a longer one is refused whole, never cut
    // (magnet links with many trackers run to several KiB).
    static constexpr size_t kMaxMessage = 64 * 1024;
    // How long Send waits for a server whose queue is full.
    static constexpr int kBusyWaitMs = 5000;
    // How long the listener waits for one client to finish its message.
    // Clients are served side by side, each against its own deadline, so a
    // slow or idle one never holds up another.
    static constexpr int kClientWaitMs = 2000;
    // Clients whose message is still coming; past this the one waiting
    // longest is let go, so idle connections hold a bounded number of
    // descriptors and never crowd out a new start.
    static constexpr size_t kMaxPendingClients = 128;
    // How long Send waits for the running instance to take a message it
    // has received (it holds messages until its page is up).
    static constexpr int kAnswerWaitMs = 60000;

    // The one-byte answers of the server.
    static constexpr char kAnswerTaken = '1';
    static constexpr char kAnswerRefused = '0';

    enum class SendResult {
        Taken,     // the running instance handled the message
        NoServer,  // nobody listens (yet, or any more)
        NotTaken,  // received, but the instance ended or stopped before it handled it
        Refused,   // too long: refused whole
    };

    // Tests use names of their own so that parallel runs don't meet.
    explicit InstancePipe(std::wstring pipeName = kPipeName);
    ~InstancePipe();
    InstancePipe(const InstancePipe&) = delete;
    InstancePipe& operator=(const InstancePipe&) = delete;

    // The window that receives WM_OPEN_ARGUMENTS. Until one is set, received
    // messages are held, in order, and posted when it is.
    void SetTargetWindow(WindowHandle window);
    // Where refused messages are reported; may be null.
    void SetLogger(Logger* logger);
    // Binds the socket (mode 0600) and starts the listener thread. A socket
    // file left by a crashed instance is replaced; one with a live server
    // behind it is not. Calling it again while running changes nothing.
    bool StartServer();
    // Stops the listener and removes the socket file. Senders whose messages
    // were not handled yet learn that they were not taken. Safe to call twice.
    void Stop();
    bool IsListening() const;

    // The WM_OPEN_ARGUMENTS whose lParam is `ticket` was handled; its sender
    // is told so. Any thread (an add finishing on its worker answers it).
    void Acknowledge(intptr_t ticket);

    // Client side: hands the text to the running instance and waits for its
    // answer. An empty text sends nothing (Taken).
    SendResult Send(const std::wstring& text) const;

    // The last text received, read under the text lock.
    std::wstring GetReceivedText() const;

    // Where the socket lives: $XDG_RUNTIME_DIR, else the temporary folder.
    std::string SocketPath() const;
    // A client meets the server at this path instead (where the running
    // instance said it listens).
    void UseSocketPath(std::string path) { socketPath = std::move(path); }

    // The message by which a bare later start asks the running instance to
    // bring its window up, with the desktop's activation token (may be
    // empty). No command line gives it: it begins with a control character.
    static std::wstring ActivationRequest(const std::string& token);
    // True for such a message; `token` receives its token.
    static bool IsActivationRequest(const std::wstring& text, std::string& token);

private:
    void ListenerProc();
    struct PendingClient;
    // Reads what the client sent; true when it is done with (its message
    // delivered or refused, or the connection failed).
    bool ReadFrom(PendingClient& client);
    // Its time is up, or room is needed: a part message is refused.
    void Expire(PendingClient& client);
    void Deliver(int client, std::string bytes);
    void Refuse(int client, const std::wstring& why);
    // Under heldLock.
    void PostHeld(intptr_t ticket, std::wstring text);

    std::wstring pipeName;
    std::string socketPath;

    int listenFd = -1;
    int wakeFd = -1;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::thread listener;
    std::atomic<bool> stopping{false};

    mutable std::mutex textLock;
    std::wstring receivedText;

    // Over the target window, the held messages and the waiting senders.
    std::mutex heldLock;
    WindowHandle targetWindow = 0;
    std::deque<std::pair<intptr_t, std::wstring>> held;
    std::map<intptr_t, int> waiting;
    intptr_t nextTicket = 1;
    std::atomic<Logger*> logger{nullptr};
};
