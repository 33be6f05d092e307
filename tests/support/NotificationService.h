// A desktop notification service (org.freedesktop.Notifications) on a
// session bus of the test's own: a private dbus-daemon, and the service
// answering on a thread of its own, recording every notification it is asked
// to show. Nothing else runs on that bus: no tray host, no StatusNotifier
// watcher, as on a desktop that shows no notification-area icons.
#pragma once

#include "tests/support/PrivateSessionBus.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

class NotificationService {
public:
    NotificationService() = default;
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Starts the bus (its socket in `folder`) and the service on it; false,
    // with the reason, when either does not come up.
    bool Start(const std::filesystem::path& folder, std::string& why);
    void Stop();

    // The DBUS_SESSION_BUS_ADDRESS of the bus.
    const std::string& Address() const { return sessionBus.Address(); }
    // Each notification asked for so far, as its summary and body joined by
    // a new line when there is a body.
    std::vector<std::string> Shown();

    // Called on the service's thread.
    void Record(const std::string& text);

private:
    PrivateSessionBus sessionBus;
    std::mutex lock;
    std::vector<std::string> shown;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread runner;
};
