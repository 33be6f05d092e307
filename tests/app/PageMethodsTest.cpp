// The main window's page methods on a real window (GTK under Xvfb), a real
// engine on loopback and the program's files in a sandbox program folder.
#include "MainWindowFixture.h"
#include "OpenFolderChoosers.h"

#include "app/MainDlg.h"
#include "engine/EngineNetwork.h"
#include "engine/EngineSession.h"
#include "platform/ShellIntegration.h"
#include "runtime/Files.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "tests/support/NetNamespace.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <gtk/gtk.h>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>
#include <webkit2/webkit2.h>

#include <fstream>
#include <thread>
#include <unistd.h>

namespace lt = libtorrent;

// The slow-sync stand-in (tests/engine/SlowSyncShim.c), linked in.
extern "C" void orvo_slow_sync_set(int ms);

namespace {

using Clock = std::chrono::steady_clock;

using test_support::PumpFor;
using test_support::PumpUntil;

ScriptArguments Args(std::vector<std::wstring> texts)
{
    return TextArguments(std::move(texts));
}

class PageMethods : public MainWindowFixture {
protected:
    // A started engine and the main window object; the window itself only
    // when asked, shown by the test page when asked.
    void Start(bool create = true, bool show = true, bool tray = false)
    {
        ASSERT_NO_FATAL_FAILURE(StartEngine(tray));
        if (create) {
            ASSERT_NO_FATAL_FAILURE(CreateWindow(show));
        }
    }

    std::wstring AddJson(const std::string& json) { return dialog->Invoke(L"AddTorrent", {Utf8ToString(json)}); }
};

}  // namespace

TEST_F(PageMethods, AddTorrentNumbersAcceptedRequestsAndRefusesBadOnes)
{
    Start(/*create=*/false);
    // No window yet: nothing is made, no number is used.
    EXPECT_EQ(AddJson(R"({"id":"/x/a.torrent","category":"Video","folder":""})"), L"<none>");
    EXPECT_TRUE(dialog->Adds().empty());
    EXPECT_EQ(g_mainWindow.load(), 0u);

    CreateWindow(/*show=*/false);
    EXPECT_EQ(g_mainWindow.load(), 0u);
    const fs::path missing = sandbox->Root() / "missing.torrent";
    const std::string id = "\"id\":\"" + missing.string() + "\"";
    EXPECT_EQ(AddJson("{" + id + R"(,"category":"Video","folder":""})"), L"0");
    // The first add records the window the workers post to.
    EXPECT_EQ(g_mainWindow.load(), dialog->GetWindow());

    const std::vector<std::string> refused = {
        "{" + id + R"(,"category":"Video"})",                  // folder missing
        "{" + id + R"(,"category":"","folder":""})",           // empty category
        R"({"id":5,"category":"Video","folder":""})",          // id not a string
        R"({"id":"","category":"Video","folder":""})",         // empty id
        "{" + id + R"(,"category":"Video","folder":7})",       // folder not a string
        R"({"id":"x","category":"Video","folder":"")",         // not JSON
        R"(["x","Video",""])",                                 // not an object
        "",
    };
    for (const std::string& json : refused) EXPECT_EQ(AddJson(json), L"<none>") << json;
    EXPECT_EQ(dialog->Invoke(L"AddTorrent", {L"{\"id\":\"a\",\"category\":\"b\",\"folder\":\"\"}", L"extra"}), L"<none>");
    EXPECT_EQ(dialog->Invoke(L"AddTorrent", std::vector<std::wstring>{}), L"<none>");

    EXPECT_EQ(AddJson("{" + id + R"(,"category":"Music","folder":"/srv/m\u00FCsik","completedAtInit":"true"})"), L"1");
    EXPECT_EQ(AddJson("{/* the page's */" + id + R"(,"category":"startup","folder":"","completedAtInit":true})"), L"2");

    const std::vector<AddRequest> adds = dialog->Adds();
    ASSERT_EQ(adds.size(), 3u);
    EXPECT_EQ(adds[0].number, "0");
    EXPECT_EQ(adds[1].number, "1");
    EXPECT_EQ(adds[1].category, "Music");
    EXPECT_EQ(adds[1].folder, "/srv/m\xC3\xBCsik");
    EXPECT_FALSE(adds[1].completedAtInit);
    EXPECT_EQ(adds[2].id, missing.string());
    EXPECT_TRUE(adds[2].completedAtInit);
}

TEST_F(PageMethods, RemoveTorrentDropsTheRequestAndQueuesTheRemovalItsArgumentsAskFor)
{
    Start();
    // Four complete torrents, each in its own folder, so every removal shows
    // whether the data went with it.
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
        const fs::path folder = downloads / ("t" + std::to_string(i));
        const std::string name = "file" + std::to_string(i) + ".bin";
        const std::vector<char> torrent = MakeTorrent(folder, name, {{name, 40000 + i}});
        const fs::path torrentFile = sandbox->Root() / (name + ".torrent");
        WriteBytes(torrentFile, std::string(torrent.begin(), torrent.end()));
        files.push_back(folder / name);
        Json::Value add(Json::objectValue);
        add["id"] = torrentFile.string();
        add["category"] = "Other";
        add["folder"] = folder.string();
        EXPECT_EQ(dialog->Invoke(L"AddTorrent", {Utf8ToString(Json::FastWriter().write(add))}),
                  Utf8ToString(std::to_string(i)));
    }
    auto numbers = [&] {
        std::set<std::string> found;
        for (const auto& [key, record] : dialog->Engine().RecordsSnapshot()) found.insert(record.number);
        return found;
    };
    ASSERT_TRUE(PumpUntil([&] { return numbers().size() == 4 && session->get_torrents().size() == 4; }));

    // Refused: no argument, three arguments, an empty identifier.
    dialog->Invoke(L"RemoveTorrent", std::vector<std::wstring>{});
    dialog->Invoke(L"RemoveTorrent", {L"0", L"true", L"x"});
    dialog->Invoke(L"RemoveTorrent", {L"", L"true"});
    EXPECT_EQ(dialog->Numbers(), (std::vector<std::string>{"0", "1", "2", "3"}));

    // The page's row identifier: the request and the record go, the torrent stays.
    dialog->Invoke(L"RemoveTorrent", {L"download_torrent_1"});
    EXPECT_EQ(dialog->Numbers(), (std::vector<std::string>{"0", "2", "3"}));
    EXPECT_EQ(numbers(), (std::set<std::string>{"0", "2", "3"}));

    dialog->Invoke(L"RemoveTorrent", {L"3", L"true"});
    dialog->Invoke(L"RemoveTorrent", {L"2", L"false"});
    EXPECT_EQ(dialog->Numbers(), (std::vector<std::string>{"0"}));
    ASSERT_TRUE(PumpUntil([&] { return session->get_torrents().size() == 2; }, 30s));
    ASSERT_TRUE(PumpUntil([&] { return !fs::exists(files[3]); }, 10s)) << "torrent 3's data stayed";
    EXPECT_TRUE(fs::exists(files[2]));

    // A number no longer in the list does nothing, though the engine holds
    // a torrent that request added.
    dialog->Invoke(L"RemoveTorrent", {L"1", L"true"});
    dialog->Invoke(L"RemoveTorrent", {L"3"});
    // One argument keeps the files.
    dialog->Invoke(L"RemoveTorrent", {L"0"});
    EXPECT_TRUE(dialog->Numbers().empty());
    ASSERT_TRUE(PumpUntil([&] { return session->get_torrents().size() == 1; }, 30s));
    PumpFor(3500ms);  // one more status pass: nothing else goes
    EXPECT_EQ(session->get_torrents().size(), 1u);
    EXPECT_TRUE(fs::exists(files[0]));
    EXPECT_TRUE(fs::exists(files[1]));
}

TEST_F(PageMethods, SettingsAreAppliedAndTheWholeFileRewrittenInTheReadersForm)
{
    Start(/*create=*/false);
    TorrentEngine& engine = dialog->Engine();
    const std::string folder = downloads.string();
    auto limit = [&](lt::settings_pack::int_types which) { return session->get_settings().get_int(which); };
    auto file = [&](const std::string& middle) {
        return "{\"downloadFolder\":\"" + folder + "\",\"downloadSpeed\":" + middle + "}\n";
    };

    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"uploadSpeed\": 50}"}), L"saved");
    EXPECT_EQ(limit(lt::settings_pack::upload_rate_limit), 50000);
    EXPECT_EQ(limit(lt::settings_pack::download_rate_limit), 0);
    EXPECT_EQ(sandbox->ReadSettings(),
              file("0,\"enableSystemTray\":0,\"enableVPNTraffic\":0,\"lastCheckForUpdate\":\"0\",\"uploadSpeed\":50"));

    // Values of another type, or other keys, change nothing but still rewrite the file.
    for (const wchar_t* json : {L"{\"uploadSpeed\": \"70\"}", L"{\"uploadSpeed\": 50.5}", L"{\"downloadSpeed\": null}",
                                L"{\"enableSystemTray\": 1}", L"{\"allowVPNTraffic\": \"true\"}",
                                L"{\"downloadSpeed\": -5}"}) {
        fs::remove(sandbox->SettingsFile());
        EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {json}), L"saved") << StringToUtf8(json);
        EXPECT_EQ(limit(lt::settings_pack::upload_rate_limit), 50000);
        EXPECT_EQ(limit(lt::settings_pack::download_rate_limit), 0);
        EXPECT_EQ(sandbox->ReadSettings(),
                  file("0,\"enableSystemTray\":0,\"enableVPNTraffic\":0,\"lastCheckForUpdate\":\"0\",\"uploadSpeed\":50"));
    }

    // Refused arguments leave the file alone and give no result.
    const std::string before = ReadBytes(sandbox->SettingsFile());
    for (const auto& arguments : {Args({L"{\"uploadSpeed\": 9"}), Args({L"[1]"}), Args({L""}), Args({}),
                                  Args({L"{\"uploadSpeed\": 9}", L"x"})})
        EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", arguments), L"<none>");
    EXPECT_EQ(ReadBytes(sandbox->SettingsFile()), before);
    EXPECT_EQ(limit(lt::settings_pack::upload_rate_limit), 50000);

    // A speed beyond what the engine's limits hold is held at the largest.
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"downloadSpeed\": 3000000}"}), L"saved");
    EXPECT_EQ(limit(lt::settings_pack::download_rate_limit), 2147483000);
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"downloadSpeed\": 0}"}), L"saved");

    // The VPN-only switch arms the watch only when it turns on. The watch
    // itself acts on the word at each cycle: it is stopped for this look.
    ASSERT_TRUE(dialog->Threads().StopAll(10000));
    engine.SetVPNState(0x10);
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"enableVPNTraffic\": true}"}), L"saved");
    EXPECT_TRUE(engine.GetVPNRequired());
    EXPECT_EQ(engine.GetVPNState(), 0x110u);
    engine.SetVPNState(0x10);
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"enableVPNTraffic\": true}"}), L"saved");
    EXPECT_EQ(engine.GetVPNState(), 0x10u);

    // Texts outside ASCII arrive as the page sent them, in the file and back.
    const std::wstring umlaut = L"/home/J\u00FCrgen/T\u00E9l\u00E9chargements \u2605";
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings",
                             {L"{\"downloadFolder\": \"" + umlaut +
                              L"\", \"lastCheckForUpdate\": \"1700000000\", \"updateInterval\": \"3600\"}"}),
              L"saved");
    EXPECT_EQ(engine.GetDownloadFolder(), umlaut);
    const std::string expected = "{\"downloadFolder\":\"" + StringToUtf8(umlaut) +
                                 "\",\"downloadSpeed\":0,\"enableSystemTray\":0,\"enableVPNTraffic\":1,"
                                 "\"lastCheckForUpdate\":\"1700000000\",\"updateInterval\":\"3600\",\"uploadSpeed\":50}\n";
    EXPECT_EQ(ReadBytes(sandbox->SettingsFile()), "\xEF\xBB\xBF" + expected);
    EXPECT_EQ(StringToUtf8(dialog->Invoke(L"GetLocalSettings", {L"ignored"})), expected);

    // The start-up reader takes the file back whole: the switches are numbers, not true and false.
    TorrentEngine reader;
    int upload = -1, download = -1;
    EXPECT_EQ(reader.LoadSettings(upload, download), 0);
    EXPECT_EQ(upload, 50);
    EXPECT_EQ(download, 0);
    EXPECT_EQ(reader.GetDownloadFolder(), umlaut);
    EXPECT_EQ(reader.GetUpdateInterval(), L"3600");
    EXPECT_TRUE(reader.GetVPNRequired());

    // Switching VPN-only off clears no bit; an unreadable file reads as "".
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"enableVPNTraffic\": false}"}), L"saved");
    EXPECT_FALSE(engine.GetVPNRequired());
    EXPECT_EQ(engine.GetVPNState(), 0x10u);
    fs::remove(sandbox->SettingsFile());
    EXPECT_EQ(dialog->Invoke(L"GetLocalSettings"), L"");
    EXPECT_EQ(dialog->Invoke(L"GetDefaultDownloadFolder"), GetDefaultDownloadFolderPath());
}

TEST_F(PageMethods, ASettingsChangeTheFileRefusesChangesNothing)
{
    Start(/*create=*/true, /*show=*/true, /*tray=*/false);
    TorrentEngine& engine = dialog->Engine();
    // The watch acts on the switch at each cycle; only the switch is looked at here.
    ASSERT_TRUE(dialog->Threads().StopAll(10000));
    auto limit = [&](lt::settings_pack::int_types which) { return session->get_settings().get_int(which); };
    ASSERT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"uploadSpeed\": 50, \"enableVPNTraffic\": true}"}), L"saved");
    const std::string stored = ReadBytes(sandbox->SettingsFile());
    const std::wstring folder = engine.GetDownloadFolder();

    // Something the file cannot replace stands where it belongs.
    const fs::path kept = sandbox->Root() / "settings.kept";
    fs::rename(sandbox->SettingsFile(), kept);
    fs::create_directories(sandbox->SettingsFile() / "in the way");
    for (const wchar_t* json : {L"{\"enableVPNTraffic\": false}", L"{\"uploadSpeed\": 70}", L"{\"downloadSpeed\": 9}",
                                L"{\"downloadFolder\": \"/elsewhere\"}", L"{\"enableSystemTray\": true}",
                                L"{\"lastCheckForUpdate\": \"99\", \"updateInterval\": \"5\"}"}) {
        SCOPED_TRACE(StringToUtf8(json));
        EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {json}), L"");
        EXPECT_TRUE(engine.GetVPNRequired()) << "VPN-only was switched off unsaved";
        EXPECT_EQ(limit(lt::settings_pack::upload_rate_limit), 50000);
        EXPECT_EQ(limit(lt::settings_pack::download_rate_limit), 0);
        EXPECT_EQ(engine.GetDownloadFolder(), folder);
        EXPECT_FALSE(engine.GetEnableSystemTray());
        EXPECT_FALSE(dialog->HasTrayIcon());
        EXPECT_EQ(engine.GetLastCheckForUpdate(), L"0");
        EXPECT_EQ(engine.GetUpdateInterval(), L"");
    }

    // The next change that is written carries none of the refused ones.
    fs::remove_all(sandbox->SettingsFile());
    fs::rename(kept, sandbox->SettingsFile());
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"downloadSpeed\": 0}"}), L"saved");
    EXPECT_EQ(ReadBytes(sandbox->SettingsFile()), stored);
}

namespace {

class PageMethodsInsideNamespace : public PageMethods {};

// Whether an IP packet as a TUN device hands it over is a TCP packet to
// `to`:`port`.
bool TcpTo(const std::string& packet, const std::string& to, int port)
{
    if (packet.size() < 20 || (static_cast<unsigned char>(packet[0]) >> 4) != 4) return false;
    const size_t header = (static_cast<unsigned char>(packet[0]) & 0x0F) * 4u;
    if (static_cast<unsigned char>(packet[9]) != IPPROTO_TCP || packet.size() < header + 4) return false;
    char destination[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, packet.data() + 16, destination, sizeof destination);
    const int destinationPort =
        (static_cast<unsigned char>(packet[header + 2]) << 8) | static_cast<unsigned char>(packet[header + 3]);
    return destination == to && destinationPort == port;
}

}  // namespace

TEST(PageMethodsVpn, ARefusedVpnOnlyChangeLeavesTheTrafficOnTheVpn)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("PageMethodsInsideNamespace.ARefusedVpnOnlyChangeLeavesTheTrafficOnTheVpn");
}

TEST_F(PageMethodsInsideNamespace, ARefusedVpnOnlyChangeLeavesTheTrafficOnTheVpn)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns::BringUp("lo"), "");
    ASSERT_EQ(netns::TurnOffIPv6ForNewDevices(), "");
    // The ordinary link, where the seeder is, and a VPN program's TUN device.
    netns::TunTapDevice lan("lan0", IFF_TAP);
    ASSERT_EQ(lan.Error(), "");
    ASSERT_EQ(netns::BringUpWithAddress("lan0", "198.51.100.2"), "");
    ASSERT_EQ(netns::AddDefaultRoute("198.51.100.1"), "");
    netns::TunTapDevice vpn("vpn0", IFF_TUN);
    ASSERT_EQ(vpn.Error(), "");
    ASSERT_EQ(netns::BringUpWithAddress("vpn0", "10.8.0.2"), "");
    Seeder seeder("198.51.100.2:6890");
    const fs::path seedData = sandbox->Root() / "seed";
    const std::vector<char> torrent = MakeTorrent(seedData, "kept.bin", {{"kept.bin", 300000}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    seeder.Seed(torrent, seedData);

    // Traffic only through the VPN, saved; the watch keeps the engine to its link.
    Start(/*create=*/false);
    TorrentEngine& engine = dialog->Engine();
    ASSERT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"enableVPNTraffic\": true}"}), L"saved");
    const auto routed = Clock::now() + 20s;
    while (session->get_settings().get_str(lt::settings_pack::outgoing_interfaces) != "vpn0" && Clock::now() < routed)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(session->get_settings().get_str(lt::settings_pack::outgoing_interfaces), "vpn0")
        << "the watch did not keep the engine to the VPN";

    // The user unticks the box; the file refuses the change.
    fs::remove(sandbox->SettingsFile());
    fs::create_directories(sandbox->SettingsFile() / "in the way");
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"enableVPNTraffic\": false}"}), L"");
    // Several cycles of the watch later, the engine still tries the seeder
    // through the VPN alone: the VPN program gets the tries, the seeder none.
    std::this_thread::sleep_for(3s);
    const fs::path torrentFile = sandbox->Root() / "kept.torrent";
    WriteBytes(torrentFile, std::string(torrent.begin(), torrent.end()));
    std::string name;
    ASSERT_FALSE(engine.AddTorrent({"0", torrentFile.string(), "Other", downloads.string(), false}, {}, name));
    {
        // TCP, from a socket of its own: a uTP try would leave from the
        // listen socket, wherever that is bound.
        lt::settings_pack pack;
        pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
        session->apply_settings(std::move(pack));
    }
    size_t throughVpn = 0;
    const auto until = Clock::now() + 6s;
    auto nextTry = Clock::now();
    while (Clock::now() < until) {
        if (Clock::now() >= nextTry) {
            lt::torrent_handle handle = session->find_torrent(hash);
            if (handle.is_valid() && !(handle.status().flags & lt::torrent_flags::paused))
                handle.connect_peer({boost::asio::ip::make_address("198.51.100.2"), 6890});
            nextTry = Clock::now() + 500ms;
        }
        std::string packet;
        if (vpn.ReadPacket(packet, 50ms) && TcpTo(packet, "198.51.100.2", 6890)) ++throughVpn;
    }
    EXPECT_GT(throughVpn, 0u) << "no try went through the VPN";
    const lt::torrent_status seeded = seeder.session->find_torrent(hash).status();
    EXPECT_EQ(seeded.num_peers, 0) << "the seeder outside the VPN was reached";
    EXPECT_EQ(seeded.all_time_upload, 0);
    EXPECT_TRUE(engine.GetVPNRequired());
}

TEST_F(PageMethods, PauseSessionAnswersTheVpnPrompt)
{
    Start(/*create=*/false);
    TorrentEngine& engine = dialog->Engine();
    // The answers are looked at alone: the watch, which acts on the word at
    // each cycle, is stopped.
    ASSERT_TRUE(dialog->Threads().StopAll(10000));
    // The question finds the traffic held (the watch stopped it before asking).
    struct Case {
        const wchar_t* text;
        VPNState before;
        VPNState after;
        bool held;
    } cases[] = {
        {L"True", 0x101, 0x10, false},  // not "true": go on without a VPN
        {L"true", 0x101, 0x0, true},
        {L"false", 0x101, 0x10, false},
        {L"true", 0x10, 0x0, true},  // an answer that comes late still holds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(StringToUtf8(c.text));
        engine.HoldTraffic(0, 0);
        engine.SetVPNState(c.before);
        if (c.before & VPNRunning) engine.ReleaseTraffic(0, 0);
        EXPECT_EQ(dialog->Invoke(L"PauseSession", {c.text}), L"<true>");
        EXPECT_EQ(engine.GetVPNState(), c.after);
        EXPECT_EQ(engine.IsTrafficHeld(), c.held);
        EXPECT_EQ(session->is_paused(), c.held);
        // Held: no listen socket and no DHT; released: the engine's own again.
        const auto deadline = Clock::now() + 5s;
        while (session->is_listening() == c.held && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(session->is_listening(), !c.held);
        const lt::settings_pack now = session->get_settings();
        EXPECT_FALSE(now.get_bool(lt::settings_pack::enable_dht));  // the tests' engine keeps it off
        EXPECT_EQ(now.get_str(lt::settings_pack::listen_interfaces), c.held ? "" : LoopbackNetwork().listenInterfaces);
        EXPECT_EQ(now.get_int(lt::settings_pack::stop_tracker_timeout) == 0, c.held);
    }
    engine.SetVPNState(0x101);
    EXPECT_EQ(dialog->Invoke(L"PauseSession", {L""}), L"<none>");
    EXPECT_EQ(dialog->Invoke(L"PauseSession", std::vector<std::wstring>{}), L"<none>");
    EXPECT_EQ(engine.GetVPNState(), 0x101u);
}

TEST_F(PageMethods, TrayTurnsOnAndOffFromTheSameIconData)
{
    Start(/*create=*/true, /*show=*/true, /*tray=*/false);
    EXPECT_FALSE(dialog->HasTrayIcon());
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"enableSystemTray\": true}"}), L"saved");
    ASSERT_TRUE(dialog->HasTrayIcon());
    TrayIcon* icon = dialog->Icon();
    EXPECT_TRUE(icon->IsAdded());
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"enableSystemTray\": false}"}), L"saved");
    EXPECT_EQ(dialog->Icon(), icon);
    EXPECT_FALSE(icon->IsAdded());
    EXPECT_EQ(dialog->Invoke(L"SetLocalSettings", {L"{\"enableSystemTray\": true}"}), L"saved");
    EXPECT_EQ(dialog->Icon(), icon);
    EXPECT_TRUE(icon->IsAdded());
    EXPECT_NE(sandbox->ReadSettings().find("\"enableSystemTray\":1"), std::string::npos);
}

namespace {

// The folder picker while it is up, else null.
GtkWidget* FindPicker()
{
    const std::vector<GtkWidget*> open = OpenFolderChoosers();
    return open.empty() ? nullptr : open.front();
}

}  // namespace

TEST_F(PageMethods, SetDownloadFolderAsksThePickerAndAnswersThePage)
{
    Start(/*create=*/false);
    EXPECT_EQ(dialog->Invoke(L"SetDownloadFolder"), L"<false>");
    CreateWindow(/*show=*/true);
    dialog->TakeCalls();

    const fs::path chosen = sandbox->Root() / "Films \xC3\xA0 voir";
    fs::create_directories(chosen);
    fs::create_directories(ToNativePath(dialog->Engine().GetDownloadFolder()));
    EXPECT_EQ(dialog->Invoke(L"SetDownloadFolder"), L"<true>");
    GtkWidget* picker = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (picker = FindPicker()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(picker)), "Select download folder");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(picker)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    // It opens where the downloads go now, as a child of the window.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(picker)), GTK_WINDOW(dialog->GetGtkWindow()));
    const std::wstring downloads = dialog->Engine().GetDownloadFolder();
    std::wstring start;
    EXPECT_TRUE(PumpUntil([&] {
        gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(picker));
        start = FromNativePath(current ? current : "");
        g_free(current);
        return start == downloads;
    })) << StringToUtf8(start) << " is not " << StringToUtf8(downloads);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker), chosen.c_str());
    ASSERT_TRUE(PumpUntil([&] {
        gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(picker));
        const bool there = current && chosen == current;
        g_free(current);
        return there;
    }));
    gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);

    std::vector<std::string> calls;
    ASSERT_TRUE(PumpUntil([&] {
        for (const std::string& call : dialog->TakeCalls()) calls.push_back(call);
        return !calls.empty();
    }));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "SetDownloadFolder:{\"ret\":\"success\",\"value\":\"" + chosen.string() + "\"}\n");
    EXPECT_EQ(FindPicker(), nullptr);

    // Cancel: the page hears nothing.
    EXPECT_EQ(dialog->Invoke(L"SetDownloadFolder"), L"<true>");
    ASSERT_TRUE(PumpUntil([&] { return (picker = FindPicker()) != nullptr; }));
    gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
    PumpFor(500ms);
    EXPECT_TRUE(dialog->TakeCalls().empty());
    EXPECT_EQ(FindPicker(), nullptr);

    // A picker still open when the program stops does not hold the stop up.
    EXPECT_EQ(dialog->Invoke(L"SetDownloadFolder"), L"<true>");
    ASSERT_TRUE(PumpUntil([&] { return FindPicker() != nullptr; }));
    const auto before = Clock::now();
    dialog->Threads().StopAll(10000);
    EXPECT_LT(Clock::now() - before, 3s);
    EXPECT_EQ(dialog->Threads().AbandonedCount(), 0u);
    ASSERT_TRUE(PumpUntil([&] { return FindPicker() == nullptr; }));
    EXPECT_TRUE(dialog->TakeCalls().empty());
}

TEST_F(PageMethods, PageListsAreStoredVerbatim)
{
    Start(/*create=*/false);
    const fs::path torrents = sandbox->Program() / "torrents.json";
    EXPECT_EQ(dialog->Invoke(L"GetTorrentsList"), L"");
    EXPECT_EQ(dialog->Invoke(L"SetTorrentsList", {L"[]"}), L"saved");
    EXPECT_EQ(dialog->Invoke(L"GetTorrentsList"), L"[]");
    EXPECT_EQ(ReadBytes(torrents), "\xEF\xBB\xBF[]");

    const std::wstring text = L"not JSON at all: caf\u00E9 \u2603 \U0001F600";
    EXPECT_EQ(dialog->Invoke(L"SetTorrentsList", {text}), L"saved");
    EXPECT_EQ(dialog->Invoke(L"GetTorrentsList", {L"ignored"}), text);
    EXPECT_EQ(ReadBytes(torrents), "\xEF\xBB\xBF" + StringToUtf8(text));

    EXPECT_EQ(dialog->Invoke(L"SetLocalNotifications", {L"[{\"id\":1}]"}), L"saved");
    // Refused: empty text, two texts; the file keeps its content.
    EXPECT_EQ(dialog->Invoke(L"SetLocalNotifications", {L""}), L"<none>");
    EXPECT_EQ(dialog->Invoke(L"SetLocalNotifications", {L"[]", L"[]"}), L"<none>");
    EXPECT_EQ(dialog->Invoke(L"GetLocalNotifications"), L"[{\"id\":1}]");

    // A file that cannot be written: "" and the old content... is a folder here.
    fs::remove(torrents);
    fs::create_directories(torrents / "blocked");
    EXPECT_EQ(dialog->Invoke(L"SetTorrentsList", {L"[1]"}), L"");
    EXPECT_EQ(dialog->Invoke(L"GetTorrentsList"), L"");

    EXPECT_EQ(dialog->Invoke(L"GetPlayItems", {L"a", L"b", L"c"}), L"<true>");
}

TEST_F(PageMethods, ListWritesOnASlowDiskKeepTheWindowFreeAndTheLatestListSurvivesTheEnd)
{
    Start(/*create=*/false);
    const fs::path torrents = sandbox->Program() / "torrents.json";
    // The slow-sync stand-in linked into this test: every sync takes 1.5 s.
    orvo_slow_sync_set(1500);
    for (int i = 0; i < 4; ++i) {
        const auto before = Clock::now();
        EXPECT_EQ(dialog->Invoke(L"SetTorrentsList", {L"[" + std::to_wstring(i) + L"]"}), L"saved");
        // The window's thread writes and renames; it never waits for a sync.
        EXPECT_LT(Clock::now() - before, 700ms) << "write " << i;
        EXPECT_EQ(ReadBytes(torrents), "\xEF\xBB\xBF[" + std::to_string(i) + "]");
    }
    // The program ends while syncs are pending: the latest list is synced
    // before the end, not lost or left half-replaced.
    dialog->Destroy();
    if (initialised) dialog->Shutdown();
    dialog.reset();
    orvo_slow_sync_set(0);
    EXPECT_EQ(ReadBytes(torrents), "\xEF\xBB\xBF[3]");
    for (const auto& entry : fs::directory_iterator(sandbox->Program()))
        EXPECT_FALSE(IsAtomicWriteTemporaryName(entry.path().filename().string())) << entry.path();
}

TEST_F(PageMethods, IntegrationMethodsRegisterAndLog)
{
    Start(/*create=*/false);
    const fs::path log = sandbox->Program() / "OrvoTelm.log";
    EXPECT_EQ(dialog->Invoke(L"GetCurrentVersion"), L"1.3.0.3");

    EXPECT_EQ(dialog->Invoke(L"IsDefaultApp", {L"x"}), L"<false>");
    EXPECT_EQ(dialog->Invoke(L"SetDefaultApp", {L"{\"value\": \"no\"}"}), L"<none>");
    EXPECT_EQ(dialog->Invoke(L"IsDefaultApp"), L"<true>");
    EXPECT_EQ(dialog->Invoke(L"SetDefaultApp", {L"{\"value\": 0}"}), L"<none>");
    EXPECT_EQ(dialog->Invoke(L"IsDefaultApp"), L"<false>");
    EXPECT_EQ(dialog->Invoke(L"SetDefaultApp", {L"{\"value\": true}"}), L"<none>");
    EXPECT_EQ(dialog->Invoke(L"IsDefaultApp"), L"<true>");

    EXPECT_EQ(dialog->Invoke(L"IsStartupApp"), L"<false>");
    dialog->Invoke(L"SetStartupApp", {L"{\"value\": [1]}"});
    EXPECT_EQ(dialog->Invoke(L"IsStartupApp"), L"<true>");
    dialog->Invoke(L"SetStartupApp", {L"{\"value\": false}"});
    EXPECT_EQ(dialog->Invoke(L"IsStartupApp"), L"<false>");

    // What is logged needs the log file to exist when the window is made.
    TestDlg logging(L"orvo-methods-log-" + Utf8ToString(sandbox->Root().filename().string()));
    WriteBytes(log, "");
    logging.GetLogger().Open();
    logging.Invoke(L"SetDefaultApp", {L"{}"});
    logging.Invoke(L"SetDefaultApp", {L"{\"value\": null}"});
    logging.Invoke(L"SetDefaultApp", {L"not json"});
    logging.Invoke(L"SetStartupApp", {L"{\"value\": false}"});
    logging.GetLogger().Close();
    const std::string lines = ReadBytes(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    size_t wrong = 0;
    for (size_t at = lines.find("Wrong parameter"); at != std::string::npos; at = lines.find("Wrong parameter", at + 1))
        ++wrong;
    EXPECT_EQ(wrong, 2u) << lines;
    EXPECT_NE(lines.find("[ERR]: "), std::string::npos) << lines;
    EXPECT_NE(lines.find("MainDlg"), std::string::npos) << lines;
    EXPECT_NE(lines.find("RemoveStartupApp failed\n"), std::string::npos) << lines;
    EXPECT_TRUE(dialog->Invoke(L"IsDefaultApp") == L"<true>");
}
