/*
 * Changes the download folder and the VPN requirement under the locks that guard them, and erases
 * a record by its request number.
 */
#include "engine/TorrentEngine.h"

void TorrentEngine::SetDownloadFolder(const std::wstring& folder)
{
    // The add threads read the folder under the records lock.
    std::lock_guard<std::mutex> guard(recordsLock);
    downloadFolder = folder;
}

void TorrentEngine::SetVPNRequired(bool on)
{
    std::lock_guard<std::mutex> guard(settingsLock);
    // VPNArmed is set only when the requirement goes from off to on.
    if (on && enableVPNTraffic == 0) vpnState |= VPNArmed;
    enableVPNTraffic = on ? 1 : 0;
}

bool TorrentEngine::EraseRecordByNumber(const std::string& number)
{
    std::lock_guard<std::mutex> guard(recordsLock);
    // The first record with that number is erased.
    for (auto entry = records.begin(); entry != records.end(); ++entry) {
        if (entry->second.number == number) {
            records.erase(entry);
            return true;
        }
    }
    return false;
}
