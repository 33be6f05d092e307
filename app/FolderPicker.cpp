#include "app/FolderPicker.h"

#include "runtime/Files.h"
#include "runtime/Text.h"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Shared by the waiting worker and the UI thread; whichever is last frees it.
struct PickerRequest {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    FolderPickerAnswer answer;
    std::string title;
    std::string startFolder;
    GtkWidget* parent = nullptr;  // held while the request lives
    GtkWidget* dialog = nullptr;  // UI thread only
    ~PickerRequest()
    {
        if (parent) g_object_unref(parent);
    }
};

struct RequestHolder {
    std::shared_ptr<PickerRequest> request;
};

void Finish(const std::shared_ptr<PickerRequest>& request, FolderPickerAnswer answer)
{
    std::lock_guard<std::mutex> guard(request->lock);
    if (request->done) return;
    request->done = true;
    request->answer = std::move(answer);
    request->answered.notify_all();
}

void OnResponse(GtkDialog* dialog, gint response, gpointer data)
{
    auto* holder = static_cast<RequestHolder*>(data);
    FolderPickerAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        answer.chosen = true;
        // A location without a local path (a network share GIO mounts, a
        // virtual place) leaves the path empty: not a file-system folder.
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        if (file) {
            char* path = g_file_get_path(file);
            if (path) answer.path = FromNativePath(path);
            g_free(path);
            g_object_unref(file);
        }
    }
    holder->request->dialog = nullptr;
    Finish(holder->request, std::move(answer));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void FreeHolder(gpointer data, GClosure*)
{
    delete static_cast<RequestHolder*>(data);
}

gboolean ShowOnUiThread(gpointer data)
{
    auto* holder = static_cast<RequestHolder*>(data);
    const std::shared_ptr<PickerRequest>& request = holder->request;
    {
        std::lock_guard<std::mutex> guard(request->lock);
        if (request->done) return G_SOURCE_REMOVE;  // the worker gave up before we got here
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(request->title.c_str(), nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
    // Where the downloads go now, rather than the recent files.
    if (!request->startFolder.empty() && g_file_test(request->startFolder.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request->startFolder.c_str());
    }
    if (request->parent && gtk_widget_get_visible(request->parent)) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(request->parent));
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        // No shown window to belong to (it is in the tray): kept in view.
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    }
    request->dialog = dialog;
    g_signal_connect_data(dialog, "response", G_CALLBACK(OnResponse), new RequestHolder{request}, FreeHolder,
                          GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(dialog));
    return G_SOURCE_REMOVE;
}

gboolean CloseOnUiThread(gpointer data)
{
    auto* holder = static_cast<RequestHolder*>(data);
    if (holder->request->dialog) {
        GtkWidget* dialog = holder->request->dialog;
        holder->request->dialog = nullptr;
        gtk_widget_destroy(dialog);
    }
    return G_SOURCE_REMOVE;
}

void DeleteHolder(gpointer data)
{
    delete static_cast<RequestHolder*>(data);
}

// Always through an idle source: g_main_context_invoke would run the GTK
// code right here on the worker whenever the UI thread is between iterations.
void RunOnUiThread(GSourceFunc function, const std::shared_ptr<PickerRequest>& request)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, function, new RequestHolder{request}, DeleteHolder);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace

FolderPickerAnswer ShowFolderPicker(const std::wstring& title, const std::function<bool()>& abandon,
                                    const std::wstring& startFolder, GtkWidget* parent)
{
    auto request = std::make_shared<PickerRequest>();
    request->title = StringToUtf8(title);
    request->startFolder = ToNativePath(startFolder);
    if (parent) request->parent = GTK_WIDGET(g_object_ref(parent));
    RunOnUiThread(ShowOnUiThread, request);

    std::unique_lock<std::mutex> guard(request->lock);
    while (!request->done) {
        request->answered.wait_for(guard, std::chrono::milliseconds(100));
        if (!request->done && abandon && abandon()) {
            // Nothing chosen; the dialog (if shown) goes away on the UI thread.
            request->done = true;
            guard.unlock();
            RunOnUiThread(CloseOnUiThread, request);
            return FolderPickerAnswer{};
        }
    }
    return request->answer;
}
