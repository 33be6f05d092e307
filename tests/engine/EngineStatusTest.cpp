/*
 * Tests ThreadGetTorrents, the loop that reports torrent status to a callback. It first checks the
 * loop's two text helpers, for remaining time and share ratio, and then whole passes over a
 * started LoopbackEngine. Each pass sends two texts, a JSON array with one item per reported
 * torrent and then an object of total speeds, and StatusRecorder keeps them in order. Some tests
 * run the loop as a managed thread through StartLoop and wait on the recorder. Others build the
 * loop themselves and call RunPass or RunPassesUntil, so passes and requests follow a fixed order.
 * The torrents used never receive data, which keeps percent, peers and errors steady.
 */
#include "AlertPump.h"
#include "EngineTestSupport.h"

#include "engine/ThreadGetTorrents.h"
#include "runtime/Text.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>
#include <libtorrent/session.hpp>

#include <thread>

namespace lt = libtorrent;

namespace {

// Thread finish notices are dropped; the tests learn what they need from the recorder.
class QuietObserver : public IThreadObserver {
public:
    void OnThreadFinished(std::wstring, std::wstring) override {}
};

// Pause between passes for these tests, in milliseconds.
constexpr int kTestPassMs = 100;
// The second text of a pass when nothing moves: both totals zero, compact, with a trailing
// newline.
const std::string kZeroTotals = "{\"totalDownloadSpeed\":0,\"totalUploadSpeed\":0}\n";

// The item with this id in the pass's DownloadItem text; null when the pass
// left it out.
bool ItemIn(const std::string& text, const std::string& id, Json::Value& item)
{
    // Takes the first entry whose id matches and copies it out; item is left untouched when none
    // does.
    for (const Json::Value& entry : ParseJson(text)) {
        if (entry["id"].asString() == id) {
            item = entry;
            return true;
        }
    }
    return false;
}

// A torrent file in the sandbox of one file nobody has, announcing to `tracker`.
std::string StalledTorrentFile(const Sandbox& sandbox, const std::string& tracker = std::string())
{
    // Nothing seeds this torrent and no peer is introduced, so it never receives a byte. One
    // 100000-byte file in 16384-byte pieces makes seven pieces.
    std::vector<char> torrent = MakeTorrent(sandbox.Root() / "nowhere", "stalled", {{"stalled", 100000}}, 16384, tracker);
    WriteBytes(sandbox.Root() / "stalled.torrent", std::string(torrent.begin(), torrent.end()));
    return Utf8(sandbox.Root() / "stalled.torrent");
}

void StartLoop(ThreadManager& manager, TorrentEngine& engine, StatusCallback callback, StatusLoopHost host = {})
{
    // One static observer serves every loop these tests start and outlives all their threads.
    static QuietObserver observer;
    // Created on the heap and handed to the manager, which runs it until StopAll.
    Thread* thread = new ThreadGetTorrents(std::move(callback), &engine, std::move(host), kTestPassMs);
    observer.Observe(thread, L"GetTorrents");
    // An ASSERT in this void helper only returns from the helper; the calling test carries on.
    ASSERT_TRUE(manager.AddThread(thread));
}

}  // namespace

TEST(StatusTexts, RemainingTime)
{
    struct Case {
        int64_t remaining;
        uint64_t rate;
        const char* text;
    };
    // Whole seconds are remaining divided by rate, rounded down: 7450/2 gives 3725, shown as 1h 2m
    // 5s, and 59999/1000 gives 59s. A zero rate gives no text at all. (20 << 30)/10 is 2147483648,
    // one past the 32-bit maximum, so the text is that of 2147483647 seconds.
    const Case cases[] = {
        {3725, 1, "1h 2m 5s"}, {125, 1, "2m 5s"}, {5, 1, "5s"},       {0, 1, "0s"},
        {1000, 0, ""},         {7450, 2, "1h 2m 5s"}, {3600, 1, "1h 0m 0s"}, {60, 1, "1m 0s"},
        {59999, 1000, "59s"},
        // More seconds than 32 bits hold: the largest time, never a wrapped one.
        {int64_t(20) << 30, 10, "596523h 14m 7s"}, {int64_t(1) << 62, 1, "596523h 14m 7s"},
        // More done than wanted (skipped files): nothing left.
        {-500, 10, "0s"},
    };
    for (const Case& c : cases) EXPECT_EQ(ThreadGetTorrents::EtaText(c.remaining, c.rate), c.text) << c.remaining;
}

TEST(StatusTexts, Ratio)
{
    struct Case {
        int64_t up;
        int64_t down;
        const char* text;
    };
    // Two decimals, rounded to nearest, so 2/3 gives 0.67; a download of zero or less gives 0.00
    // whatever was uploaded.
    const Case cases[] = {
        {0, 0, "0.00"}, {100, 0, "0.00"}, {100, -5, "0.00"}, {0, 100, "0.00"},
        {150, 100, "1.50"}, {1, 3, "0.33"}, {2, 3, "0.67"}, {1000000, 1, "1000000.00"},
    };
    for (const Case& c : cases) EXPECT_EQ(ThreadGetTorrents::RatioText(c.up, c.down), c.text) << c.up << "/" << c.down;
}

TEST(StatusLoop, WithoutTorrentsEveryPassSendsAnEmptyListAndZeroTotals)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    StatusRecorder recorder;
    ThreadManager manager;
    StartLoop(manager, loopback.engine, recorder.Callback());
    // Eight texts are four passes.
    ASSERT_TRUE(recorder.WaitFor([](const std::vector<std::string>& texts) { return texts.size() >= 8; }, 10s));
    manager.StopAll();
    const std::vector<std::string> texts = recorder.Texts();
    // An even count shows StopAll never ends the loop between the two texts of one pass.
    ASSERT_EQ(texts.size() % 2, 0u);
    for (size_t i = 0; i < texts.size(); i += 2) {
        EXPECT_EQ(texts[i], "[]\n");
        EXPECT_EQ(texts[i + 1], kZeroTotals);
    }
}

TEST(StatusLoop, ReturnsAtOnceWithoutCallbackOrStarted)
{
    Sandbox sandbox;
    TorrentEngine notStarted;
    // The engine was never started, so Run returns 0 before any pass.
    ThreadGetTorrents withoutSession([](const char*) { return 0; }, &notStarted, {}, kTestPassMs);
    EXPECT_EQ(withoutSession.Run(), 0u);

    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    // A started engine but no callback also returns 0 at once.
    ThreadGetTorrents withoutCallback(nullptr, &loopback.engine, {}, kTestPassMs);
    EXPECT_EQ(withoutCallback.Run(), 0u);

    int calls = 0;
    ThreadGetTorrents stopped([&](const char*) { return ++calls; }, &loopback.engine, {}, kTestPassMs);
    // A stop requested before Run means no pass runs and the callback is never called.
    stopped.RequestStop();
    EXPECT_EQ(stopped.Run(), 0u);
    EXPECT_EQ(calls, 0);
}

TEST(StatusLoop, StalledTorrentReportsTheVpnStopOnlyWhileNotRunning)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    // A torrent with no peer and no data: it runs but gets nothing.
    const std::string stalled = StalledTorrentFile(sandbox);
    // A magnet link whose metadata never comes: never reported.
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'e') + "&dn=never";

    StatusRecorder recorder;
    ThreadManager manager;
    std::string name;
    ASSERT_FALSE(loopback.engine.AddTorrent({"1", stalled, "Other", "", false},
                                            recorder.Callback(), name));
    ASSERT_FALSE(loopback.engine.AddTorrent({"2", magnet, "Other", "", false}, recorder.Callback(), name));
    StartLoop(manager, loopback.engine, recorder.Callback());

    Json::Value item;
    auto latestError = [&] {
        Json::Value latest;
        return recorder.LatestItem("1", latest) ? latest["error"].asString() : std::string("<none>");
    };
    // Up to 100 rounds of 50 ms, five seconds, for the item to show no error.
    for (int i = 0; i < 100 && latestError() != ""; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(recorder.LatestItem("1", item));
    EXPECT_EQ(item["error"].asString(), "");
    EXPECT_EQ(item["percent"].asUInt(), 0u);
    // Nothing moves, so no time is told.
    EXPECT_EQ(item["eta"].asString(), "");
    EXPECT_EQ(item["peers"].asUInt(), 0u);
    // Added with an empty folder, the torrent goes to the engine's download folder, which the
    // unfinished item reports as its containing folder.
    EXPECT_EQ(item["containingFolder"].asString(), StringToUtf8(loopback.engine.GetDownloadFolder()));

    // State 0 is not VPNRunning, so the next passes report the torrent stopped; setting VPNRunning
    // again clears the text.
    loopback.engine.SetVPNState(0);
    for (int i = 0; i < 100 && latestError() != "Stopped due to VPN setting"; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(latestError(), "Stopped due to VPN setting");
    loopback.engine.SetVPNState(VPNRunning);
    for (int i = 0; i < 100 && latestError() != ""; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(latestError(), "");
    manager.StopAll();

    // Only the magnet link's first item ever named it.
    int magnetItems = 0;
    // Counts items for id 2 over every array text sent; exactly one means only AddTorrent's own
    // report named the magnet link, and no pass did.
    for (const std::string& text : recorder.Texts()) {
        const Json::Value value = ParseJson(text);
        if (!value.isArray()) continue;
        for (const Json::Value& entry : value) magnetItems += entry["id"].asString() == "2";
    }
    EXPECT_EQ(magnetItems, 1);
}

TEST(StatusLoop, StopAndResumeShowInTheNextPassAndStay)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    StatusRecorder recorder;
    std::string name;
    ASSERT_FALSE(loopback.engine.AddTorrent({"1", StalledTorrentFile(sandbox), "Other", "", false},
                                            recorder.Callback(), name));
    // Built directly rather than through a manager, so this thread decides when each pass runs and
    // no pass overlaps a request.
    ThreadGetTorrents loop(recorder.Callback(), &loopback.engine, {}, kTestPassMs);
    Json::Value item;
    // Passes run until the torrent first appears; a fresh add is not paused.
    ASSERT_TRUE(RunPassesUntil(loop, [&] { return recorder.LatestItem("1", item); }));
    ASSERT_FALSE(item["paused"].asBool());

    struct Step {
        // The engine method that makes the request, and the paused value expected after it.
        void (TorrentEngine::*request)(const char*);
        bool paused;
    };
    const Step stop{&TorrentEngine::StopTorrent, true};
    const Step resume{&TorrentEngine::ResumeTorrent, false};
    // A stale state shows only when the library's answers come in a certain
    // order: a few rounds give it every chance.
    for (const Step& step : {stop, resume, stop, resume, stop, resume}) {
        (loopback.engine.*step.request)("1");
        // The pass that carries the request out leaves the torrent out.
        loop.RunPass();
        // Every pass after it shows the new state, the first one included.
        for (int pass = 0; pass < 4; ++pass) {
            // Each pass must add exactly two texts; the first of them is the item array checked.
            const size_t before = recorder.Texts().size();
            loop.RunPass();
            const std::vector<std::string> texts = recorder.Texts();
            ASSERT_EQ(texts.size(), before + 2);
            ASSERT_TRUE(ItemIn(texts[before], "1", item)) << texts[before];
            EXPECT_EQ(item["paused"].asBool(), step.paused) << "pass " << pass << " after the request";
        }
    }
}

TEST(StatusLoop, TrackerFailureStaysShownWithTheTrackersText)
{
    // Repeats a 47-character phrase until the reason reaches 900 characters: twenty repeats, 940
    // characters, ending in a space.
    std::string longReason;
    while (longReason.size() < 900) longReason += "this tracker explains at length why it refuses ";
    // A short reason, and a long one that is kept whole, not cut mid-word.
    for (const std::string& reason : {std::string("torrent not listed"), longReason}) {
        Sandbox sandbox;
        LoopbackHttpServer tracker;
        // A bencoded answer that refuses the announce, with the tracker's reason.
        tracker.Route("/announce", LoopbackHttpServer::Ok("d14:failure reason" + std::to_string(reason.size()) + ":" +
                                                          reason + "e"));
        LoopbackEngine loopback;
        ASSERT_FALSE(loopback.Start());
        StatusRecorder recorder;
        std::string name;
        // The torrent announces to the local server, which refuses every time; nothing seeds it.
        ASSERT_FALSE(loopback.engine.AddTorrent(
            {"1", StalledTorrentFile(sandbox, tracker.Url("/announce")), "Other", "", false}, recorder.Callback(), name));
        ThreadGetTorrents loop(recorder.Callback(), &loopback.engine, {}, kTestPassMs);
        // The item's error is the reason, whole, after a fixed prefix.
        const std::string expected = "Connection error: " + reason;
        Json::Value item;
        // The failure can only show once the announce has been answered, so passes run until it
        // does; on failure the last error seen is printed.
        ASSERT_TRUE(RunPassesUntil(loop, [&] { return recorder.LatestItem("1", item) && item["error"] == expected; }))
            << item["error"].asString();
        // The torrent stays stalled, and so does the text, pass after pass.
        for (int pass = 0; pass < 10; ++pass) {
            loop.RunPass();
            ASSERT_TRUE(recorder.LatestItem("1", item));
            EXPECT_EQ(item["error"].asString(), expected) << "pass " << pass;
            // Without the pause the ten passes would run back to back within a few milliseconds.
            std::this_thread::sleep_for(50ms);
        }
    }
}
