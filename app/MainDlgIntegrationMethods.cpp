// The page methods for the desktop integration, the update and the window.
#include "app/MainDlg.h"

#include "app/PageMethodArguments.h"
#include "engine/FolderOpening.h"
#include "platform/ShellIntegration.h"
#include "runtime/Paths.h"
#include "services/ServiceConfig.h"
#include "services/ThreadUpdate.h"

#include <gtk/gtk.h>

namespace {

const wchar_t* const kSourceName = L"MainDlg";
// The name the program registers under, as file handler and at log-on.
const wchar_t* const kRegisteredName = L"Orvo Telm";
const wchar_t* const kAutorunArguments = L"/autorun";
// The program's icon among the page's resources.
const char* const kProgramIconResource = "/orvo/page/14/101.png";

// The truth of any JSON value: a boolean by its value, a number when not
// zero, a string, array or object when not empty.
bool Truth(const Json::Value& value)
{
    switch (value.type()) {
    case Json::booleanValue:
        return value.asBool();
    case Json::intValue:
        return value.asInt64() != 0;
    case Json::uintValue:
        return value.asUInt64() != 0;
    case Json::realValue:
        return value.asDouble() != 0.0;
    case Json::stringValue:
        return !value.asString().empty();
    case Json::arrayValue:
    case Json::objectValue:
        return value.size() != 0;
    case Json::nullValue:
        return false;
    }
    return false;
}

std::wstring FileNameOf(const std::wstring& path)
{
    const size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

void CMainDlg::SetDefaultApp(const ScriptArguments& arguments, ScriptResult*)
{
    Json::Value root;
    if (!OneJsonObject(arguments, root)) return;
    if (!root.isMember("value") || root["value"].isNull()) {
        GetLogger().Write(L"Wrong parameter", ::LogError, kSourceName, __LINE__);
        return;
    }
    const std::wstring programPath = GetProgramPath();
    if (Truth(root["value"])) {
        // The entries name the program's icon; the desktop finds it in the
        // user's icon theme.
        if (GBytes* icon = g_resources_lookup_data(kProgramIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
            gsize size = 0;
            const char* data = static_cast<const char*>(g_bytes_get_data(icon, &size));
            InstallProgramIcon(std::string(data, size));
            g_bytes_unref(icon);
        }
        const int torrent = RegisterTorrentFileType(programPath, kRegisteredName);
        const int magnet = RegisterMagnetProtocol(programPath);
        // An install path no desktop entry can start is refused.
        if (torrent != 0 || magnet != 0)
            GetLogger().Write(L"SetDefaultApp failed for " + programPath, ::LogError, kSourceName, __LINE__);
    } else {
        UnregisterTorrentFileType(kRegisteredName);
        UnregisterMagnetProtocol(FileNameOf(programPath));
    }
}

void CMainDlg::IsDefaultApp(const ScriptArguments&, ScriptResult* result)
{
    SetBool(result, IsDefaultTorrentApp(GetProgramPath(), kRegisteredName));
}

void CMainDlg::SetStartupApp(const ScriptArguments& arguments, ScriptResult*)
{
    Json::Value root;
    if (!OneJsonObject(arguments, root)) return;
    if (!root.isMember("value") || root["value"].isNull()) {
        GetLogger().Write(L"Wrong parameter", ::LogError, kSourceName, __LINE__);
        return;
    }
    if (Truth(root["value"])) {
        if (AddRunAtLogon(GetProgramPath(), kRegisteredName, kAutorunArguments) != 0)
            GetLogger().Write(L"SetStartupApp failed", ::LogError, kSourceName, __LINE__);
    } else {
        if (RemoveRunAtLogon(kRegisteredName) != 0)
            GetLogger().Write(L"RemoveStartupApp failed", ::LogError, kSourceName, __LINE__);
    }
}

void CMainDlg::IsStartupApp(const ScriptArguments&, ScriptResult* result)
{
    SetBool(result, IsRunAtLogon(GetProgramPath(), kRegisteredName));
}

void CMainDlg::DownloadAndInstall(const ScriptArguments& arguments, ScriptResult*)
{
    if (arguments.Count() != 2) return;
    const std::wstring installerUrl = arguments.String(0);
    const std::wstring parameters = arguments.String(1);
    if (installerUrl.empty() || parameters.empty()) return;
    // Whatever the update manifest says, only an https address on the update
    // hosts is fetched; the page hears of a refusal as of any failed update.
    if (!IsUpdateAddress(installerUrl)) {
        GetLogger().Write(L"Installer address refused: " + installerUrl, ::LogError, kSourceName, __LINE__);
        PostInstallFailed(GetWindow());
        return;
    }
    StartUpdate(installerUrl, parameters, GetWindow(), &threads, this);
}

void CMainDlg::GetCurrentVersion(const ScriptArguments&, ScriptResult* result)
{
    SetString(result, GetFileVersionString(GetProgramPath()));
}

void CMainDlg::ShowMainWindow(const ScriptArguments&, ScriptResult*)
{
    BringWindowUp(std::string());
}

// The page's border strips: the window manager resizes the window from the
// strip's edge for as long as the button that pressed it is held.
void CMainDlg::ResizeWindow(const ScriptArguments& arguments, ScriptResult*)
{
    // The page's hit-test codes, 10 (left) to 17 (bottom right).
    static const GdkWindowEdge kEdges[] = {GDK_WINDOW_EDGE_WEST,       GDK_WINDOW_EDGE_EAST,
                                           GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_NORTH_WEST,
                                           GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_SOUTH,
                                           GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH_EAST};
    if (arguments.Count() != 1 || !arguments.IsNumber(0)) return;
    const int32_t code = arguments.Integer(0);
    GtkWidget* window = GetGtkWindow();
    if (code < 10 || code > 17 || !window || !gtk_widget_get_visible(window)) return;
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkScreen* screen = nullptr;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, &screen, &x, &y);
    GdkModifierType buttons{};
    gdk_window_get_device_position(gdk_screen_get_root_window(screen), pointer, nullptr, nullptr, &buttons);
    // The call comes after the press; a button already released starts nothing.
    if (!(buttons & GDK_BUTTON1_MASK)) return;
    gtk_window_begin_resize_drag(GTK_WINDOW(window), kEdges[code - 10], 1, x, y, GDK_CURRENT_TIME);
}

void CMainDlg::OpenOutsideAddress(const std::string& address)
{
    // As the page itself opens web addresses (OpenFileDefault).
    OpenWithDefaultApp(Utf8ToString(address));
}
