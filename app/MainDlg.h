// The program's main window: the page host with the application's page
// methods, the routing of worker results to the page, the notification-area
// icon, and the engine and worker threads that live as long as the window.
#pragma once

#include "app/MainWindowHandle.h"
#include "app/TrayIcon.h"
#include "engine/TorrentEngine.h"
#include "host/HtmlControl.h"
#include "media/PlayItem.h"
#include "runtime/FileSync.h"
#include "runtime/Thread.h"

#include <boost/system/error_code.hpp>
#include <libtorrent/fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CMainDlg : public HtmlControl, public IThreadObserver {
public:
    // Menu commands of the notification-area icon (low word of WM_COMMAND's wParam).
    static constexpr uint32_t ID_TRAY_SHOW = 0x8001;
    static constexpr uint32_t ID_TRAY_HIDE = 0x8002;
    static constexpr uint32_t ID_TRAY_EXIT = 0x8003;

    // Mouse messages the icon reports in WM_TRAY_NOTIFY's lParam.
    static constexpr intptr_t kTrayDoubleClick = 0x203;  // WM_LBUTTONDBLCLK
    static constexpr intptr_t kTrayRightButtonDown = 0x204;  // WM_RBUTTONDOWN

    // Tests give the window a resource prefix and a pipe of their own.
    explicit CMainDlg(std::string resourcePrefix = kDefaultResourcePrefix,
                      std::wstring pipeName = InstancePipe::kPipeName);
    ~CMainDlg() override;

    // Starts the engine on the entry's session, then the VPN watch and the
    // status loop, then makes the icon data when the tray setting is on.
    boost::system::error_code Init(libtorrent::session* session);
    // After the message loop: drops the pending adds, starts the save at exit
    // and removes the icon.
    void Shutdown();
    // Stops every worker (waiting up to the manager's bound). When some had
    // to be abandoned, the process ends here without touching what they use.
    void StopThreads();

    void DeleteAddRequest(const std::shared_ptr<AddRequest>& request);

    // The status callback of the status and add threads (any thread).
    static int PostTorrentsJson(const char* utf8Json);

    void OnThreadFinished(std::wstring name, std::wstring detail) override;

    TorrentEngine& Engine() { return engine; }
    ThreadManager& Threads() { return threads; }
    const MediaTypeMap& MediaTypes() const { return mediaTypes; }
    // Where the engine's balloons go; valid for the whole life of the window.
    IBalloonSink* Balloons() { return &balloons; }
    bool IsQuitting() const { return quitting.load() != 0; }
    // Ends the program as a confirmed quit does: no hiding to the tray, no
    // balloon; the save at exit follows. UI thread.
    void RequestQuit();
    // Shows the window normally and brings it to the front, as a bare later
    // start asks. UI thread.
    void BringWindowUp(const std::string& activationToken);

    // The icon data: made when none exists (at start with the tray setting
    // on, or when the page turns the tray on); when the window is already
    // shown the icon is put into the notification area at once.
    bool CreateTrayIcon();
    // Takes the icon out of the notification area and keeps its data.
    void RemoveTrayIcon();
    bool HasTrayIcon() const { return trayData != nullptr; }

    // The page methods of the application, in registration order.
    void Search(const ScriptArguments& arguments, ScriptResult* result);
    void AddTorrent(const ScriptArguments& arguments, ScriptResult* result);
    void StopTorrent(const ScriptArguments& arguments, ScriptResult* result);
    void ResumeTorrent(const ScriptArguments& arguments, ScriptResult* result);
    void RemoveTorrent(const ScriptArguments& arguments, ScriptResult* result);
    void OpenContainingFolder(const ScriptArguments& arguments, ScriptResult* result);
    void OpenFileDefault(const ScriptArguments& arguments, ScriptResult* result);
    void GetTorrentsList(const ScriptArguments& arguments, ScriptResult* result);
    void SetTorrentsList(const ScriptArguments& arguments, ScriptResult* result);
    void GetLocalNotifications(const ScriptArguments& arguments, ScriptResult* result);
    void SetLocalNotifications(const ScriptArguments& arguments, ScriptResult* result);
    void GetLocalSettings(const ScriptArguments& arguments, ScriptResult* result);
    void SetLocalSettings(const ScriptArguments& arguments, ScriptResult* result);
    void GetPlayItems(const ScriptArguments& arguments, ScriptResult* result);
    void SetDefaultApp(const ScriptArguments& arguments, ScriptResult* result);
    void IsDefaultApp(const ScriptArguments& arguments, ScriptResult* result);
    void SetStartupApp(const ScriptArguments& arguments, ScriptResult* result);
    void IsStartupApp(const ScriptArguments& arguments, ScriptResult* result);
    void SetDownloadFolder(const ScriptArguments& arguments, ScriptResult* result);
    void GetDefaultDownloadFolder(const ScriptArguments& arguments, ScriptResult* result);
    void DownloadAndInstall(const ScriptArguments& arguments, ScriptResult* result);
    void GetCurrentVersion(const ScriptArguments& arguments, ScriptResult* result);
    void PauseSession(const ScriptArguments& arguments, ScriptResult* result);
    void ShowMainWindow(const ScriptArguments& arguments, ScriptResult* result);
    void ResizeWindow(const ScriptArguments& arguments, ScriptResult* result);

protected:
    intptr_t OnCallPage(WindowMessage& message, bool& handled) override;
    intptr_t OnOpenArguments(WindowMessage& message, bool& handled) override;
    intptr_t OnClose(WindowMessage& message, bool& handled) override;
    intptr_t OnTrayNotify(WindowMessage& message, bool& handled) override;
    intptr_t OnCommand(WindowMessage& message, bool& handled) override;
    intptr_t OnDropFiles(WindowMessage& message, bool& handled) override;
    intptr_t OnCreate() override;
    void OpenOutsideAddress(const std::string& address) override;
    // A page that loads again (its process died) gets the play items and an
    // unanswered VPN question back.
    void OnPageLoaded() override;

    // Opens the icon menu at the mouse pointer.
    void ShowTrayMenu();
    // The quit question; IDYES (6), IDNO (7), or -1 once the user asked not
    // to be asked again.
    virtual int ConfirmQuit();
    // Calls the "AddTorrent" page method as the page would, with
    // {"id", "category", "folder"}; false when no such method is registered.
    bool CallAddTorrent(const std::wstring& id, const char* category);
    // Sets g_mainWindow to this window while it is still 0.
    void RecordMainWindow();
    // The VPN question: a balloon, the window shown, and the page asked
    // (queued while the page cannot take it).
    void AskAboutVpn();
    // Keeps the play item (or forgets the file's) for a page that loads again.
    void RememberPlayItem(bool added, const std::wstring& text);

    // The status texts (items, totals) the page last took.
    ShownText shownStatus[2];

    // Members in the order the window's life needs them.
    TorrentEngine engine;
    ThreadManager threads;
    // Every accepted add request of the run, in order of arrival; shared with
    // the add thread that works on it.
    std::vector<std::shared_ptr<AddRequest>> pendingAdds;
    MediaTypeMap mediaTypes;
    int32_t requestCounter = -1;
    // Over pendingAdds and requestCounter.
    std::mutex lock;
    std::atomic<int32_t> quitting{0};
    // Balloons from any thread reach the icon data only through this, under
    // its lock, so none is written into deleted data.
    TrayBalloons balloons;
    // Every play item the page was given, by file, in the order given (UI
    // thread): a page that loads again starts with an empty play tab.
    std::vector<std::pair<std::wstring, std::wstring>> playItems;
    // The VPN question was asked and not answered yet (UI thread).
    bool vpnQuestionOpen = false;
    // It waits in the page calls queued for the next load.
    bool vpnQuestionQueued = false;
    // The instance-pipe ticket of the hand-off whose add the page method is
    // about to start (UI thread); the add answers it when done.
    intptr_t handOffTicket = 0;
    // This window's handle for the status loop's play items (any thread).
    std::atomic<WindowHandle> ownWindow{0};
    // Syncs the page's stored lists off the window's thread; destroyed after
    // the window, it makes the latest lists durable before the program ends.
    BackgroundSync pageFileSyncs;
};
