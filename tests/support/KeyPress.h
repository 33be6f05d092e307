#pragma once

#include <gtk/gtk.h>

// A key pressed and released on a window, as the keyboard would give it:
// the event carries the key's hardware code and the seat's keyboard, so
// the web view takes it as typed rather than synthesised.
inline void SendKey(GtkWidget* window, guint keyval, GdkModifierType state)
{
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = state;
        event->key.keyval = keyval;
        event->key.hardware_keycode = count > 0 ? keys[0].keycode : 0;
        event->key.group = count > 0 ? keys[0].group : 0;
        if (GdkSeat* seat = gdk_display_get_default_seat(display))
            gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}
