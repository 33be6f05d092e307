// Finding the folder choosers the program has on screen, as a test answers them.
#pragma once

#include <gtk/gtk.h>

#include <vector>

// The visible file-chooser dialogs, in GTK's list order.
inline std::vector<GtkWidget*> OpenFolderChoosers()
{
    std::vector<GtkWidget*> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found.push_back(GTK_WIDGET(w->data));
    }
    g_list_free(windows);
    return found;
}
