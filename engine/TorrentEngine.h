// The one object through which the program drives the torrent library's
// session: settings, the engine store, the records of added torrents, the
// page's queued requests and the VPN state word.
#pragma once

#include "engine/EngineNetwork.h"
#include "media/PlayItem.h"
#include "platform/WindowMessaging.h"
#include "runtime/FileSync.h"

#include <boost/system/error_code.hpp>
#include <libtorrent/fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct StatusContainers;
class Logger;

// Receives one UTF-8 JSON text (a DownloadItem array or TotalSpeeds); the
// result is ignored. Called from the status and add threads.
using StatusCallback = std::function<int(const char* utf8Json)>;

// Bits of the VPN state word (guarded by the engine's settings lock).
enum VPNStateBits : uint32_t {
    VPNStoppedForVPN = 0x1,
    VPNRunning = 0x10,
    VPNArmed = 0x100,
};
using VPNState = uint32_t;
constexpr VPNState kInitialVPNState = VPNRunning | VPNArmed;

// The session's filter that keeps every torrent, for a look at all of them.
bool AcceptAllTorrents(const libtorrent::torrent_status& status);

// Error values of the engine besides the library's own.
constexpr int kErrorCannotWrite = 84;      // a folder cannot be created or a file written
constexpr int kErrorDuplicateTorrent = 19;  // the torrent is already recorded

// One request to add a torrent, as the page (or a drop, or another start of
// the program) made it.
struct AddRequest {
    std::string number;     // the request number in decimal: the page's id of the download
    std::string id;         // UTF-8: torrent file path, magnet link or http(s) URL
    std::string category;   // "Video", ..., or "outside", "startup", "ondrop"
    std::string folder;     // UTF-8; empty means the engine's download folder
    bool completedAtInit = false;
};

// The engine's record of one torrent the program added.
struct TorrentRecord {
    std::string number;
    std::string category;
    bool completedAtInit = false;
    bool addedNotified = true;  // false until a magnet link's "added" balloon was due
    std::string name;
    std::string infoHash;  // 20 raw bytes; empty for a URL add until the status loop fills it
    std::string folder;    // UTF-8 base of every file path of the torrent
};

class TorrentEngine {
public:
    TorrentEngine();
    ~TorrentEngine();
    TorrentEngine(const TorrentEngine&) = delete;
    TorrentEngine& operator=(const TorrentEngine&) = delete;

    // Where the session listens and which DHT routers it asks. The program
    // keeps the default; tests listen on loopback only and keep the DHT off.
    // Must be called before StartSession.
    void UseNetwork(const EngineNetwork& value) { network = value; }

    // Reads "settings.json" into the engine: 0 when every required key was
    // read, 4 otherwise. The speeds (KB/s) are written only when read.
    int LoadSettings(int& uploadSpeed, int& downloadSpeed);
    // Starts the engine on a session made by CreateEngineSession: no error,
    // kErrorCannotWrite, or the error of opening the listen sockets.
    boost::system::error_code StartSession(libtorrent::session* value);
    // Why StartSession failed, in words naming the real cause (the folder
    // and the system's reason); empty after a start without error.
    const std::string& StartFailure() const { return startFailure; }

    // The three roads: http(s) URL, magnet link, torrent file path.
    // `balloonName` receives the torrent's name when it was added from outside.
    boost::system::error_code AddTorrent(const AddRequest& request, const StatusCallback& callback,
                                         std::string& balloonName);
    // The file road adds the torrent before it returns and gives its first
    // item to `callback` (when set).
    boost::system::error_code AddTorrentFile(const AddRequest& request, const std::string& savePath,
                                             std::string& balloonName, const StatusCallback& callback = {});

    // Reacts to one alert, on the status thread, keeping its containers.
    void HandleAlert(libtorrent::alert* alert, StatusContainers& containers);

    std::wstring GetLastCheckForUpdate() const { return lastCheckForUpdate; }
    std::wstring GetUpdateInterval() const { return updateInterval; }
    bool GetEnableSystemTray() const { return enableSystemTray != 0; }
    bool GetVPNRequired();
    VPNState GetVPNState();
    void SetVPNState(VPNState value);
    // Sets the bits of `set` and clears those of `clear` under one hold of the
    // settings lock; returns the word as it was read.
    VPNState ChangeVPNState(VPNState set, VPNState clear);

    // --- Traffic only through a VPN ---
    // Where the engine looks for a VPN connection when it starts: the
    // system's links unless a test says otherwise. Before StartSession.
    void UseVpnConnectionSource(std::function<std::wstring()> source) { vpnConnectionSource = std::move(source); }
    // The VPN connection in use, empty when there is none.
    std::wstring FindVpnConnection() const;
    // Stops every kind of traffic: the torrents (with no "stopped" announce
    // going out as they pause), the DHT and the listen sockets. Then changes
    // the state word by `set` and `clear`; both as one step against every
    // other hold and release, so the word's Running bit and the traffic agree.
    // Returns the word as it was.
    VPNState HoldTraffic(VPNState set, VPNState clear);
    // Brings back what HoldTraffic stopped, as the engine runs it, and
    // changes the word likewise.
    VPNState ReleaseTraffic(VPNState set, VPNState clear);
    bool IsTrafficHeld();
    // Where the traffic goes: with a network link named (a VPN's), the engine
    // listens only on that link and connects only through it, so nothing
    // takes the ordinary route; with none, it listens and connects as its
    // network says. Running traffic changes its route at once; held traffic
    // takes it when it is released.
    void RouteTraffic(const std::wstring& link);

    // Where the engine notes failures nobody waits for (a store file it
    // could not write); may stay unset.
    void UseLogger(Logger* value) { logger.store(value); }
    void Log(const std::string& text);

    std::wstring GetDownloadFolder();
    libtorrent::session* Session() const { return session; }
    // The engine store; ends in a slash.
    const std::wstring& StoreFolder() const { return storeFolder; }
    int MaxConnectionsPerTorrent() const { return maxConnectionsPerTorrent; }

    // --- Store copies the store did not take (AddTorrent.cpp) ---
    // Why the torrent (40 hex digits) is not kept for the next start: its
    // copy could not be written to the store yet; empty when it is kept.
    std::string UnkeptReason(const std::string& hex);
    // Writes every copy the store did not take before; each one written now
    // goes into `written` (hex -> path) when given. The status loop calls it
    // each pass, the save at exit once more.
    void WriteUnkeptCopies(std::map<std::string, std::string>* written = nullptr);
    // A removed torrent's copy is never written later.
    void ForgetUnkeptCopy(const std::string& hex);
    bool HasUnkeptCopies();

    // Copies of records for the status loop, the page methods and tests.
    bool FindRecord(const std::string& key, TorrentRecord& record);
    std::map<std::string, TorrentRecord> RecordsSnapshot();

    // --- Page requests, resume-data bookkeeping and alert popping (TorrentRequests.cpp, AlertHandlers.cpp) ---
    // Queue the page's requests for the status loop; they never call the library.
    void StopTorrent(const char* id);
    void ResumeTorrent(const char* id);
    // The page call's arguments in script order: the id, then the optional mode text.
    void RemoveTorrent(const std::vector<std::wstring>& arguments);
    // Told at once, on the requesting thread, of each torrent whose removal
    // is asked for, before the status loop carries it out.
    void SetRemovalListener(std::function<void(const std::string& id)> listener);
    // Carries out the queued requests for one torrent that has a record and
    // metadata (status thread); true when the torrent gets no item this pass.
    bool CarryOutRequests(const TorrentRecord& record, const libtorrent::torrent_handle& handle,
                          WindowHandle window, const MediaTypeMap& mediaTypes);
    // Asks the torrent for resume data and counts the request; false (and
    // nothing counted) when the library refused the call.
    bool RequestResumeData(const libtorrent::torrent_handle& handle);
    // Requests resume data of every torrent whose state changed since its
    // last save; the others keep the resume file they have.
    void RequestChangedResumeData();
    // Resume data are saved this often while the program runs, so a crash
    // loses at most that much progress. Only tests shorten it; call before
    // StartSession.
    static constexpr std::chrono::milliseconds kResumeSaveInterval{std::chrono::minutes(5)};
    void SetResumeSaveInterval(std::chrono::milliseconds value) { resumeSaveInterval = value; }
    // Asks every torrent whose state changed since its last save for resume
    // data once the interval has passed since the last such round (status
    // thread); the answers are written as every other save's are.
    void SaveChangedResumeDataWhenDue();
    // One answer (saved or failed) to a counted request.
    void ResumeDataAnswered();
    int32_t PendingResumeSaves();
    // Pops the session's alerts and hands each to HandleAlert. Popping frees
    // the batch popped before, so every popper holds alertLock until it is
    // done with its batch. True when the batch held a state update.
    bool HandleQueuedAlerts(StatusContainers& containers);
    std::mutex& AlertLock() { return alertLock; }
    // The store's resume files written without a sync of their own.
    SyncBatch& StoreSyncs() { return storeSyncs; }

    // --- Settings the page changes, and its record removal (EngineChanges.cpp) ---
    void SetDownloadFolder(const std::wstring& folder);
    void SetLastCheckForUpdate(const std::wstring& text) { lastCheckForUpdate = text; }
    void SetUpdateInterval(const std::wstring& text) { updateInterval = text; }
    void SetEnableSystemTray(bool on) { enableSystemTray = on ? 1 : 0; }
    // Stores the VPN-only switch; turning it on from off also arms the VPN
    // state word, both under one hold of the settings lock.
    void SetVPNRequired(bool on);
    // Erases the first record, in key order, whose number is `number`; the
    // torrent itself stays in the session. False when there was none.
    bool EraseRecordByNumber(const std::string& number);

private:
    friend class ThreadGetTorrents;

    boost::system::error_code AddFromUrl(const AddRequest& request, const std::string& savePath,
                                         const StatusCallback& callback);
    // Whether the session has the torrent already, by whatever road it came
    // (a web address's record is keyed by the address, not the hash).
    bool InSession(const std::string& rawInfoHash);
    // Whether the torrent is recorded under its hash, or its add (by any
    // road) waits for the library. Called with `recordsLock` held.
    bool IsBeingAdded(const std::string& rawInfoHash) const;
    boost::system::error_code AddFromMagnet(const AddRequest& request, const std::string& savePath,
                                            const StatusCallback& callback);
    // Writes a torrent's copy into the store unless the same bytes are there
    // already. A failure is logged and false: the add goes on without it,
    // the copy is kept in memory and written as soon as the store takes it.
    bool KeepStoreCopy(const std::string& hex, const std::string& copy, const std::vector<char>& bytes);
    // Records why a folder could not be created and gives the start's error.
    boost::system::error_code CannotCreate(const char* what, const std::wstring& folder);
    // Likewise for a folder that is there but takes no file.
    boost::system::error_code CannotUse(const char* what, const std::wstring& folder);
    // Writes "settings.json" afresh from the engine's values and the given speeds.
    void WriteFreshSettings(int uploadSpeed, int downloadSpeed);

    // Alert handlers, one per alert type.
    void OnTorrentAdded(libtorrent::alert* alert, StatusContainers& containers);
    void OnStateUpdate(libtorrent::alert* alert, StatusContainers& containers);
    // The other alert cases (AlertHandlers.cpp).
    void OnMetadataReceived(libtorrent::alert* alert, StatusContainers& containers);
    void OnTrackerError(libtorrent::alert* alert, StatusContainers& containers);
    void OnTrackerReply(libtorrent::alert* alert, StatusContainers& containers);
    void OnTorrentFinished(libtorrent::alert* alert);
    void OnResumeDataSaved(libtorrent::alert* alert, StatusContainers& containers);
    void OnResumeDataFailed(libtorrent::alert* alert, StatusContainers& containers);
    void OnTorrentPaused(libtorrent::alert* alert);
    void OnFileError(libtorrent::alert* alert, StatusContainers& containers);
    // The part of CarryOutRequests done under the queue lock; `removed` tells
    // that the torrent left the session and its record must go.
    bool CarryOutQueuedRequests(const TorrentRecord& record, const libtorrent::torrent_handle& handle,
                                WindowHandle window, const MediaTypeMap& mediaTypes, bool& removed);
    // Removes a torrent the program keeps no torrent file for.
    void RemoveIfNotStored(const libtorrent::torrent_handle& handle, StatusContainers& containers);
    std::mutex alertLock;
    // Resume files written without a sync of their own since the last sync
    // of the store (see HandleQueuedAlerts).
    SyncBatch storeSyncs;
    std::chrono::milliseconds resumeSaveInterval = kResumeSaveInterval;
    std::chrono::steady_clock::time_point nextResumeSave{};

    // The source URL a torrent was added from (magnet link or http(s) URL),
    // empty for files; keyed by the 20 raw info-hash bytes.
    std::string SourceUrl(const std::string& rawInfoHash);
    void RememberSource(const std::string& rawInfoHash, const std::string& url);

    std::mutex settingsLock;
    int32_t enableSystemTray = 1;
    int32_t enableVPNTraffic = 0;
    VPNState vpnState = kInitialVPNState;
    const int32_t maxConnectionsPerTorrent = 50;
    std::wstring downloadFolder;
    std::wstring lastCheckForUpdate = L"0";
    std::wstring updateInterval;
    int32_t pendingResumeSaves = 0;
    libtorrent::session* session = nullptr;
    std::mutex queueLock;
    std::mutex resumeCountLock;
    std::set<std::string> stopRequests;
    std::set<std::string> resumeRequests;
    std::set<std::string> reportedFiles;
    std::map<std::string, int32_t> removeRequests;
    // Held while the listener runs, so clearing it waits for a call under way.
    std::mutex removalListenerLock;
    std::function<void(const std::string& id)> removalListener;
    std::wstring storeFolder;
    std::map<std::string, TorrentRecord> records;

    // Guards records, downloadFolder, sourceUrls and addedFrom on every access.
    std::mutex recordsLock;
    std::map<std::string, std::string> sourceUrls;
    // Raw info-hash -> the torrent file that the add answer files the torrent
    // under (the path it was added from, or the store copy of a fetched URL).
    std::map<std::string, std::string> addedFrom;
    // Store copies not written yet, by hex info-hash: the torrent, running
    // for this run, is not kept for the next start until its copy is written.
    struct UnkeptCopy {
        std::string path;
        std::vector<char> bytes;
        std::string reason;
    };
    // Over unkeptCopies alone; no other engine lock is taken while it is held.
    std::mutex copiesLock;
    // One writer of unkept copies at a time (the status loop, the save at
    // exit); taken before copiesLock.
    std::mutex copiesWriteLock;
    std::map<std::string, UnkeptCopy> unkeptCopies;
    EngineNetwork network;
    std::string startFailure;
    std::atomic<Logger*> logger{nullptr};

    std::function<std::wstring()> vpnConnectionSource;
    // Over trafficHeld, trafficLink and each hold or release with its change of the word;
    // taken before settingsLock, never while holding it.
    std::mutex trafficLock;
    bool trafficHeld = false;
    // The link the traffic keeps to; empty for the ordinary routes.
    std::wstring trafficLink;
};
