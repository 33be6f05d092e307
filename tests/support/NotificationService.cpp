/*
 * Provides an org.freedesktop.Notifications service on a private session bus for tests. Start
 * launches the bus, then a thread with its own GLib main context that connects, registers the
 * object with OnCall as handler and claims the well-known name, reporting the outcome through a
 * promise that Start waits on. OnCall turns each Notify into text for Record, and Record and Shown
 * share one mutex because they run on different threads. Stop quits that thread's loop from inside
 * its own context, joins the thread, frees the loop and context and only then stops the bus.
 */
#include "tests/support/NotificationService.h"

#include <gio/gio.h>

#include <chrono>
#include <csignal>
#include <future>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

// Introspection data for the object. Notify's fourth and fifth in-arguments, both strings, are the
// ones OnCall reads as summary and body.
const char* const kInterface =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// Runs on the service thread, because the connection was made while that thread's context was the
// thread-default. Methods with no branch of their own, such as CloseNotification, get an empty
// reply.
void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data)
{
    auto* service = static_cast<NotificationService*>(data);
    // A single counter for every service in the process, never reset by Stop, so ids go 1, 2, 3
    // and carry on from one service to the next.
    static guint32 next = 0;
    if (g_strcmp0(method, "Notify") == 0) {
        const gchar* summary = "";
        const gchar* body = "";
        // "&s" borrows the string held inside `parameters`, so it is copied into a std::string
        // before the reply. For example, summary "Done" with body "3 files" records "Done\n3
        // files"; with an empty body it records just "Done".
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        service->Record(std::string(summary) + (*body ? std::string("\n") + body : std::string()));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
        // The "^as" format needs a null-terminated array of strings.
        const gchar* capabilities[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "orvo", "1", "1.2"));
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

}  // namespace

NotificationService::~NotificationService()
{
    Stop();
}

void NotificationService::Record(const std::string& text)
{
    std::lock_guard<std::mutex> guard(lock);
    shown.push_back(text);
}

std::vector<std::string> NotificationService::Shown()
{
    std::lock_guard<std::mutex> guard(lock);
    return shown;
}

bool NotificationService::Start(const std::filesystem::path& folder, std::string& why)
{
    if (!sessionBus.Start(folder / "session-bus", why)) return false;

    // `started` is captured by reference. This holds because Start blocks on result.get() until
    // the thread calls set_value, and the thread never touches the promise after that.
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    // The context and loop are made here, not on the thread, so that Stop can reach them whatever
    // the thread got to.
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    runner = std::thread([this, &started] {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            sessionBus.Address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Each step runs only when the one before it succeeded, so `error` holds the first failure
        // and nothing overwrites it.
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
        guint object = 0;
        if (node) {
            // The vtable must outlive the registration, so it is static. Only the method-call
            // handler is set.
            static const GDBusInterfaceVTable table = {OnCall, nullptr, nullptr, {}};
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                                       &table, this, nullptr, &error);
        }
        // RequestName is sent with a 10000 ms timeout. `reply` stays 0 when any earlier step
        // failed.
        GVariant* owned = object ? g_dbus_connection_call_sync(
                                       bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                       G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error)
                                 : nullptr;
        guint32 reply = 0;
        if (owned) {
            g_variant_get(owned, "(u)", &reply);
            g_variant_unref(owned);
        }
        // 1: the primary owner of the name.
        started.set_value(reply == 1 ? std::string() : error ? error->message : "the name was not given");
        // The message was already copied into the promise's string, so the error can be freed
        // here.
        if (error) g_error_free(error);
        // The loop runs only when the name was granted. Otherwise the thread tears down at once
        // and Start returns false.
        if (reply == 1) g_main_loop_run(loop);
        // Teardown goes in reverse order of setup, and each step is guarded by the same null or
        // zero checks as its setup.
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
    });
    // Blocks until the thread reports either success or the reason it failed.
    why = result.get();
    return why.empty();
}

void NotificationService::Stop()
{
    if (loop) {
        GMainLoop* running = loop;
        // The quit is queued on the service's own context, so the loop stops from within its own
        // iteration. If the loop never ran, the thread has already ended and the join below
        // returns at once.
        g_main_context_invoke(
            context, [](gpointer data) {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            running);
    }
    // The thread is joined before the loop and context are unreferenced, so the thread no longer
    // uses them when they are freed.
    if (runner.joinable()) runner.join();
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
    loop = nullptr;
    context = nullptr;
    // The bus goes last, after the service's connection to it has been closed.
    sessionBus.Stop();
}
