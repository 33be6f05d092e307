/*
 * Asks the user whether to quit in a modal yes/no question that has a "do not ask me again" check
 * box, and keeps a ticked answer in a key file under the user's configuration folder. Ask first
 * calls IsRemembered. IsRemembered only checks that the key exists in kGroup, so any stored
 * answer, Yes or No, makes Ask return kRemembered without showing anything. g_openQuestion is set
 * only while the nested gtk_dialog_run loop runs, which lets Dismiss end the question from
 * elsewhere on the UI thread.
 */
#include "app/QuitConfirmation.h"

#include <cstdlib>
#include <gtk/gtk.h>

namespace {

const char* const kGroup = "DontShowMeThisDialogAgain";
// The question while it is open.
GtkWidget* g_openQuestion = nullptr;

void Remember(int answer)
{
    std::string path = QuitConfirmation::StorePath();
    GKeyFile* file = g_key_file_new();
    // The file is loaded first, with its comments kept, so that other groups and keys already in
    // it survive the save. A missing or unreadable file just leaves the key file empty.
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    g_key_file_set_string(file, kGroup, QuitConfirmation::kValueName, answer == QuitConfirmation::kYes ? "YES" : "NO");
    gchar* folder = g_path_get_dirname(path.c_str());
    // The folder may not exist yet on the first save, and 0700 keeps it private to the user.
    g_mkdir_with_parents(folder, 0700);
    g_free(folder);
    g_key_file_save_to_file(file, path.c_str(), nullptr);
    g_key_file_free(file);
}

}  // namespace

std::string QuitConfirmation::StorePath()
{
    // Read at each use, not cached, so the folder follows the environment.
    std::string base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts. An empty or relative value falls back to the home
    // folder, so HOME=/home/a gives /home/a/.config followed by the fixed file path.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : g_get_home_dir()) + "/.config";
    }
    return base + "/orvotelm/dialogs.ini";
}

bool QuitConfirmation::IsRemembered()
{
    GKeyFile* file = g_key_file_new();
    // When the file cannot be loaded (for example, on the first run), the check stops and gives
    // false, so the question is asked.
    bool remembered = g_key_file_load_from_file(file, StorePath().c_str(), G_KEY_FILE_NONE, nullptr) &&
                      g_key_file_has_key(file, kGroup, kValueName, nullptr);
    g_key_file_free(file);
    return remembered;
}

void QuitConfirmation::Dismiss()
{
    if (g_openQuestion) gtk_dialog_response(GTK_DIALOG(g_openQuestion), GTK_RESPONSE_NONE);
}

int QuitConfirmation::Ask(GtkWindow* owner)
{
    if (IsRemembered()) return kRemembered;

    GtkWidget* dialog = gtk_message_dialog_new(owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", kText);
    gtk_window_set_title(GTK_WINDOW(dialog), kCaption);
    GtkWidget* check = gtk_check_button_new_with_label(kCheckText);
    gtk_box_pack_end(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), check, FALSE, FALSE, 6);
    gtk_widget_show(check);
    // A hidden owner would hide the question with it.
    if (owner && !gtk_widget_get_visible(GTK_WIDGET(owner)))
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

    g_openQuestion = dialog;
    // This blocks in a nested main loop until one of three things ends it: a button, the window's
    // close, or Dismiss. Dismiss's GTK_RESPONSE_NONE arrives here as the response.
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    g_openQuestion = nullptr;
    // The check box is read before the destroy below, because the check button is destroyed with
    // the dialog.
    bool dontAskAgain = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
    gtk_widget_destroy(dialog);

    // Closing the question without an answer is a No.
    int answer = response == GTK_RESPONSE_YES ? kYes : kNo;
    // Only a real Yes or No is stored. A dismissed or closed question returns kNo and remembers
    // nothing, even with the box ticked.
    if (dontAskAgain && (response == GTK_RESPONSE_YES || response == GTK_RESPONSE_NO)) Remember(answer);
    return answer;
}
