/*
 * Implements the engine's locked accessors and its traffic steps. Three locks are used:
 * settingsLock guards the VPN switch and state word, trafficLock guards trafficHeld and
 * trafficLink, and recordsLock guards the records, the download folder and the source URLs. Hold
 * and release call ChangeVPNState while still holding trafficLock, so trafficLock is always taken
 * before settingsLock. Every getter returns a copy made under its lock.
 */
#include "engine/TorrentEngine.h"

#include "engine/EngineSettingsPack.h"
#include "platform/VpnLinks.h"
#include "runtime/Logger.h"
#include "runtime/Text.h"

#include <libtorrent/session.hpp>

TorrentEngine::TorrentEngine() = default;

// The session belongs to the program entry, which tears it down afterwards.
TorrentEngine::~TorrentEngine() = default;

bool TorrentEngine::GetVPNRequired()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return enableVPNTraffic != 0;
}

VPNState TorrentEngine::GetVPNState()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return vpnState;
}

void TorrentEngine::SetVPNState(VPNState value)
{
    std::lock_guard<std::mutex> guard(settingsLock);
    vpnState = value;
}

VPNState TorrentEngine::ChangeVPNState(VPNState set, VPNState clear)
{
    std::lock_guard<std::mutex> guard(settingsLock);
    const VPNState read = vpnState;
    // For example, read 0x110 (Running|Armed), set 0x1, clear 0x10: (0x110|0x1)&~0x10 gives 0x101.
    // Clear wins over set for a bit named in both.
    vpnState = (read | set) & ~clear;
    return read;
}

std::wstring TorrentEngine::FindVpnConnection() const
{
    // A test's source is used when one was given; otherwise the system's links are asked.
    return vpnConnectionSource ? vpnConnectionSource() : GetVPNConnectionName();
}

VPNState TorrentEngine::HoldTraffic(VPNState set, VPNState clear)
{
    std::lock_guard<std::mutex> guard(trafficLock);
    // The hold settings are applied only on the step from running to held. A repeated hold still
    // pauses the session and changes the word.
    if (session && !trafficHeld) {
        // The settings go first: the torrents that the pause stops then send
        // no "stopped" announce to their trackers.
        libtorrent::settings_pack pack;
        HoldTrafficSettings(pack);
        session->apply_settings(std::move(pack));
    }
    if (session) session->pause();
    trafficHeld = true;
    return ChangeVPNState(set, clear);
}

VPNState TorrentEngine::ReleaseTraffic(VPNState set, VPNState clear)
{
    std::lock_guard<std::mutex> guard(trafficLock);
    // The run settings are rebuilt from the current trafficLink, so a route chosen while held
    // takes effect here.
    if (session && trafficHeld) {
        libtorrent::settings_pack pack;
        RunTrafficSettings(pack, network, StringToAnsi(trafficLink));
        session->apply_settings(std::move(pack));
    }
    if (session) session->resume();
    trafficHeld = false;
    return ChangeVPNState(set, clear);
}

void TorrentEngine::RouteTraffic(const std::wstring& link)
{
    std::lock_guard<std::mutex> guard(trafficLock);
    // An unchanged link applies nothing.
    if (link == trafficLink) return;
    trafficLink = link;
    // Without a session or while held, only the link is stored; ReleaseTraffic applies it later.
    if (!session || trafficHeld) return;
    libtorrent::settings_pack pack;
    RunTrafficSettings(pack, network, StringToAnsi(trafficLink));
    session->apply_settings(std::move(pack));
}

bool TorrentEngine::IsTrafficHeld()
{
    std::lock_guard<std::mutex> guard(trafficLock);
    return trafficHeld;
}

std::wstring TorrentEngine::GetDownloadFolder()
{
    std::lock_guard<std::mutex> guard(recordsLock);
    return downloadFolder;
}

bool TorrentEngine::FindRecord(const std::string& key, TorrentRecord& record)
{
    std::lock_guard<std::mutex> guard(recordsLock);
    auto found = records.find(key);
    if (found == records.end()) return false;
    // The record is copied out, so the caller can use it after the lock is released.
    record = found->second;
    return true;
}

std::map<std::string, TorrentRecord> TorrentEngine::RecordsSnapshot()
{
    std::lock_guard<std::mutex> guard(recordsLock);
    return records;
}

std::string TorrentEngine::SourceUrl(const std::string& rawInfoHash)
{
    std::lock_guard<std::mutex> guard(recordsLock);
    auto found = sourceUrls.find(rawInfoHash);
    return found == sourceUrls.end() ? std::string() : found->second;
}

void TorrentEngine::Log(const std::string& text)
{
    // The logger pointer is read atomically; while it is unset, the text is dropped.
    if (Logger* log = logger.load()) log->Write(Utf8ToString(text), LogError, L"TorrentEngine", __LINE__);
}
