// What the main-window tests share: GTK on the test display, a sandbox
// program folder, an engine started on loopback and the main window on the
// tests' own page.
#pragma once

#include "../engine/EngineTestSupport.h"

#include "tests/support/MainLoopPump.h"
#include "tests/support/ProgramSandbox.h"
#include "TestMainDlg.h"

#include "engine/EngineNetwork.h"
#include "engine/EngineSession.h"
#include "runtime/Text.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <json/json.h>
#include <libtorrent/session.hpp>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>

class MainWindowFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // No accessibility bus and no session bus in the test session: the
        // icon and the balloons then stay local instead of starting a bus.
        test_support::QuietDesktopBuses();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    }

    void SetUp() override
    {
        sandbox = std::make_unique<Sandbox>();
        downloads = sandbox->Root() / "downloads";
        fs::create_directories(downloads);
        setenv("XDG_CONFIG_HOME", (sandbox->Root() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (sandbox->Root() / "data").c_str(), 1);
        g_mainWindow.store(0);
    }

    void TearDown() override
    {
        if (dialog) {
            dialog->Destroy();
            if (initialised) dialog->Shutdown();
            dialog.reset();
        }
        if (session) CloseEngineSession(std::move(session));
        g_mainWindow.store(0);
        sandbox.reset();
    }

    // Settings that keep the window quiet: downloads into the sandbox, no
    // speed limits, no VPN rule, no update check; the tray icon as asked.
    void WriteSettings(bool tray)
    {
        Json::Value settings = QuietSettings(downloads.string(), tray);
        settings["lastCheckForUpdate"] = "0";
        sandbox->WriteSettings(Json::FastWriter().write(settings));
    }

    std::wstring PipeName() const { return L"orvo-app-test-" + Utf8ToString(sandbox->Root().filename().string()); }

    // A started engine and the main window object, its window not made yet.
    void StartEngine(bool tray, const std::wstring& startupCommand = L"")
    {
        WriteSettings(tray);
        session = CreateEngineSession();
        dialog = std::make_unique<TestDlg>(PipeName());
        dialog->Engine().UseNetwork(LoopbackNetwork());
        dialog->SetStartupCommand(startupCommand);
        ASSERT_FALSE(dialog->Init(session.get()));
        initialised = true;
    }

    // The window with its page loaded; shown by the page when asked.
    void CreateWindow(bool show)
    {
        dialog->Create();
        g_signal_connect(dialog->GetWebView(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, int* n) {
                             if (e == WEBKIT_LOAD_FINISHED) ++*n;
                         }),
                         &loads);
        ASSERT_TRUE(test_support::PumpUntil([&] { return loads > 0; })) << "the page never finished loading";
        if (show) {
            ASSERT_EQ(dialog->Call(L"ShowWindow"), L"");
            ASSERT_TRUE(test_support::PumpUntil([&] { return g_mainWindow.load() == dialog->GetWindow(); }));
        }
    }

    std::unique_ptr<Sandbox> sandbox;
    fs::path downloads;
    std::unique_ptr<libtorrent::session> session;
    std::unique_ptr<TestDlg> dialog;
    bool initialised = false;
    // Finished page loads of the window.
    int loads = 0;
};
