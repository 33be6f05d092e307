#include "app/MainDlg.h"

#include "app/QuitConfirmation.h"
#include "app/SingleInstance.h"
#include "engine/StoreRecovery.h"
#include "engine/ThreadGetTorrents.h"
#include "engine/ThreadResumeTorrents.h"
#include "engine/ThreadVPNConn.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "services/ServiceConfig.h"

#include <gtk/gtk.h>
#include <libtorrent/error_code.hpp>

#include <cstdio>
#include <new>
#include <unistd.h>

namespace {

struct MainDlgSignals {
    static void OnActiveChanged(GObject* window, GParamSpec*, gpointer data)
    {
        static_cast<TrayBalloons*>(data)->SetForeground(gtk_window_is_active(GTK_WINDOW(window)));
    }
};

}  // namespace

CMainDlg::CMainDlg(std::string resourcePrefix, std::wstring pipeName)
    : HtmlControl(std::move(resourcePrefix), std::move(pipeName))
{
    // The page's methods, in the order that gives their dispatch identifiers.
    RegisterMethod(L"Search", &CMainDlg::Search);
    RegisterMethod(L"AddTorrent", &CMainDlg::AddTorrent);
    RegisterMethod(L"StopTorrent", &CMainDlg::StopTorrent);
    RegisterMethod(L"ResumeTorrent", &CMainDlg::ResumeTorrent);
    RegisterMethod(L"RemoveTorrent", &CMainDlg::RemoveTorrent);
    RegisterMethod(L"OpenContainingFolder", &CMainDlg::OpenContainingFolder);
    RegisterMethod(L"OpenFileDefault", &CMainDlg::OpenFileDefault);
    RegisterMethod(L"GetTorrentsList", &CMainDlg::GetTorrentsList);
    RegisterMethod(L"SetTorrentsList", &CMainDlg::SetTorrentsList);
    RegisterMethod(L"GetLocalNotifications", &CMainDlg::GetLocalNotifications);
    RegisterMethod(L"SetLocalNotifications", &CMainDlg::SetLocalNotifications);
    RegisterMethod(L"GetLocalSettings", &CMainDlg::GetLocalSettings);
    RegisterMethod(L"SetLocalSettings", &CMainDlg::SetLocalSettings);
    RegisterMethod(L"GetPlayItems", &CMainDlg::GetPlayItems);
    RegisterMethod(L"SetDefaultApp", &CMainDlg::SetDefaultApp);
    RegisterMethod(L"IsDefaultApp", &CMainDlg::IsDefaultApp);
    RegisterMethod(L"SetStartupApp", &CMainDlg::SetStartupApp);
    RegisterMethod(L"IsStartupApp", &CMainDlg::IsStartupApp);
    RegisterMethod(L"SetDownloadFolder", &CMainDlg::SetDownloadFolder);
    RegisterMethod(L"GetDefaultDownloadFolder", &CMainDlg::GetDefaultDownloadFolder);
    RegisterMethod(L"DownloadAndInstall", &CMainDlg::DownloadAndInstall);
    RegisterMethod(L"GetCurrentVersion", &CMainDlg::GetCurrentVersion);
    RegisterMethod(L"PauseSession", &CMainDlg::PauseSession);
    RegisterMethod(L"ShowMainWindow", &CMainDlg::ShowMainWindow);
    // After the others, whose identifiers stay as they were.
    RegisterMethod(L"ResizeWindow", &CMainDlg::ResizeWindow);

    mediaTypes = MakeMediaTypeMap();
    SetOutsideReads(PageServiceReads());
}

CMainDlg::~CMainDlg()
{
    StopThreads();
    // The window goes before the parts of this object its signals reach.
    Destroy();
    if (trayData) {
        balloons.SetIcon(nullptr);
        delete static_cast<TrayIcon*>(trayData);
        trayData = nullptr;
    }
}

void CMainDlg::StopThreads()
{
    threads.StopAll();
    if (threads.AbandonedCount() > 0) {
        // A worker still runs and may use the engine, the session or this
        // object: end here, before any of them is destroyed. What the save at
        // exit wrote is complete (every store file is replaced atomically).
        pageFileSyncs.Flush();
        GetLogger().Close();
        std::fflush(nullptr);
        ::_exit(0);
    }
}

boost::system::error_code CMainDlg::Init(libtorrent::session* session)
{
    engine.UseLogger(&GetLogger());
    boost::system::error_code error = engine.StartSession(session);
    if (error) return error;
    // Before the page reads its list: what reached the store is listed.
    const std::wstring list = GetProgramFolder() + L"/torrents.json";
    if (RelistStoredTorrents(list, StringToUtf8(engine.StoreFolder())) < 0)
        GetLogger().Write(L"the download list could not be checked against the store", ::LogError, L"MainDlg", __LINE__);

    VpnWatchHost vpnHost;
    vpnHost.mainWindow = [] { return g_mainWindow.load(); };
    Thread* vpn = new ThreadVPNConn(&engine, std::move(vpnHost));
    Observe(vpn, L"GetVPNConnection");
    threads.AddThread(vpn);

    StatusLoopHost statusHost;
    statusHost.mainWindow = [this] { return ownWindow.load(); };
    statusHost.mediaTypes = mediaTypes;
    statusHost.balloons = &balloons;
    Thread* status = new ThreadGetTorrents(&CMainDlg::PostTorrentsJson, &engine, std::move(statusHost));
    Observe(status, L"GetTorrents");
    threads.AddThread(status);

    if (engine.GetEnableSystemTray() && !CreateTrayIcon())
        return boost::system::error_code(libtorrent::errors::no_memory, libtorrent::libtorrent_category());
    return boost::system::error_code();
}

void CMainDlg::Shutdown()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        while (!pendingAdds.empty()) DeleteAddRequest(pendingAdds.back());
    }

    Thread* save = new ThreadResumeTorrents(&engine);
    Observe(save, L"ResumeTorrents");
    threads.AddThread(save);

    if (trayData) {
        auto* icon = static_cast<TrayIcon*>(trayData);
        icon->Remove();
        balloons.SetIcon(nullptr);
        delete icon;
        trayData = nullptr;
    }
}

void CMainDlg::DeleteAddRequest(const std::shared_ptr<AddRequest>& request)
{
    // The list lets go of its share; an add thread still working on the
    // request keeps it alive until it is done.
    std::shared_ptr<AddRequest> keep = request;
    std::erase(pendingAdds, keep);
}

void CMainDlg::OnThreadFinished(std::wstring, std::wstring)
{
}

bool CMainDlg::CreateTrayIcon()
{
    if (!trayData) {
        auto* icon = new (std::nothrow) TrayIcon();
        if (!icon) return false;
        trayData = icon;
        balloons.SetIcon(icon);
        if (GtkWidget* window = GetGtkWindow()) icon->SetWindowVisible(gtk_widget_get_visible(window));
    }
    // Once the page has shown the window, the icon goes up at once.
    if (GetWindow() && g_mainWindow.load()) {
        trayData->SetWindow(GetWindow());
        trayData->Add();
    }
    return true;
}

void CMainDlg::RemoveTrayIcon()
{
    if (trayData) static_cast<TrayIcon*>(trayData)->Remove();
}

intptr_t CMainDlg::OnCreate()
{
    intptr_t result = HtmlControl::OnCreate();
    ownWindow.store(GetWindow());
    GtkWidget* window = GetGtkWindow();
    g_signal_connect(window, "notify::is-active", G_CALLBACK(MainDlgSignals::OnActiveChanged), &balloons);
    // The icon menu offers to hide the window while it shows, and back.
    auto visibility = +[](GtkWidget* widget, gpointer data) {
        auto* self = static_cast<CMainDlg*>(data);
        if (self->trayData) static_cast<TrayIcon*>(self->trayData)->SetWindowVisible(gtk_widget_get_visible(widget));
    };
    g_signal_connect_after(window, "show", G_CALLBACK(visibility), this);
    g_signal_connect_after(window, "hide", G_CALLBACK(visibility), this);
    AcceptActivationRequests(window);
    return result;
}

void CMainDlg::RecordMainWindow()
{
    WindowHandle expected = 0;
    g_mainWindow.compare_exchange_strong(expected, GetWindow());
}
