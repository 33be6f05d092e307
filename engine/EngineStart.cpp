// Settings ("settings.json") and the start of the engine on the session.
#include "engine/TorrentEngine.h"

#include "engine/EngineJson.h"
#include "engine/EngineSettingsPack.h"
#include "engine/EngineStore.h"
#include "runtime/FailureLog.h"
#include "runtime/Files.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace lt = libtorrent;

namespace {

constexpr int kSettingsIncomplete = 4;
// Bounds of the saved engine state's decoding.
constexpr int kStateDepthLimit = 1000;
constexpr int kStateTokenLimit = 1000000;

std::wstring SettingsPath()
{
    return GetProgramFolder() + L"/settings.json";
}

// KB/s as stored -> bytes per second; a limit too large for the library is
// no limit worth keeping apart from "as fast as possible".
int RateLimitOf(int kilobytes)
{
    if (kilobytes <= 0) return 0;
    if (kilobytes > INT_MAX / 1000) return INT_MAX;
    return kilobytes * 1000;
}

boost::system::error_code CannotWrite()
{
    return boost::system::error_code(kErrorCannotWrite, lt::libtorrent_category());
}

// The settings saved at the last exit; anything unreadable gives none.
lt::settings_pack RestoredSettings(const std::string& storeFolder)
{
    std::vector<char> data;
    std::error_code readError;
    if (LoadFile(SessionStatePath(storeFolder), data, readError) != 0) return {};
    lt::error_code error;
    int errorPosition = 0;
    lt::bdecode_node state = lt::bdecode(data, error, &errorPosition, kStateDepthLimit, kStateTokenLimit);
    if (error || state.type() != lt::bdecode_node::dict_t) return {};
    try {
        return lt::read_session_params(state, lt::session_handle::save_settings).settings;
    } catch (const std::exception&) {
        return {};
    }
}

// A process killed while writing leaves temporary files behind, and a URL
// add killed while fetching its "<GUID>.download"; nothing else reads them.
void SweepLeftovers(const std::string& programFolder, const std::string& store)
{
    RemoveAtomicWriteLeftovers(programFolder);
    RemoveAtomicWriteLeftovers(store);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store, error)) {
        const std::string name = entry.path().filename().string();
        if (IsFetchTemporaryName(name) && entry.is_regular_file(error)) std::filesystem::remove(entry.path(), error);
    }
}

// Why the session opened no listen socket, as the library reported it; no
// error when it reported no failure.
boost::system::error_code ListenFailure(lt::session& session)
{
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    for (lt::alert* alert : alerts) {
        if (auto* failed = lt::alert_cast<lt::listen_failed_alert>(alert)) return failed->error;
    }
    return {};
}

}  // namespace

int TorrentEngine::LoadSettings(int& uploadSpeed, int& downloadSpeed)
{
    std::wstring text;
    if (ReadTextFile(SettingsPath(), text) != FileOk) return kSettingsIncomplete;
    Json::Value root;
    if (!ParseEngineJson(StringToUtf8(text), root) || !root.isObject()) return kSettingsIncomplete;

    const Json::Value& folder = root["downloadFolder"];
    if (!folder.isString()) return kSettingsIncomplete;
    {
        std::lock_guard<std::mutex> guard(recordsLock);
        downloadFolder = Utf8ToString(folder.asString());
    }
    const Json::Value& upload = root["uploadSpeed"];
    if (!IsJsonInteger(upload)) return kSettingsIncomplete;
    uploadSpeed = upload.asInt();
    const Json::Value& download = root["downloadSpeed"];
    if (!IsJsonInteger(download)) return kSettingsIncomplete;
    downloadSpeed = download.asInt();
    const Json::Value& lastCheck = root["lastCheckForUpdate"];
    if (!lastCheck.isString()) return kSettingsIncomplete;
    lastCheckForUpdate = Utf8ToString(lastCheck.asString());
    const Json::Value& interval = root["updateInterval"];
    if (interval.isString()) updateInterval = Utf8ToString(interval.asString());
    const Json::Value& tray = root["enableSystemTray"];
    if (!IsJsonInteger(tray)) return kSettingsIncomplete;
    enableSystemTray = tray.asInt() != 0 ? 1 : 0;
    const Json::Value& vpn = root["enableVPNTraffic"];
    if (!IsJsonInteger(vpn)) return kSettingsIncomplete;
    {
        std::lock_guard<std::mutex> guard(settingsLock);
        enableVPNTraffic = vpn.asInt() != 0 ? 1 : 0;
    }
    return 0;
}

void TorrentEngine::WriteFreshSettings(int uploadSpeed, int downloadSpeed)
{
    Json::Value root(Json::objectValue);
    root["downloadFolder"] = StringToUtf8(GetDownloadFolder());
    root["downloadSpeed"] = downloadSpeed;
    root["enableSystemTray"] = enableSystemTray != 0 ? 1 : 0;
    root["enableVPNTraffic"] = GetVPNRequired() ? 1 : 0;
    root["lastCheckForUpdate"] = StringToUtf8(lastCheckForUpdate);
    root["uploadSpeed"] = uploadSpeed;
    // A failed write is tried again at the next start.
    ReportWrite("settings", ToNativePath(SettingsPath()),
                WriteTextFile(SettingsPath(), Utf8ToString(WriteEngineJson(root)), TextEncodingUtf8) == FileOk);
}

boost::system::error_code TorrentEngine::StartSession(lt::session* value)
{
    session = value;
    if (!session) return CannotWrite();

    storeFolder = GetProgramFolder() + L"/.resume/";
    if (CreateDirectoryPath(storeFolder) != FileOk) return CannotCreate("the engine store", storeFolder);
    const std::string store = StringToUtf8(storeFolder);
    // A folder that takes no file (a read-only mount) would keep nothing the
    // user adds or sets: the start says so instead of running on.
    if (!CanCreateFilesIn(StringToUtf8(GetProgramFolder())))
        return CannotUse("the program folder", GetProgramFolder());
    if (!CanCreateFilesIn(store)) return CannotUse("the engine store", storeFolder);
    SweepLeftovers(StringToUtf8(GetProgramFolder()), store);

    // The state saved at the last exit comes first; the engine's own values go over it.
    lt::settings_pack pack = RestoredSettings(store);

    int uploadSpeed = 0;
    int downloadSpeed = 0;
    if (LoadSettings(uploadSpeed, downloadSpeed) == 0) {
        pack.set_int(lt::settings_pack::upload_rate_limit, RateLimitOf(uploadSpeed));
        pack.set_int(lt::settings_pack::download_rate_limit, RateLimitOf(downloadSpeed));
    } else {
        {
            std::lock_guard<std::mutex> guard(recordsLock);
            downloadFolder = GetDefaultDownloadFolderPath();
        }
        // The limits the session holds with the saved state restored.
        const lt::settings_pack current = session->get_settings();
        auto limitOf = [&](int name) {
            return pack.has_val(name) ? pack.get_int(name) : current.get_int(name);
        };
        WriteFreshSettings(limitOf(lt::settings_pack::upload_rate_limit) / 1000,
                           limitOf(lt::settings_pack::download_rate_limit) / 1000);
        // This run goes without limits.
        pack.set_int(lt::settings_pack::upload_rate_limit, 0);
        pack.set_int(lt::settings_pack::download_rate_limit, 0);
    }

    if (CreateDirectoryPath(GetDownloadFolder()) != FileOk) return CannotCreate("the download folder", GetDownloadFolder());

    // Traffic only through a VPN: the engine keeps to the VPN's link from
    // the start. With none up nothing may reach the network before the watch
    // finds one, not even the torrents the page adds again at its start: the
    // session starts paused, without listen sockets or DHT.
    const bool required = GetVPNRequired();
    const std::wstring vpnLink = required ? FindVpnConnection() : std::wstring();
    const bool hold = required && vpnLink.empty();
    {
        std::lock_guard<std::mutex> guard(trafficLock);
        trafficLink = vpnLink;
    }
    AddEngineSettings(pack, network, StringToAnsi(vpnLink));
    if (hold) {
        HoldTrafficSettings(pack);
        {
            std::lock_guard<std::mutex> guard(trafficLock);
            session->pause();
            trafficHeld = true;
        }
        // Held, and the question is due once the page can take it.
        SetVPNState(VPNArmed);
    }
    session->apply_settings(std::move(pack));
    // No listen socket is opened while held: there is nothing to check yet.
    if (hold) return {};
    // The listen sockets open on the library's own thread; a busy machine may
    // not have them yet when the settings call returns, so give it a moment
    // before taking their absence as a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!session->is_listening() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (session->is_listening()) return {};
    boost::system::error_code failure = ListenFailure(*session);
    // A VPN's link that has no address yet offers nothing to listen on, which
    // is no failure: the library listens on the addresses it gets.
    if (!failure && !vpnLink.empty()) return {};
    if (!failure) failure = boost::system::error_code(lt::errors::invalid_listen_socket, lt::libtorrent_category());
    startFailure = "cannot listen for peers: " + failure.message();
    return failure;
}

boost::system::error_code TorrentEngine::CannotUse(const char* what, const std::wstring& folder)
{
    const int cause = errno;
    startFailure = std::string("cannot write to ") + what + " \"" + StringToUtf8(folder) + "\": " + std::strerror(cause);
    return CannotWrite();
}

boost::system::error_code TorrentEngine::CannotCreate(const char* what, const std::wstring& folder)
{
    const int cause = errno;
    startFailure = std::string("cannot create ") + what + " \"" + StringToUtf8(folder) + "\": " + std::strerror(cause);
    return CannotWrite();
}
