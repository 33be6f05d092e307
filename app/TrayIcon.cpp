/*
 * Shows the program in the notification area through an application indicator whose menu posts
 * window messages to the main window, and turns balloon text into desktop notifications. Add
 * builds the indicator, its image file and its menu once; later calls only switch its status.
 * Remove makes it passive without freeing anything, and the destructor frees the indicator,
 * deletes the image and destroys the menu. Balloon text can come from any thread: it is copied
 * into the fixed info buffer under infoLock and handed to the default main context as an idle
 * source. TrayBalloons guards its icon pointer with a separate lock.
 */
#include "app/TrayIcon.h"

#include "app/MainDlg.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <cwchar>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

namespace {

const char* const kIndicatorId = "orvo-telm";
const char* const kIconName = "orvo-telm";
const char* const kIconResource = "/orvo/page/14/101.png";

// The indicator takes its image from a file: the program's icon, written
// into the user's private folder for as long as the icon exists. The
// image's path goes into `file`; the folder is returned.
std::string WriteIconImage(std::string& file)
{
    std::string why;
    const std::string folder = GetPrivateRuntimeFolder(why);
    // Without a private runtime folder, no image is written and the indicator receives an empty
    // icon path.
    if (folder.empty()) return folder;
    GBytes* bytes = g_resources_lookup_data(kIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes) {
        gsize size = 0;
        const void* data = g_bytes_get_data(bytes, &size);
        // The image is named after kIconName, so the indicator, which is given the folder as its
        // icon path, finds the icon by that name.
        file = folder + "/" + kIconName + ".png";
        g_file_set_contents(file.c_str(), static_cast<const char*>(data), static_cast<gssize>(size), nullptr);
        g_bytes_unref(bytes);
    }
    return folder;
}

// Each instance is owned by the signal connection of one menu item and freed by FreeMenuCommand
// when that connection goes, so every item carries its own message and parameters.
struct MenuCommand {
    TrayIcon* icon;
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
};

void PostMenuCommand(GtkMenuItem*, gpointer data)
{
    auto* command = static_cast<MenuCommand*>(data);
    // The click only posts a message; the main window acts on it later in its own handlers,
    // OnCommand or OnTrayNotify.
    PostToWindow(command->icon->Window(), command->message, command->wParam, command->lParam);
}

void FreeMenuCommand(gpointer data, GClosure*)
{
    delete static_cast<MenuCommand*>(data);
}

GtkWidget* MenuItem(TrayIcon* icon, const char* label, uint32_t message, uintptr_t wParam, intptr_t lParam)
{
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect_data(item, "activate", G_CALLBACK(PostMenuCommand), new MenuCommand{icon, message, wParam, lParam},
                          FreeMenuCommand, GConnectFlags(0));
    return item;
}

// The toggle item's command follows its label.
void PostToggleCommand(GtkMenuItem* item, gpointer data)
{
    auto* icon = static_cast<TrayIcon*>(data);
    const char* label = gtk_menu_item_get_label(item);
    // The label, which SetWindowVisible keeps current, decides the command: a label starting with
    // "Hide" posts ID_TRAY_HIDE, and anything else posts ID_TRAY_SHOW.
    bool hides = label && g_str_has_prefix(label, "Hide");
    PostToWindow(icon->Window(), WM_COMMAND, hides ? CMainDlg::ID_TRAY_HIDE : CMainDlg::ID_TRAY_SHOW, 0);
}

gboolean ShowNotification(gpointer data)
{
    // This takes ownership of the string that QueueNotification allocated, so the string is freed
    // on every return, including when the notification library cannot start.
    std::unique_ptr<std::string> text(static_cast<std::string*>(data));
    // The library is initialised on the first notification; if that fails, the message is dropped.
    if (!notify_is_initted() && !notify_init("Orvo Telm")) return G_SOURCE_REMOVE;
    // The balloon has no title of its own: its text is the whole message.
    NotifyNotification* notification = notify_notification_new(text->c_str(), nullptr, nullptr);
    notify_notification_set_app_name(notification, "Orvo Telm");
    notify_notification_show(notification, nullptr);
    g_object_unref(notification);
    return G_SOURCE_REMOVE;
}

void QueueNotification(std::string utf8)
{
    // Always queued: g_main_context_invoke would run it right here on a
    // worker whenever the UI thread is between iterations.
    GSource* source = g_idle_source_new();
    // Raised from the idle source's default idle priority to normal priority, so the notification
    // is not held behind lower-priority idle work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, ShowNotification, new std::string(std::move(utf8)), nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace

bool TrayIcon::HostPresent()
{
    // At most a short wait: asked on the UI thread when the window closes.
    constexpr int kAskTimeoutMs = 1000;
    // First the session bus's StatusNotifierWatcher is asked whether a host is registered. No bus,
    // no watcher, a timeout or a non-boolean answer leaves registered false and falls through to
    // the X11 check.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kAskTimeoutMs, nullptr, nullptr);
        g_object_unref(bus);
        bool registered = false;
        if (answer) {
            GVariant* value = nullptr;
            g_variant_get(answer, "(v)", &value);
            registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
            if (value) g_variant_unref(value);
            g_variant_unref(answer);
        }
        if (registered) return true;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    // An XEmbed tray owns a selection named after the screen number, for example
    // _NET_SYSTEM_TRAY_S0 on screen 0, and any owner counts as a tray. On a non-X11 display, only
    // the bus answer counts.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, selection.c_str(), False)) != None;
}

// The tip is cut to kTipLength - 1 characters, that is, 127.
TrayIcon::TrayIcon() : tip(std::wstring(kTip).substr(0, kTipLength - 1))
{
}

TrayIcon::~TrayIcon()
{
    // The destructor frees only what Add created: an icon that was never added has no indicator,
    // image file or menu.
    if (indicator) g_object_unref(indicator);
    if (!imageFile.empty()) ::unlink(imageFile.c_str());
    if (menu) {
        gtk_widget_destroy(menu);
        // Add took its own reference with g_object_ref_sink, so after the destroy, that reference
        // is dropped here.
        g_object_unref(menu);
    }
}

void TrayIcon::Add()
{
    // The indicator is built only once; an Add after Remove only makes the existing indicator
    // active again.
    if (!indicator) {
        indicator = app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                WriteIconImage(imageFile).c_str());
        app_indicator_set_title(indicator, StringToUtf8(tip).c_str());

        menu = gtk_menu_new();
        // Sinking the floating reference makes this object the menu's owner until the destructor.
        g_object_ref_sink(menu);
        // The label starts from toggleHides, so a SetWindowVisible call made before Add still
        // gives the right label.
        toggleItem = gtk_menu_item_new_with_label(toggleHides ? "Hide Orvo Telm" : "Show Orvo Telm");
        g_signal_connect(toggleItem, "activate", G_CALLBACK(PostToggleCommand), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), toggleItem);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), MenuItem(this, "Exit Orvo Telm", WM_COMMAND, CMainDlg::ID_TRAY_EXIT, 0));
        gtk_widget_show_all(menu);
        // The indicator's activation stands for a double click on the icon;
        // its item is never shown in the menu.
        GtkWidget* activate = MenuItem(this, "Show Orvo Telm", WM_TRAY_NOTIFY, 0, CMainDlg::kTrayDoubleClick);
        // This item is appended after gtk_widget_show_all, so it stays hidden in the menu yet can
        // still serve as the activation target below.
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), activate);
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        // Secondary activation of the indicator activates this hidden item, which posts
        // WM_TRAY_NOTIFY with kTrayDoubleClick, just as a double click would.
        app_indicator_set_secondary_activate_target(indicator, activate);
    }
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    added = true;
}

void TrayIcon::Remove()
{
    if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    added = false;
}

void TrayIcon::SetWindowVisible(bool visible)
{
    toggleHides = visible;
    // Before Add there is no item, so only toggleHides is kept, for Add to use.
    if (toggleItem) gtk_menu_item_set_label(GTK_MENU_ITEM(toggleItem), visible ? "Hide Orvo Telm" : "Show Orvo Telm");
}

void TrayIcon::ShowBalloon(const std::wstring& text)
{
    std::string utf8;
    {
        std::lock_guard<std::mutex> guard(infoLock);
        // The buffer is cleared and then receives at most kInfoLength - 1 characters, so info
        // always ends in a terminator; a 300-character text keeps only its first 255.
        std::fill(std::begin(info), std::end(info), L'\0');
        std::wcsncpy(info, text.c_str(), kInfoLength - 1);
        utf8 = StringToUtf8(info);
    }
    // An icon that is not in the notification area shows no balloon.
    if (!added) return;
    QueueNotification(std::move(utf8));
}

void ShowDesktopNotification(const std::wstring& text)
{
    // The text is cut to the same 255 characters as a balloon, but it is shown whether or not an
    // icon exists.
    QueueNotification(StringToUtf8(text.substr(0, TrayIcon::kInfoLength - 1)));
}

std::wstring TrayIcon::BalloonText() const
{
    std::lock_guard<std::mutex> guard(infoLock);
    return std::wstring(info);
}

void TrayBalloons::ShowBalloon(const std::wstring& text)
{
    std::lock_guard<std::mutex> guard(iconLock);
    // The call is made while iconLock is held, so SetIcon cannot change the pointer while a worker
    // is still inside the current icon's ShowBalloon.
    if (icon) icon->ShowBalloon(text);
}

void TrayBalloons::SetIcon(TrayIcon* value)
{
    std::lock_guard<std::mutex> guard(iconLock);
    icon = value;
}
