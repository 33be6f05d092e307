#include "engine/FolderOpening.h"

#include "runtime/Descriptors.h"
#include "runtime/Files.h"
#include "runtime/Text.h"

#include <gio/gio.h>

bool FolderToOpen(const std::wstring& path, std::wstring& folder)
{
    if (path.empty()) return false;
    FileInformation info;
    if (!QueryFileInformation(path, info)) return false;
    if (info.isDirectory) {
        folder = path;
        return true;
    }
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos) {
        folder = path;
    } else {
        // A file directly under the root keeps the root.
        folder = slash == 0 ? std::wstring(L"/") : path.substr(0, slash);
    }
    return true;
}

namespace {

// Hands a URI to the desktop's default handler; the handler is started and
// not waited for.
bool LaunchUri(const char* uri)
{
    GError* error = nullptr;
    // The program's sockets and files stay its own.
    MarkDescriptorsCloseOnExec();
    const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    if (error) g_error_free(error);
    return launched != FALSE;
}

// True for "scheme:..." as RFC 3986 spells a scheme (letters first, then
// letters, digits, '+', '-', '.'), so "C:" style or relative paths are paths.
bool HasUriScheme(const std::string& text)
{
    char* scheme = g_uri_parse_scheme(text.c_str());
    if (!scheme) return false;
    const bool longEnough = std::string(scheme).size() > 1;
    g_free(scheme);
    return longEnough;
}

}  // namespace

int OpenFolderInShell(const std::wstring& path)
{
    std::wstring folder;
    if (!FolderToOpen(path, folder)) return -1;
    const std::string native = ToNativePath(folder);
    GFile* file = g_file_new_for_path(native.c_str());
    char* uri = g_file_get_uri(file);
    LaunchUri(uri);
    g_free(uri);
    g_object_unref(file);
    return 0;
}

bool OpenWithDefaultApp(const std::wstring& target)
{
    if (target.empty()) return false;
    const std::string text = StringToUtf8(target);
    if (HasUriScheme(text)) return LaunchUri(text.c_str());
    GFile* file = g_file_new_for_commandline_arg(ToNativePath(target).c_str());
    char* uri = g_file_get_uri(file);
    const bool launched = LaunchUri(uri);
    g_free(uri);
    g_object_unref(file);
    return launched;
}
