// Play items built by the media helper, away from the status loop: a file
// made to take the decoder minutes is killed at the helper's limits while the
// status loop goes on; each file's outcome is remembered, so a later start
// shows its item at once, and only a file that ran out of wall-clock time is
// tried again. Files are taken in an order that lets quick files and other
// torrents' files past hostile ones, and a removed torrent's files go at once.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <csignal>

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

// Ample for the ordinary file on a busy machine, short for a bomb of
// minutes, which the CPU limit stops (a final failure) well before the clock.
MediaHelperLimits QuickLimits()
{
    MediaHelperLimits limits;
    limits.cpuSeconds = 2;
    limits.deadlineMs = 60000;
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

// A stand-in for the helper where the worker's bookkeeping is tested: for a
// name holding "slow" it waits for the clock, for "bad" it fails at once,
// for anything else it answers as the helper does (a length, no picture),
// after a second for "late".
// Each start adds the file's name and the shell's process id to "starts".
fs::path ScriptHelper(const fs::path& folder, unsigned version = kMediaHelperVersion, const std::string& extra = "")
{
    const fs::path script = folder / "helper.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$1 $$\" >> '" << Utf8(folder / "starts") << "'\n"
                          << extra << "case \"$1\" in *slow*) exec sleep 60 ;; *bad*) exit 1 ;; *late*) sleep 1 ;; esac\n"
                          << "printf '{\"version\":" << version
                          << ",\"length\":\"1m 0s\",\"thumbnail\":\"\",\"width\":0,\"height\":0}'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// The names of the files the stand-in was started on, in order.
std::vector<std::string> Starts(const fs::path& folder)
{
    std::vector<std::string> names;
    std::ifstream lines(folder / "starts");
    for (std::string path, pid; lines >> path >> pid;) names.push_back(fs::path(path).filename().string());
    std::error_code error;
    fs::remove(folder / "starts", error);
    return names;
}

// Quick rounds for the stand-in: a short first try, a full limit soon
// after; the stand-in answers in milliseconds, a busy machine's too.
MediaWorkerSetup ScriptSetup(const fs::path& helper, const fs::path& store, int firstTryMs = 600, int fullMs = 2500)
{
    MediaWorkerSetup setup;
    setup.helperPath = Utf8(helper);
    setup.firstTry.deadlineMs = firstTryMs;
    setup.limits.deadlineMs = fullMs;
    setup.storePath = Utf8ToString(Utf8(store));
    setup.helpers = 1;
    return setup;
}

// One start of the worker over `files` (added in order, with their torrent):
// the items it posted, once all are there.
std::vector<Json::Value> OneStart(MediaWorkerSetup setup, const std::vector<std::pair<fs::path, std::string>>& files)
{
    Items items;
    setup.post = [&](std::wstring item) { items.Post(item); };
    MediaWorker worker(setup);
    for (const auto& [file, torrent] : files) worker.Add(Utf8ToString(Utf8(file)), torrent);
    EXPECT_TRUE(WaitUntil([&] { return items.Count() == files.size(); }, 60s));
    worker.Stop();
    return items.posted;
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
    const std::wstring store = loopback.engine.StoreFolder() + L"/" + kMediaStoreName;
    Items next;
    MediaWorkerSetup setup;
    setup.helperPath = ORVO_MEDIA_HELPER;
    setup.limits = QuickLimits();
    setup.storePath = store;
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
    setup.storePath = Utf8ToString(Utf8(sandbox.Root() / "store.txt"));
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
    EXPECT_FALSE(fs::exists(sandbox.Root() / "store.txt")) << "a stopped file did not fail";
}

TEST(MediaWorker, OnlyAFileThatRanOutOfTimeIsTriedAgainOnceAndOnceMoreForAnotherHelper)
{
    Sandbox sandbox;
    const fs::path folder = sandbox.Root();
    const fs::path slow = folder / "slow.mp3", bad = folder / "bad.mp3", good = folder / "good.mp3";
    for (const fs::path& file : {slow, bad, good}) WriteBytes(file, "ID3 and more");
    const fs::path store = folder / "store.txt";
    const auto files = std::vector<std::pair<fs::path, std::string>>{{slow, "1"}, {bad, "1"}, {good, "1"}};
    using Names = std::vector<std::string>;
    auto sorted = [](Names names) {
        std::sort(names.begin(), names.end());
        return names;
    };

    MediaWorkerSetup setup = ScriptSetup(ScriptHelper(folder), store);
    std::vector<Json::Value> items = OneStart(setup, files);
    // The slow file gets a short try, then the full limit after the others.
    EXPECT_EQ(sorted(Starts(folder)), (Names{"bad.mp3", "good.mp3", "slow.mp3", "slow.mp3"}));

    // The next start: the good file's details come from the store.
    items = OneStart(setup, files);
    EXPECT_EQ(sorted(Starts(folder)), (Names{"slow.mp3", "slow.mp3"}));
    ASSERT_EQ(items.size(), 3u);
    for (const Json::Value& item : items)
        EXPECT_EQ(item["length"].asString(), item["file"].asString() == Utf8(good) ? "1m 0s" : "") << item;

    OneStart(setup, files);
    EXPECT_EQ(Starts(folder), Names{}) << "a second time-out is final";

    // Another helper program: the file that ran out of time once more.
    setup.helperPath = Utf8(ScriptHelper(folder, kMediaHelperVersion, "# another build\n"));
    OneStart(setup, files);
    EXPECT_EQ(Starts(folder), (Names{"slow.mp3", "slow.mp3"}));
    OneStart(setup, files);
    EXPECT_EQ(Starts(folder), Names{});

    // A changed file is a new file.
    std::ofstream(bad, std::ios::app) << "changed";
    OneStart(setup, files);
    EXPECT_EQ(Starts(folder), Names{"bad.mp3"});

    // A helper of another build decides nothing: the file is tried again.
    const fs::path fresh = folder / "fresh.mp3";
    WriteBytes(fresh, "ID3");
    setup.helperPath = Utf8(ScriptHelper(folder, kMediaHelperVersion + 1));
    items = OneStart(setup, {{fresh, "1"}});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["length"].asString(), "");
    setup.helperPath = Utf8(ScriptHelper(folder));
    items = OneStart(setup, {{fresh, "1"}});
    EXPECT_EQ(Starts(folder), (Names{"fresh.mp3", "fresh.mp3"}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["length"].asString(), "1m 0s");
}

TEST(MediaWorker, TheStoreBoundForgetsFilesNotSeenLatelyNeverOnesOfThisStart)
{
    Sandbox sandbox;
    const fs::path folder = sandbox.Root();
    std::vector<std::pair<fs::path, std::string>> files;
    for (int i = 1; i <= 5; ++i) {
        files.push_back({folder / ("bad-" + std::to_string(i) + ".mp3"), "1"});
        WriteBytes(files.back().first, "ID3");
    }
    using Names = std::vector<std::string>;
    MediaWorkerSetup setup = ScriptSetup(ScriptHelper(folder), folder / "store.txt");
    setup.maxRemembered = 3;

    OneStart(setup, {files[0], files[1], files[2]});
    EXPECT_EQ(Starts(folder).size(), 3u);
    // Four files at one start, one over the bound: all are kept.
    OneStart(setup, {files[0], files[1], files[2], files[3]});
    EXPECT_EQ(Starts(folder), Names{"bad-4.mp3"});
    OneStart(setup, {files[0], files[1], files[2], files[3]});
    EXPECT_EQ(Starts(folder), Names{});
    // A start with another file: the least recently seen ones make room.
    OneStart(setup, {files[4]});
    EXPECT_EQ(Starts(folder), Names{"bad-5.mp3"});
    OneStart(setup, {files[2], files[3], files[4]});
    EXPECT_EQ(Starts(folder), Names{});
    OneStart(setup, {files[0]});
    EXPECT_EQ(Starts(folder), Names{"bad-1.mp3"});
}

TEST(MediaWorker, AnotherTorrentsFilesAndAGoodFileAmongFailingOnesDoNotWaitForThem)
{
    Sandbox sandbox;
    const fs::path folder = sandbox.Root();
    std::vector<std::pair<fs::path, std::string>> files;
    for (int i = 1; i <= 6; ++i) files.push_back({folder / ("a-slow-" + std::to_string(i) + ".mp3"), "a"});
    files.push_back({folder / "a-z-good.mp3", "a"});
    files.push_back({folder / "b-good.mp3", "b"});
    for (const auto& [file, torrent] : files) WriteBytes(file, "ID3");

    MediaWorkerSetup setup = ScriptSetup(ScriptHelper(folder), folder / "store.txt", 500, 1200);
    std::mutex lock;
    std::map<std::string, size_t> startsBefore;
    std::atomic<MediaWorker*> current{nullptr};
    setup.post = [&](std::wstring item) {
        const std::string name = fs::path(ParseJson(StringToUtf8(item))["file"].asString()).filename().string();
        std::lock_guard<std::mutex> guard(lock);
        startsBefore[name] = current.load()->HelperStarts();
    };
    {
        MediaWorker worker(setup);
        current = &worker;
        for (const auto& [file, torrent] : files) worker.Add(Utf8ToString(Utf8(file)), torrent);
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(lock);
                return startsBefore.size() == files.size();
            },
            60s));
    }
    // In the order added, each good file would wait for six slow ones.
    EXPECT_LE(startsBefore["b-good.mp3"], 2u);
    EXPECT_LE(startsBefore["a-z-good.mp3"], 6u);
    for (int i = 1; i <= 6; ++i)
        EXPECT_GT(startsBefore["a-slow-" + std::to_string(i) + ".mp3"], 8u) << "slow files get their full time last";
}

TEST(MediaWorker, RemovingATorrentKillsItsHelperAtOnceAndPostsNothingOfIt)
{
    Sandbox sandbox;
    const fs::path folder = sandbox.Root() / "album";
    fs::create_directories(folder);
    WriteBytes(folder / "slow-1.mp3", "ID3");
    WriteBytes(folder / "slow-2.mp3", "ID3");
    const fs::path helper = ScriptHelper(sandbox.Root());

    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    StatusRecorder recorder;
    PageCallRecorder pageCalls;
    StatusLoopHost host;
    const WindowHandle window = pageCalls.Window();
    host.mainWindow = [window] { return window; };
    host.mediaHelper = Utf8(helper);
    host.mediaLimits.deadlineMs = 120000;
    host.mediaLimits.cpuSeconds = 120;
    ThreadGetTorrents loop(recorder.Callback(), &loopback.engine, std::move(host), 0);
    ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "1", TorrentOf(folder), sandbox.Root()));

    // The helper starts on the first file and waits.
    const fs::path starts = sandbox.Root() / "starts";
    auto started = [&] {
        std::vector<int> pids;
        std::ifstream lines(starts);
        for (std::string path, pid; lines >> path >> pid;) pids.push_back(std::stoi(pid));
        return pids;
    };
    const auto begin = Clock::now();
    while (started().empty() && Clock::now() - begin < 60s) {
        loop.RunPass();
        pageCalls.PumpUntil([] { return false; }, 50ms);
    }
    // One helper, or two on idle cores.
    const std::vector<int> pids = started();
    ASSERT_FALSE(pids.empty());

    loopback.engine.RemoveTorrent({L"1", L"false"});
    for (const int pid : pids)
        EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }, 5s)) << "the helper still runs";
    for (int i = 0; i < 5; ++i) {
        loop.RunPass();
        pageCalls.PumpUntil([] { return false; }, 100ms);
    }
    EXPECT_EQ(started().size(), pids.size()) << "the torrent's files were decoded again";
    for (const PageCall& call : pageCalls.calls) EXPECT_NE(call.code, PageCallPlayItemAdded) << call.text;
}

TEST(MediaWorker, AFileGoneWhileItWasDecodedGetsNoItem)
{
    Sandbox sandbox;
    const fs::path folder = sandbox.Root();
    const fs::path late = folder / "late.mp3";
    WriteBytes(late, "ID3");
    Items items;
    MediaWorkerSetup setup = ScriptSetup(ScriptHelper(folder), folder / "store.txt");
    setup.firstTry.deadlineMs = 30000;
    setup.limits.deadlineMs = 30000;
    setup.post = [&](std::wstring item) { items.Post(item); };
    MediaWorker worker(setup);
    worker.Add(Utf8ToString(Utf8(late)), "1");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder / "starts"); }, 10s));
    fs::remove(late);
    ASSERT_TRUE(WaitUntil([&] { return worker.Finished() == 1; }, 30s));
    EXPECT_EQ(items.Count(), 0u);
}

TEST(MediaWorker, AStoreThatCannotBeWrittenIsLoggedOnceWithItsPathAndWhy)
{
    Sandbox sandbox;
    const fs::path folder = sandbox.Root();
    std::vector<std::pair<fs::path, std::string>> files;
    for (int i = 1; i <= 3; ++i) {
        files.push_back({folder / ("bad-" + std::to_string(i) + ".mp3"), "1"});
        WriteBytes(files.back().first, "ID3");
    }
    const fs::path store = folder / "no-such-folder" / "store.txt";
    MediaWorkerSetup setup = ScriptSetup(ScriptHelper(folder), store);
    std::mutex lock;
    std::vector<std::string> lines;
    setup.log = [&](const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
    };
    OneStart(setup, files);
    EXPECT_EQ(Starts(folder).size(), 3u);
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(Utf8(store)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("No such file"), std::string::npos) << lines[0];
}

}  // namespace
