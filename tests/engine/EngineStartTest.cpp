#include "EngineTestSupport.h"

#include "engine/EngineSession.h"
#include "engine/EngineSettingsPack.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"

#include <gtest/gtest.h>
#include <libtorrent/settings_pack.hpp>

#include <climits>
#include <thread>

namespace lt = libtorrent;

namespace {

// The folder a fresh settings file names, as UTF-8 so it can be spliced into JSON text and
// compared with the file's bytes.
std::string DefaultFolder()
{
    return StringToUtf8(GetDefaultDownloadFolderPath());
}

// Builds the exact text the engine writes for a fresh settings file: keys in alphabetical order,
// compact, one trailing newline, and no updateInterval key. Callers prepend the UTF-8 byte order
// mark the written file starts with. The folder is inserted unescaped, so it must hold no quote or
// backslash.
std::string FreshSettings(const std::string& folder, int downloadSpeed, int tray, int vpn, const std::string& lastCheck,
                          int uploadSpeed)
{
    return "{\"downloadFolder\":\"" + folder + "\",\"downloadSpeed\":" + std::to_string(downloadSpeed) +
           ",\"enableSystemTray\":" + std::to_string(tray) + ",\"enableVPNTraffic\":" + std::to_string(vpn) +
           ",\"lastCheckForUpdate\":\"" + lastCheck + "\",\"uploadSpeed\":" + std::to_string(uploadSpeed) + "}\n";
}

// Reads one integer setting back from the live session, as the engine left it after Start.
int SessionInt(lt::session& session, int name)
{
    return session.get_settings().get_int(name);
}

// A bencoded engine state of exactly `size` bytes holding a download limit.
std::string SessionStateOfSize(size_t size, int downloadLimit)
{
    // "pad" is a dictionary key whose value is the padding string; bencoded dictionary keys must
    // be sorted, and "pad" sorts before "settings".
    const std::string head = "d3:pad";
    // The three closing e's end the integer, the settings dictionary and the outer dictionary;
    // with a limit of 9000 this part is 41 bytes.
    const std::string settings = "8:settingsd19:download_rate_limiti" + std::to_string(downloadLimit) + "eee";
    // head + "<n>:" + n bytes + settings == size
    for (size_t digits = 1; digits < 10; ++digits) {
        // The length prefix's own digit count changes the padding, so each count is tried until
        // the padding has exactly that many digits. For 8000000 bytes and a 9000 limit: 6 + 41 + 1
        // colon leave 7999952 for prefix and padding; seven digits leave 7999945, which has seven
        // digits, so it is taken.
        if (size < head.size() + settings.size() + digits + 1) break;
        const size_t padding = size - head.size() - settings.size() - digits - 1;
        if (std::to_string(padding).size() == digits) {
            return head + std::to_string(padding) + ":" + std::string(padding, 'x') + settings;
        }
    }
    // Empty when no digit count fits, for instance when size is smaller than the fixed parts.
    return {};
}

}  // namespace

TEST(EngineObject, FreshObjectDefaults)
{
    // Nothing is loaded or started here, so the getters report the built-in defaults.
    TorrentEngine engine;
    // The VPN state is compared as a raw number, so any change to the built-in starting state
    // shows here.
    EXPECT_EQ(engine.GetVPNState(), 0x110u);
    EXPECT_FALSE(engine.GetVPNRequired());
    EXPECT_EQ(engine.GetLastCheckForUpdate(), L"0");
    EXPECT_EQ(engine.GetUpdateInterval(), L"");
    EXPECT_TRUE(engine.GetEnableSystemTray());
    EXPECT_EQ(engine.MaxConnectionsPerTorrent(), 50);
    EXPECT_EQ(engine.GetDownloadFolder(), L"");

    // Set on another thread and read here after join, so the value must be visible across threads.
    std::thread other([&] { engine.SetVPNState(0); });
    other.join();
    EXPECT_EQ(engine.GetVPNState(), 0u);
    EXPECT_EQ(engine.ChangeVPNState(VPNRunning, 0), 0u);
    EXPECT_EQ(engine.ChangeVPNState(VPNStoppedForVPN, VPNRunning), 0x10u);
    EXPECT_EQ(engine.GetVPNState(), 0x1u);
}

TEST(EngineSessionHelper, AlertMaskMappedByCategoryName)
{
    struct Case {
        uint32_t program;
        uint32_t library;
    };
    // Each row pairs a program alert mask with the libtorrent mask MapAlertMask must give. The two
    // named masks are checked whole, and the single bits one at a time; a zero mask maps to zero.
    const Case cases[] = {
        {kEntryAlertMask, 0x35f},   // no debug, progress, DHT, stats; no log categories
        {kEngineAlertMask, 0x77f},  // debug (the library's connect) and DHT added
        {0x20, 0x20},
        {0x80, (1u << 21) | (1u << 22) | (1u << 24)},
        {0x1000, 0},  // the feeds category is gone
        {0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(MapAlertMask(c.program), c.library) << std::hex << c.program;
}

TEST(EngineSessionHelper, SessionAsTheEntryMakesIt)
{
    // The session as the entry point creates it, before Start applies anything; the failed-start
    // test below checks that a session is left exactly at this baseline.
    std::unique_ptr<lt::session> session = CreateEngineSession();
    const lt::settings_pack settings = session->get_settings();
    EXPECT_EQ(settings.get_str(lt::settings_pack::peer_fingerprint), "-LT1000-");
    EXPECT_EQ(settings.get_str(lt::settings_pack::user_agent), "libtorrent/1.0.2.0");
    EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_lsd));
    EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_upnp));
    EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_natpmp));
    EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_dht));
    EXPECT_EQ(settings.get_str(lt::settings_pack::listen_interfaces), "");
    EXPECT_EQ(static_cast<uint32_t>(settings.get_int(lt::settings_pack::alert_mask)), 0x35fu);
    EXPECT_FALSE(session->is_listening());
    CloseEngineSession(std::move(session));
}

TEST(EngineSessionHelper, ProgramSettingsListenOn6881WithThreeRouters)
{
    const EngineNetwork program = ProgramNetwork();
    EXPECT_EQ(program.listenInterfaces, "0.0.0.0:6881,[::]:6881");
    ASSERT_EQ(program.dhtRouters.size(), 3u);
    for (const auto& router : program.dhtRouters) EXPECT_EQ(router.second, 6881);

    // Built only, never applied: nothing here touches the network.
    lt::settings_pack pack;
    // AddEngineSettings joins the routers as host:port with commas into dht_bootstrap_nodes, in
    // the order ProgramNetwork lists them.
    AddEngineSettings(pack, program);
    EXPECT_EQ(pack.get_str(lt::settings_pack::listen_interfaces), "0.0.0.0:6881,[::]:6881");
    EXPECT_TRUE(pack.get_bool(lt::settings_pack::enable_dht));
    EXPECT_EQ(pack.get_str(lt::settings_pack::dht_bootstrap_nodes),
              "router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881");
    // This user agent differs from the entry session's, so a session still showing the entry's
    // agent has had no settings applied; the failed-start test relies on that.
    EXPECT_EQ(pack.get_str(lt::settings_pack::user_agent), "libtorrent_telm/1.0.2.0");
    // In libtorrent settings, -1 for active downloads means no limit.
    EXPECT_EQ(pack.get_int(lt::settings_pack::active_downloads), -1);
    EXPECT_EQ(pack.get_int(lt::settings_pack::active_seeds), 3);
    EXPECT_EQ(pack.get_int(lt::settings_pack::choking_algorithm), lt::settings_pack::rate_based_choker);
    EXPECT_FALSE(pack.get_bool(lt::settings_pack::use_dht_as_fallback));
    EXPECT_FALSE(pack.get_bool(lt::settings_pack::enable_lsd));
    EXPECT_FALSE(pack.get_bool(lt::settings_pack::enable_upnp));
    EXPECT_FALSE(pack.get_bool(lt::settings_pack::enable_natpmp));
    EXPECT_EQ(static_cast<uint32_t>(pack.get_int(lt::settings_pack::alert_mask)), 0x77fu);
}

TEST(EngineStart, FirstStartWritesTheSixKeysAndStarts)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    // ASSERT_FALSE because the returned error_code converts to true only on failure.
    ASSERT_FALSE(loopback.Start());

    EXPECT_EQ(ReadBytes(sandbox.SettingsFile()), "\xEF\xBB\xBF" + FreshSettings(DefaultFolder(), 0, 1, 0, "0", 0));
    EXPECT_TRUE(fs::is_directory(sandbox.Store()));
    // The store folder is reported with a trailing slash, and the default download folder is
    // created on disk although nothing is downloaded yet.
    EXPECT_EQ(StringToUtf8(loopback.engine.StoreFolder()), Utf8(sandbox.Store()) + "/");
    EXPECT_TRUE(fs::is_directory(DefaultFolder()));
    EXPECT_EQ(loopback.engine.GetDownloadFolder(), GetDefaultDownloadFolderPath());

    lt::session& session = *loopback.session;
    EXPECT_TRUE(session.is_listening());
    // The listen text asks for port 0, so the system picks a free port; a positive Port shows the
    // bind happened.
    EXPECT_GT(loopback.Port(), 0);
    const lt::settings_pack settings = session.get_settings();
    EXPECT_EQ(settings.get_str(lt::settings_pack::listen_interfaces), "127.0.0.1:0");
    EXPECT_EQ(settings.get_str(lt::settings_pack::user_agent), "libtorrent_telm/1.0.2.0");
    EXPECT_EQ(settings.get_int(lt::settings_pack::active_downloads), -1);
    EXPECT_EQ(settings.get_int(lt::settings_pack::active_seeds), 3);
    EXPECT_EQ(settings.get_int(lt::settings_pack::choking_algorithm), lt::settings_pack::rate_based_choker);
    // The loopback start still gets the program's alert mask and fixed engine settings; only the
    // network part, listen address and DHT, is its own.
    EXPECT_EQ(static_cast<uint32_t>(settings.get_int(lt::settings_pack::alert_mask)), 0x77fu);
    EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_dht));
    EXPECT_FALSE(settings.get_bool(lt::settings_pack::enable_lsd));
    // Zero speeds in the fresh file leave the session with no rate limit.
    EXPECT_EQ(SessionInt(session, lt::settings_pack::upload_rate_limit), 0);
    EXPECT_EQ(SessionInt(session, lt::settings_pack::download_rate_limit), 0);
}

// One row of the settings-file table: what the file holds, what LoadSettings returns for it, and
// what Start then leaves in the file, the session and the engine's getters.
struct SettingsCase {
    const char* name;
    std::string file;        // settings.json as found (UTF-8, no mark)
    int load;                // LoadSettings' result
    bool rewritten;          // a fresh file replaces it
    std::string fresh;       // the fresh file when rewritten
    int uploadLimit;         // bytes per second in the session afterwards
    // Bytes per second as well; the file's speeds are multiplied by 1000, so downloadSpeed 7 gives
    // 7000.
    int downloadLimit;
    std::wstring updateInterval;
    bool tray;
    bool vpn;
};

TEST(EngineStart, SettingsFileCases)
{
    Sandbox names;  // only for the folder names below
    // The chosen folder does not exist yet; the rows that keep it also check that Start creates
    // it.
    const std::string folder = Utf8(names.Root() / "chosen");
    // A complete valid file: speeds 50 and 7 become 50000 and 7000 bytes per second, tray 0 and
    // VPN 1 become false and true, and the interval text "3600" is kept.
    const std::string valid = "{\"downloadFolder\":\"" + folder +
                              "\",\"downloadSpeed\":7,\"enableSystemTray\":0,\"enableVPNTraffic\":1,"
                              "\"lastCheckForUpdate\":\"1700000000\",\"updateInterval\":\"3600\",\"uploadSpeed\":50}\n";
    // Rows with load 4 show the fallback: the file is replaced, and the download folder and both
    // speeds return to their defaults. The tray flag and last-check text already read from the
    // broken file carry into the fresh one, as in tray 0 and "1234" for the missing VPN flag. A
    // literal true for the tray is not read, so the fresh file has tray 1.
    const std::vector<SettingsCase> cases = {
        {"valid", valid, 0, false, "", 50000, 7000, L"3600", false, true},
        {"comments and blanks",
         "/* mine */ {\n \"uploadSpeed\": 1, \"downloadSpeed\": 2, // speeds\n \"downloadFolder\": \"" + folder +
             "\", \"lastCheckForUpdate\": \"5\", \"enableSystemTray\": 3, \"enableVPNTraffic\": 0 }",
         0, false, "", 1000, 2000, L"", true, false},
        {"tray as literal true",
         "{\"downloadFolder\":\"" + folder +
             "\",\"downloadSpeed\":7,\"enableSystemTray\":true,\"enableVPNTraffic\":0,\"lastCheckForUpdate\":\"9\","
             "\"uploadSpeed\":50}",
         4, true, FreshSettings(DefaultFolder(), 0, 1, 0, "9", 0), 0, 0, L"", true, false},
        {"update interval as a number",
         "{\"downloadFolder\":\"" + folder +
             "\",\"downloadSpeed\":0,\"enableSystemTray\":1,\"enableVPNTraffic\":0,\"lastCheckForUpdate\":\"9\","
             "\"updateInterval\":86400,\"uploadSpeed\":0}",
         0, false, "", 0, 0, L"", true, false},
        {"vpn flag missing",
         "{\"downloadFolder\":\"" + folder +
             "\",\"downloadSpeed\":7,\"enableSystemTray\":0,\"lastCheckForUpdate\":\"1234\",\"uploadSpeed\":50}",
         4, true, FreshSettings(DefaultFolder(), 0, 0, 0, "1234", 0), 0, 0, L"", false, false},
        {"not JSON", "downloadFolder=/tmp", 4, true, FreshSettings(DefaultFolder(), 0, 1, 0, "0", 0), 0, 0, L"", true,
         false},
        {"root is an array", "[1,2]", 4, true, FreshSettings(DefaultFolder(), 0, 1, 0, "0", 0), 0, 0, L"", true, false},
        {"speed with a fraction",
         "{\"downloadFolder\":\"" + folder +
             "\",\"downloadSpeed\":1.5,\"enableSystemTray\":1,\"enableVPNTraffic\":0,\"lastCheckForUpdate\":\"0\","
             "\"uploadSpeed\":0}",
         4, true, FreshSettings(DefaultFolder(), 0, 1, 0, "0", 0), 0, 0, L"", true, false},
        {"speed as text",
         "{\"downloadFolder\":\"" + folder +
             "\",\"downloadSpeed\":0,\"enableSystemTray\":1,\"enableVPNTraffic\":0,\"lastCheckForUpdate\":\"0\","
             "\"uploadSpeed\":\"50\"}",
         4, true, FreshSettings(DefaultFolder(), 0, 1, 0, "0", 0), 0, 0, L"", true, false},
        {"speed too large for the library",
         "{\"downloadFolder\":\"" + folder +
             "\",\"downloadSpeed\":2147483647,\"enableSystemTray\":1,\"enableVPNTraffic\":0,"
             "\"lastCheckForUpdate\":\"0\",\"uploadSpeed\":-5}",
         0, false, "", 0, INT_MAX, L"", true, false},
    };

    // Rows with load 0 show what is tolerated: comments and any key order, tray 3 taken as true, a
    // numeric updateInterval ignored, and speeds beyond the library's range clamped. 2147483647
    // times 1000 overflows int, so the session gets INT_MAX, and an upload of -5 ends as 0, no
    // limit.
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own sandbox, so a file rewritten by one row cannot reach the next.
        Sandbox sandbox;
        sandbox.WriteSettings(c.file);
        {
            // A separate engine only reads the file, and its scope ends before the loopback engine
            // starts from the same file.
            TorrentEngine reader;
            int up = -1;
            int down = -1;
            EXPECT_EQ(reader.LoadSettings(up, down), c.load);
        }
        LoopbackEngine loopback;
        ASSERT_FALSE(loopback.Start());
        // A rewritten file goes with the default download folder; a kept file must match the
        // written text exactly, and its folder must now exist.
        if (c.rewritten) {
            EXPECT_EQ(ReadBytes(sandbox.SettingsFile()), "\xEF\xBB\xBF" + c.fresh);
            EXPECT_EQ(loopback.engine.GetDownloadFolder(), GetDefaultDownloadFolderPath());
        } else {
            EXPECT_EQ(sandbox.ReadSettings(), c.file);
            EXPECT_EQ(StringToUtf8(loopback.engine.GetDownloadFolder()), folder);
            EXPECT_TRUE(fs::is_directory(folder));
        }
        EXPECT_EQ(SessionInt(*loopback.session, lt::settings_pack::upload_rate_limit), c.uploadLimit);
        EXPECT_EQ(SessionInt(*loopback.session, lt::settings_pack::download_rate_limit), c.downloadLimit);
        EXPECT_EQ(loopback.engine.GetUpdateInterval(), c.updateInterval);
        EXPECT_EQ(loopback.engine.GetEnableSystemTray(), c.tray);
        EXPECT_EQ(loopback.engine.GetVPNRequired(), c.vpn);
    }
}

TEST(EngineStart, FolderNamesOutsideAsciiAndEmptyFolderSurvive)
{
    // Both the sandbox's own name and the download folder hold characters outside ASCII, in
    // several scripts, so a lossy conversion between UTF-8 and wide text would show.
    Sandbox sandbox("programme é");
    const std::string folder = Utf8(sandbox.Root() / "Загрузки ü 下载");
    const std::string file = "{\"downloadFolder\":\"" + folder +
                             "\",\"downloadSpeed\":0,\"enableSystemTray\":1,\"enableVPNTraffic\":0,"
                             "\"lastCheckForUpdate\":\"0\",\"uploadSpeed\":0}\n";
    sandbox.WriteSettings(file);
    {
        LoopbackEngine loopback;
        ASSERT_FALSE(loopback.Start());
        EXPECT_EQ(StringToUtf8(loopback.engine.GetDownloadFolder()), folder);
        // fs::u8path reads the text as UTF-8 whatever the narrow encoding, so the folder is looked
        // up under its true name.
        EXPECT_TRUE(fs::is_directory(fs::u8path(folder)));
        EXPECT_TRUE(fs::is_directory(sandbox.Store()));
    }
    // After the engine's scope ends the file is still the one written, so neither the start nor
    // the engine's end rewrote it.
    EXPECT_EQ(sandbox.ReadSettings(), file);

    // An empty folder text is taken as it stands.
    sandbox.WriteSettings("{\"downloadFolder\":\"\",\"downloadSpeed\":0,\"enableSystemTray\":1,\"enableVPNTraffic\":0,"
                          "\"lastCheckForUpdate\":\"0\",\"uploadSpeed\":0}");
    // Only LoadSettings runs here, not Start, and an empty folder text loads without error.
    TorrentEngine engine;
    int up = 0;
    int down = 0;
    EXPECT_EQ(engine.LoadSettings(up, down), 0);
    EXPECT_EQ(engine.GetDownloadFolder(), L"");
}

TEST(EngineStart, SavedEngineStateIsRestoredWithinItsLimits)
{
    struct Case {
        const char* name;
        std::string state;
        int downloadSpeed;  // in the fresh settings.json: the restored limit / 1000
    };
    // The state file is bencoded; only a dictionary within the size limit is taken, and its
    // download limit reaches settings.json divided by 1000. So 7000 becomes 7, and 9000 in the
    // file of exactly 8000000 bytes becomes 9. One byte more, bad bytes, a cut-off integer, a list
    // at the top, and 2000 nested lists each leave speed 0.
    const std::vector<Case> cases = {
        {"valid", "d8:settingsd19:download_rate_limiti7000eee", 7},
        {"exactly 8000000 bytes", SessionStateOfSize(8000000, 9000), 9},
        {"one byte more", SessionStateOfSize(8000001, 9000), 0},
        {"garbage", "this is not bencoding \x01\x02\xff", 0},
        {"truncated", "d8:settingsd19:download_rate_limiti70", 0},
        {"a list", "li1ei2ee", 0},
        {"too deep", std::string(2000, 'l') + std::string(2000, 'e'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        WriteBytes(sandbox.Store() / ".session_state", c.state);
        LoopbackEngine loopback;
        ASSERT_FALSE(loopback.Start());
        // The restored limit reaches only the fresh settings file.
        EXPECT_EQ(ReadBytes(sandbox.SettingsFile()),
                  "\xEF\xBB\xBF" + FreshSettings(DefaultFolder(), c.downloadSpeed, 1, 0, "0", 0));
        // This run goes without limits all the same.
        EXPECT_EQ(SessionInt(*loopback.session, lt::settings_pack::download_rate_limit), 0);
        // Start reads the state but does not rewrite or delete it, even when it is refused.
        EXPECT_EQ(ReadBytes(sandbox.Store() / ".session_state"), c.state);
    }
}

TEST(EngineStart, FoldersThatCannotBeMadeGive84)
{
    {
        Sandbox sandbox;
        // A regular file occupies the store's path, so making the store folder fails with the
        // system's "Not a directory".
        WriteBytes(sandbox.Store(), "a file where the store folder belongs");
        LoopbackEngine loopback;
        const boost::system::error_code error = loopback.Start();
        // Error 84 in libtorrent's category; the category is compared by object address.
        EXPECT_EQ(error.value(), 84);
        EXPECT_EQ(&error.category(), &lt::libtorrent_category());
        // Said in words that name the folder and the system's reason.
        EXPECT_EQ(loopback.engine.StartFailure(),
                  "cannot create the engine store \"" + Utf8(sandbox.Store()) + "/\": Not a directory");
        // The store is made before settings.json is written, so a store failure leaves no settings
        // file.
        EXPECT_FALSE(fs::exists(sandbox.SettingsFile()));
    }
    {
        Sandbox sandbox;
        // A regular file named blocker stands where a parent of the chosen download folder must
        // be.
        WriteBytes(sandbox.Root() / "blocker", "x");
        sandbox.WriteSettings("{\"downloadFolder\":\"" + Utf8(sandbox.Root() / "blocker" / "downloads") +
                              "\",\"downloadSpeed\":0,\"enableSystemTray\":1,\"enableVPNTraffic\":0,"
                              "\"lastCheckForUpdate\":\"0\",\"uploadSpeed\":5}");
        LoopbackEngine loopback;
        // The settings file itself is valid, so this failure comes from the folder, and it gives
        // 84 as well.
        EXPECT_EQ(loopback.Start().value(), 84);
        EXPECT_EQ(loopback.engine.StartFailure(), "cannot create the download folder \"" +
                                                      Utf8(sandbox.Root() / "blocker" / "downloads") + "\": Not a directory");
        // Nothing was applied: the session is as the entry made it.
        EXPECT_FALSE(loopback.session->is_listening());
        EXPECT_EQ(loopback.session->get_settings().get_str(lt::settings_pack::user_agent), "libtorrent/1.0.2.0");
        EXPECT_EQ(SessionInt(*loopback.session, lt::settings_pack::upload_rate_limit), 0);
    }
}

TEST(EngineStart, ListenFailureIsTheResult)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    // Starts from the loopback network and changes only the listen text, so DHT and the rest stay
    // as in the other start tests.
    EngineNetwork network = LoopbackNetwork();
    // A documentation address no interface holds: binding fails, nothing is sent.
    network.listenInterfaces = "192.0.2.1:6881";
    loopback.engine.UseNetwork(network);
    const boost::system::error_code error = loopback.Start();
    EXPECT_TRUE(error);
    // Compared with the portable errc condition rather than a raw number, so the check holds
    // whatever code the platform uses.
    EXPECT_TRUE(error == boost::system::errc::address_not_available) << error.message();
    EXPECT_EQ(loopback.engine.StartFailure(), "cannot listen for peers: " + error.message());
}
