// Play items built by the media helper, away from the status loop: a file
// made to take the decoder minutes is killed at the helper's limits while the
// status loop goes on, and is not tried again at the next start.
#include "AlertPump.h"
#include "EngineTestSupport.h"

#include "engine/MediaWorker.h"
#include "engine/ThreadGetTorrents.h"
#include "runtime/Text.h"
#include "tests/media/HostileMedia.h"
#include "tests/support/PageCallRecorder.h"

#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>

#include <atomic>
#include <chrono>
#include <fstream>

namespace lt = libtorrent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The torrent of what `folder` holds, its data all there.
std::vector<char> TorrentOf(const fs::path& folder)
{
    lt::file_storage files;
    lt::add_files(files, folder.string());
    lt::create_torrent torrent(files, 16384);
    lt::set_piece_hashes(torrent, folder.parent_path().string());
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), torrent.generate());
    return bytes;
}

// Ample for the ordinary file on a busy machine, short for a bomb of minutes.
MediaHelperLimits QuickLimits()
{
    MediaHelperLimits limits;
    limits.deadlineMs = 4000;
    return limits;
}

struct Items {
    std::mutex lock;
    std::vector<Json::Value> posted;
    void Post(const std::wstring& item)
    {
        std::lock_guard<std::mutex> guard(lock);
        posted.push_back(ParseJson(StringToUtf8(item)));
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return posted.size();
    }
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(MediaWorker, ABombIsKilledAtItsLimitsWhileTheStatusLoopGoesOnAndIsNotTriedAgain)
{
    Sandbox sandbox;
    const fs::path folder = sandbox.Root() / "album";
    fs::create_directories(folder);
    const std::string bomb = Utf8(folder / "bomb.mp3");
    const std::string song = Utf8(folder / "song.mp3");
    {
        const std::vector<unsigned char> bytes = Mp3WithCoverPicture("image/gif", ManyFrameGif(100000));
        WriteBytes(bomb, std::string(bytes.begin(), bytes.end()));
        const std::vector<unsigned char> cover = Mp3WithCoverPicture("image/gif", ManyFrameGif(1));
        WriteBytes(song, std::string(cover.begin(), cover.end()));
    }

    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    StatusRecorder recorder;
    PageCallRecorder pageCalls;
    StatusLoopHost host;
    const WindowHandle window = pageCalls.Window();
    host.mainWindow = [window] { return window; };
    host.mediaHelper = ORVO_MEDIA_HELPER;
    host.mediaLimits = QuickLimits();
    ThreadGetTorrents loop(recorder.Callback(), &loopback.engine, std::move(host), 0);
    ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "1", TorrentOf(folder), sandbox.Root()));

    // Every pass while the helper works on the bomb ends at once.
    Clock::duration longestPass{};
    auto playItems = [&] {
        std::vector<Json::Value> items;
        for (const PageCall& call : pageCalls.calls)
            if (call.code == PageCallPlayItemAdded) items.push_back(ParseJson(StringToUtf8(call.text)));
        return items;
    };
    const auto start = Clock::now();
    while (playItems().size() < 2 && Clock::now() - start < 60s) {
        const auto passStart = Clock::now();
        loop.RunPass();
        longestPass = std::max(longestPass, Clock::now() - passStart);
        pageCalls.PumpUntil([] { return false; }, 50ms);
    }
    const std::vector<Json::Value> items = playItems();
    ASSERT_EQ(items.size(), 2u);
    // Decoding the bomb in the pass would hold it for a minute; a pass that
    // saves resume data on a busy disk may take a while on its own.
    EXPECT_LT(longestPass, 3s) << "the status loop waited for the decoder";
    for (const Json::Value& item : items) {
        if (item["file"].asString() == bomb) {
            EXPECT_FALSE(item.isMember("thumbnail"));
            EXPECT_EQ(item["length"].asString(), "");
        } else {
            EXPECT_EQ(item["file"].asString(), song);
            EXPECT_TRUE(item.isMember("thumbnail"));
            EXPECT_EQ(item["length"].asString(), "4m 12s");
        }
    }

    // The next start: the bomb's item comes at once, without details and
    // without the helper; a changed file is tried again.
    const std::wstring failedList = loopback.engine.StoreFolder() + L"/" + kFailedMediaListName;
    Items next;
    MediaWorkerSetup setup;
    setup.helperPath = ORVO_MEDIA_HELPER;
    setup.limits = QuickLimits();
    setup.failedListPath = failedList;
    setup.post = [&](std::wstring item) { next.Post(item); };
    {
        MediaWorker worker(setup);
        worker.Add(Utf8ToString(bomb));
        ASSERT_TRUE(WaitUntil([&] { return next.Count() == 1; }, 5s));
        EXPECT_EQ(worker.HelperStarts(), 0u);
        EXPECT_EQ(next.posted[0]["file"].asString(), bomb);
        EXPECT_FALSE(next.posted[0].isMember("thumbnail"));

        std::ofstream(bomb, std::ios::app) << "more";
        worker.Add(Utf8ToString(bomb));
        EXPECT_TRUE(WaitUntil([&] { return worker.HelperStarts() == 1; }, 5s));
    }
}

TEST(MediaWorker, StopKillsTheHelperAtOnceAndAPipeIsNeverOpened)
{
    Sandbox sandbox;
    const std::vector<MediaInput> bombs = MakeHelperBombs(Utf8(sandbox.Root()));
    Items items;
    std::atomic<bool> stop{false};
    MediaWorkerSetup setup;
    setup.helperPath = ORVO_MEDIA_HELPER;
    setup.limits.deadlineMs = 120000;
    setup.limits.cpuSeconds = 120;
    setup.failedListPath = Utf8ToString(Utf8(sandbox.Root() / "failed.txt"));
    setup.post = [&](std::wstring item) { items.Post(item); };
    setup.stopRequested = [&] { return stop.load(); };
    MediaWorker worker(setup);

    for (const MediaInput& input : bombs) {
        if (input.path.find("fifo") == std::string::npos) continue;
        worker.Add(Utf8ToString(input.path));
        ASSERT_TRUE(WaitUntil([&] { return items.Count() == 1; }, 5s)) << input.name;
        EXPECT_EQ(worker.HelperStarts(), 0u);
        EXPECT_FALSE(items.posted[0].isMember("thumbnail"));
    }
    for (const MediaInput& input : bombs)
        if (input.path.find("fifo") == std::string::npos) worker.Add(Utf8ToString(input.path));
    ASSERT_TRUE(WaitUntil([&] { return worker.HelperStarts() == 1; }, 5s));
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    stop = true;
    worker.Stop();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(items.Count(), 1u) << "nothing is posted once stopped";
    EXPECT_FALSE(fs::exists(sandbox.Root() / "failed.txt")) << "a stopped file did not fail";
}

}  // namespace
