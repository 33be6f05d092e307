// The page methods for the user's settings, the VPN prompt and the download
// folder choice.
#include "app/MainDlg.h"

#include "app/FolderPicker.h"
#include "app/PageMethodArguments.h"
#include "engine/EngineJson.h"
#include "engine/ThreadSetDownloadFolder.h"
#include "runtime/FailureLog.h"
#include "runtime/Files.h"
#include "runtime/Paths.h"

#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

namespace lt = libtorrent;

namespace {

// The largest speed in KB/s whose rate in bytes per second fits the
// engine's signed 32-bit limits.
constexpr int32_t kMaxSpeedKBps = 2147483;

// A speed the page sent, in KB/s; the current one when the member is absent,
// not an integer, or negative. Larger speeds are held at the largest the
// engine can take.
int32_t SpeedFrom(const Json::Value& member, int32_t current)
{
    if (!IsJsonInteger(member)) return current;
    const int32_t value = member.asInt();
    if (value < 0) return current;
    return value > kMaxSpeedKBps ? kMaxSpeedKBps : value;
}

std::wstring TextFrom(const Json::Value& member, const std::wstring& current)
{
    return member.isString() ? Utf8ToString(member.asString()) : current;
}

bool SwitchFrom(const Json::Value& member, bool current)
{
    return member.isBool() ? member.asBool() : current;
}

std::wstring SettingsFile()
{
    return GetProgramFolder() + L"/settings.json";
}

}  // namespace

void CMainDlg::GetLocalSettings(const ScriptArguments&, ScriptResult* result)
{
    std::wstring text;
    if (ReadTextFile(SettingsFile(), text) != FileOk) text.clear();
    SetString(result, text);
}

void CMainDlg::SetLocalSettings(const ScriptArguments& arguments, ScriptResult* result)
{
    Json::Value page;
    if (!OneJsonObject(arguments, page)) return;

    lt::session* session = engine.Session();
    lt::settings_pack current;
    if (session) current = session->get_settings();
    const int32_t downloadSpeed =
        SpeedFrom(page["downloadSpeed"], current.get_int(lt::settings_pack::download_rate_limit) / 1000);
    const int32_t uploadSpeed =
        SpeedFrom(page["uploadSpeed"], current.get_int(lt::settings_pack::upload_rate_limit) / 1000);
    const std::wstring downloadFolder = TextFrom(page["downloadFolder"], engine.GetDownloadFolder());
    const std::wstring lastCheckForUpdate = TextFrom(page["lastCheckForUpdate"], engine.GetLastCheckForUpdate());
    const std::wstring updateInterval = TextFrom(page["updateInterval"], engine.GetUpdateInterval());
    const bool enableSystemTray = SwitchFrom(page["enableSystemTray"], engine.GetEnableSystemTray());
    const bool enableVPNTraffic = SwitchFrom(page["enableVPNTraffic"], engine.GetVPNRequired());

    // Written first, applied only once written: a change the file refused
    // changes nothing, so the engine and the form (which shows the stored
    // values again) agree, and VPN-only is never switched off unsaved.
    Json::Value file(Json::objectValue);
    file["downloadSpeed"] = downloadSpeed;
    file["uploadSpeed"] = uploadSpeed;
    file["downloadFolder"] = StringToUtf8(downloadFolder);
    file["lastCheckForUpdate"] = StringToUtf8(lastCheckForUpdate);
    file["enableSystemTray"] = enableSystemTray ? 1 : 0;
    file["enableVPNTraffic"] = enableVPNTraffic ? 1 : 0;
    if (!updateInterval.empty()) file["updateInterval"] = StringToUtf8(updateInterval);
    const std::wstring text = Utf8ToString(WriteEngineJson(file));
    if (!ReportWrite("settings", ToNativePath(SettingsFile()),
                     WriteTextFile(SettingsFile(), text, TextEncodingUtf8) == FileOk)) {
        SetString(result, L"");
        return;
    }

    if (session) {
        lt::settings_pack rates;
        rates.set_int(lt::settings_pack::download_rate_limit, downloadSpeed * 1000);
        rates.set_int(lt::settings_pack::upload_rate_limit, uploadSpeed * 1000);
        session->apply_settings(std::move(rates));
    }

    engine.SetDownloadFolder(downloadFolder);
    engine.SetLastCheckForUpdate(lastCheckForUpdate);
    engine.SetUpdateInterval(updateInterval);
    // Turning VPN-only on arms the watch, so it warns at once without a VPN.
    engine.SetVPNRequired(enableVPNTraffic);

    if (enableSystemTray != engine.GetEnableSystemTray()) {
        engine.SetEnableSystemTray(enableSystemTray);
        if (enableSystemTray) {
            CreateTrayIcon();
        } else {
            RemoveTrayIcon();
        }
    }

    SetString(result, L"saved");
}

void CMainDlg::PauseSession(const ScriptArguments& arguments, ScriptResult* result)
{
    std::wstring text;
    if (!OneText(arguments, text)) return;
    // The VPN question is answered: a page that loads again does not ask it.
    vpnQuestionOpen = false;
    if (text == L"true") {
        // The user declined traffic without a VPN: everything stays stopped
        // until the watch finds one.
        engine.HoldTraffic(0, ~static_cast<VPNState>(0));
    } else {
        // Allowed anyway, for this run: the engine runs until a VPN comes
        // and goes again.
        engine.ReleaseTraffic(VPNRunning, ~static_cast<VPNState>(VPNRunning));
    }
    SetBool(result, true);
}

void CMainDlg::SetDownloadFolder(const ScriptArguments&, ScriptResult* result)
{
    if (GetWindow() == 0) {
        SetBool(result, false);
        return;
    }
    RecordMainWindow();
    // The chooser opens where the downloads go now, as a child of this window.
    GtkWidget* window = GetGtkWindow();
    Thread* thread = new ThreadSetDownloadFolder(
        &engine, g_mainWindow.load(), [this, window](const std::wstring& title, const std::function<bool()>& abandon) {
            return ShowFolderPicker(title, abandon, engine.GetDownloadFolder(), window);
        });
    Observe(thread, L"SetDownloadFolder");
    threads.AddThread(thread);
    SetBool(result, true);
}

void CMainDlg::GetDefaultDownloadFolder(const ScriptArguments&, ScriptResult* result)
{
    SetString(result, GetDefaultDownloadFolderPath());
}
