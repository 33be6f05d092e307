// The window's close button, the notification-area icon's clicks and menu,
// and quitting.
#include "app/MainDlg.h"
#include "app/QuitConfirmation.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace {

const wchar_t* const kContinueInTray = L"Orvo Telm will continue running in system tray.";

// Each menu item gets its own heap copy of this data, which the connection's destroy notifier
// frees when the item goes.
struct TrayMenuItem {
    WindowHandle window;
    uint32_t command;
};

void OnMenuItem(GtkMenuItem*, gpointer data)
{
    auto* item = static_cast<TrayMenuItem*>(data);
    // The handler posts rather than acts, so the command runs through OnCommand like any other
    // WM_COMMAND.
    PostToWindow(item->window, WM_COMMAND, item->command, 0);
}

void AppendItem(GtkWidget* menu, const char* label, WindowHandle window, uint32_t command)
{
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_signal_connect_data(item, "activate", G_CALLBACK(OnMenuItem), new TrayMenuItem{window, command},
                          [](gpointer data, GClosure*) { delete static_cast<TrayMenuItem*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

void ShowNormal(GtkWidget* window)
{
    gtk_widget_show(window);
    // Showing and then deiconifying brings back both a window hidden to the tray and a minimized
    // one.
    gtk_window_deiconify(GTK_WINDOW(window));
}

}  // namespace

intptr_t CMainDlg::OnClose(WindowMessage&, bool& handled)
{
    handled = true;
    // With no window, or with a quit already under way, the close returns here without hiding the
    // window or posting anything.
    if (!GetWindow() || quitting.load()) return 0;
    // Without anything that shows the icon, hiding would lose the window:
    // closing then quits as it does with the tray off.
    if (!engine.GetEnableSystemTray() || !TrayIcon::HostPresent()) {
        // This posts WM_CLOSE instead of hiding the window to the tray.
        PostToWindow(GetWindow(), WM_CLOSE, 0, 0);
        return 0;
    }
    // The message goes through the same balloon path the worker threads use, and only when tray
    // data exists.
    if (trayData) balloons.ShowBalloon(kContinueInTray);
    gtk_widget_hide(GetGtkWindow());
    return 0;
}

intptr_t CMainDlg::OnTrayNotify(WindowMessage& message, bool& handled)
{
    handled = true;
    if (!GetWindow()) return 0;
    RecordMainWindow();
    // Only a double click and a right-button press do anything; other notification values are
    // ignored.
    if (message.lParam == kTrayDoubleClick) {
        BringWindowUp(std::string());
    } else if (message.lParam == kTrayRightButtonDown) {
        ShowTrayMenu();
    }
    return 0;
}

void CMainDlg::ShowTrayMenu()
{
    if (!GetWindow()) return;
    RecordMainWindow();
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return;
    // The first item follows the window's visibility at the moment the menu opens, so it never
    // offers to show a window that is already shown.
    const bool visible = gtk_widget_get_visible(GetGtkWindow());
    AppendItem(menu, visible ? "Hide Orvo Telm" : "Show Orvo Telm", GetWindow(), visible ? ID_TRAY_HIDE : ID_TRAY_SHOW);
    AppendItem(menu, "Exit Orvo Telm", GetWindow(), ID_TRAY_EXIT);
    gtk_widget_show_all(menu);
    // The menu lives until it closes; its choice arrives as WM_COMMAND.
    g_object_ref_sink(menu);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                         // The menu is destroyed from an idle callback rather than inside
                         // deactivate, so the chosen item's activate can still run on a live item.
                         g_idle_add(
                             [](gpointer data) -> gboolean {
                                 gtk_widget_destroy(GTK_WIDGET(data));
                                 g_object_unref(data);
                                 return G_SOURCE_REMOVE;
                             },
                             widget);
                     }),
                     nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

intptr_t CMainDlg::OnCommand(WindowMessage& message, bool& handled)
{
    handled = true;
    if (!GetWindow()) return 0;
    RecordMainWindow();
    // Only the low 16 bits of wParam are taken as the command id.
    switch (static_cast<uint32_t>(message.wParam & 0xFFFF)) {
    case ID_TRAY_SHOW:
        ShowNormal(GetGtkWindow());
        break;
    case ID_TRAY_HIDE:
        gtk_widget_hide(GetGtkWindow());
        break;
    case ID_TRAY_EXIT: {
        int answer = ConfirmQuit();
        // Ask returns kRemembered whenever any answer is stored, so this branch also quits in that
        // case.
        if (answer == QuitConfirmation::kYes || answer == QuitConfirmation::kRemembered) {
            // quitting is set before WM_CLOSE is posted, so OnClose returns early and does not
            // hide the window to the tray.
            quitting.store(1);
            PostToWindow(GetWindow(), WM_CLOSE, 0, 0);
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

void CMainDlg::BringWindowUp(const std::string& activationToken)
{
    GtkWidget* window = GetGtkWindow();
    if (!window) return;
    // The token of the desktop that started the later start lets the
    // compositor give the window the focus (Wayland's activation, X11's
    // startup notification).
    if (!activationToken.empty()) {
        GdkDisplay* display = gtk_widget_get_display(window);
#ifdef GDK_WINDOWING_WAYLAND
        // The startup id is set before gtk_window_present below, which is the call that asks for
        // the window to come forward.
        if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, activationToken.c_str());
#endif
#ifdef GDK_WINDOWING_X11
        if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, activationToken.c_str());
#endif
    }
    ShowNormal(window);
    gtk_window_present(GTK_WINDOW(window));
    // The launcher's startup notification ends with the window up.
    if (!activationToken.empty()) gdk_notify_startup_complete_with_id(activationToken.c_str());
}

int CMainDlg::ConfirmQuit()
{
    // This blocks in the question's own nested loop until the user answers or Dismiss ends it.
    return QuitConfirmation::Ask(GTK_WINDOW(GetGtkWindow()));
}
