// The page's stop, resume and remove requests, carried out by real passes of
// the status loop on torrents whose data are already complete on disk.
#include "AlertPump.h"

#include "engine/ThreadGetTorrents.h"
#include "runtime/Text.h"
#include "tests/support/PageCallRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace lt = libtorrent;

namespace {

// The ids of the last DownloadItem array the loop sent.
std::set<std::string> LastIds(StatusRecorder& recorder)
{
    std::vector<std::string> texts = recorder.Texts();
    for (auto text = texts.rbegin(); text != texts.rend(); ++text) {
        Json::Value value = ParseJson(*text);
        if (!value.isArray()) continue;
        std::set<std::string> ids;
        for (const Json::Value& item : value) ids.insert(item["id"].asString());
        return ids;
    }
    return {};
}

struct Swarmless {
    Sandbox sandbox;
    LoopbackEngine loopback;
    StatusRecorder recorder;
    std::unique_ptr<ThreadGetTorrents> loop;

    explicit Swarmless(WindowHandle window = 0)
    {
        EXPECT_FALSE(loopback.Start());
        StatusLoopHost host;
        host.mainWindow = [window] { return window; };
        loop = std::make_unique<ThreadGetTorrents>(recorder.Callback(), &loopback.engine, host);
    }

    // A torrent whose files are complete in their own folder, added under `number`.
    std::vector<char> AddComplete(const std::string& number, const std::vector<TestFile>& files)
    {
        const fs::path folder = sandbox.Root() / ("data" + number);
        std::vector<char> torrent = MakeTorrent(folder, "Torrent " + number, files);
        EXPECT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, number, torrent, folder));
        return torrent;
    }

    bool Finished(const std::string& id)
    {
        Json::Value item;
        return recorder.LatestItem(id, item) && item["percent"].asUInt() == 100 && LastIds(recorder).count(id);
    }
};

}  // namespace

TEST(Requests, StopAndResumeQueuedBeforeOnePassEndResumed)
{
    struct Case {
        bool resumeToo;
        bool pausedAfter;
    };
    for (const Case& c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.resumeToo ? "stop then resume" : "stop only");
        Swarmless swarm;
        swarm.AddComplete("0", {{"one.bin", 40000}});
        ASSERT_TRUE(RunPassesUntil(*swarm.loop, [&] { return swarm.Finished("0"); }));

        swarm.loopback.engine.StopTorrent("0");
        swarm.loopback.engine.StopTorrent("0");
        if (c.resumeToo) swarm.loopback.engine.ResumeTorrent("0");
        swarm.loop->RunPass();
        // Acted on: no item in that pass.
        EXPECT_EQ(LastIds(swarm.recorder).count("0"), 0u);

        Json::Value item;
        ASSERT_TRUE(RunPassesUntil(*swarm.loop, [&] {
            return LastIds(swarm.recorder).count("0") && swarm.recorder.LatestItem("0", item) &&
                   item["paused"].asBool() == c.pausedAfter;
        }));
        // The request was used up: one more pass leaves the torrent as it is.
        swarm.loop->RunPass();
        ASSERT_TRUE(swarm.recorder.LatestItem("0", item));
        EXPECT_EQ(item["paused"].asBool(), c.pausedAfter);
    }
}

TEST(Requests, RemoveKeepsOrDeletesDataAndStoreFilesAndReportsDeletedPlayItems)
{
    PageCallRecorder page;
    Swarmless swarm(page.Window());
    struct Case {
        std::string number;
        std::vector<std::wstring> arguments;
        bool deletesData;
    };
    const std::vector<Case> cases = {
        {"0", {L"0"}, false},        {"1", {L"1", L"false"}, false}, {"2", {L"2", L"true"}, true},
        {"3", {L"3", L"False"}, false}, {"4", {L"4", L""}, false}, {"5", {L"5", L"TRUE"}, false},
    };
    const std::vector<TestFile> files = {{"a.mp3", 30000}, {"b.mp4", 20000}, {"notes.txt", 1000}};
    std::map<std::string, std::vector<char>> torrents;
    for (const Case& c : cases) torrents[c.number] = swarm.AddComplete(c.number, files);

    auto storeFiles = [&](const std::string& number) {
        const std::string hex = HexOf(HashOfTorrent(torrents[number]));
        return std::vector<fs::path>{swarm.sandbox.Store() / (hex + ".resume"),
                                     swarm.sandbox.Store() / ("Torrent " + number + "." + hex + ".torrent")};
    };
    auto dataOf = [&](const std::string& number) {
        return swarm.sandbox.Root() / ("data" + number) / ("Torrent " + number);
    };
    // Every torrent reported finished (its files now count as reported) and
    // its resume file written.
    ASSERT_TRUE(RunPassesUntil(*swarm.loop, [&] {
        return std::all_of(cases.begin(), cases.end(), [&](const Case& c) {
            return swarm.Finished(c.number) && fs::exists(storeFiles(c.number)[0]) && fs::exists(storeFiles(c.number)[1]);
        });
    }));

    for (const Case& c : cases) swarm.loopback.engine.RemoveTorrent(c.arguments);
    // A later request for the same id keeps the first one's mode.
    swarm.loopback.engine.RemoveTorrent({L"1", L"true"});
    swarm.loop->RunPass();
    EXPECT_TRUE(LastIds(swarm.recorder).empty());

    ASSERT_TRUE(RunPassesUntil(*swarm.loop, [&] {
        return std::all_of(cases.begin(), cases.end(),
                           [&](const Case& c) { return fs::exists(dataOf(c.number)) != c.deletesData; });
    }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(fs::exists(dataOf(c.number) / "notes.txt"), !c.deletesData);
        for (const fs::path& stored : storeFiles(c.number)) EXPECT_FALSE(fs::exists(stored)) << stored;
        TorrentRecord record;
        EXPECT_FALSE(swarm.loopback.engine.FindRecord(HashOfTorrent(torrents[c.number]).to_string(), record));
    }

    // A second removal of a removed torrent changes nothing.
    swarm.loopback.engine.RemoveTorrent({L"0", L"true"});
    swarm.loop->RunPass();
    swarm.loop->RunPass();
    EXPECT_TRUE(fs::exists(dataOf("0") / "a.mp3"));
    EXPECT_TRUE(LastIds(swarm.recorder).empty());

    // One PlayItemDeleted per reported media file, none for the text file.
    std::multiset<std::wstring> expected;
    for (const Case& c : cases) {
        for (const char* name : {"a.mp3", "b.mp4"}) expected.insert(Utf8ToString((dataOf(c.number) / name).string()));
    }
    std::multiset<std::wstring> deleted;
    page.PumpUntil(
        [&] {
            deleted.clear();
            for (const PageCall& call : page.calls) {
                if (call.code == PageCallPlayItemDeleted) deleted.insert(call.text);
            }
            return deleted.size() >= expected.size();
        },
        std::chrono::milliseconds(5000));
    EXPECT_EQ(deleted, expected);
}

TEST(Requests, RequestForAnIdWithoutARecordWaitsForItsTorrent)
{
    Swarmless swarm;
    // The page stops download "5" before its add has been made.
    swarm.loopback.engine.StopTorrent("5");
    swarm.loop->RunPass();
    const std::vector<char> torrent = swarm.AddComplete("5", {{"late.bin", 30000}});
    // Carried out in the first pass that reaches the torrent with its
    // metadata (a stopped torrent may then stay unchecked and unreported).
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    ASSERT_TRUE(RunPassesUntil(*swarm.loop, [&] {
        const lt::torrent_handle handle = swarm.loopback.session->find_torrent(hash);
        if (!handle.is_valid()) return false;
        const lt::torrent_flags_t flags = handle.flags();
        return (flags & lt::torrent_flags::paused) && !(flags & lt::torrent_flags::auto_managed);
    }));
    // The request is used up: a resume now brings the torrent back.
    swarm.loopback.engine.ResumeTorrent("5");
    Json::Value item;
    ASSERT_TRUE(RunPassesUntil(*swarm.loop, [&] {
        return LastIds(swarm.recorder).count("5") && swarm.recorder.LatestItem("5", item) && !item["paused"].asBool();
    }));
}

// Deleting a torrent's files goes by where they really are: a file another
// torrent lists under another name of the same folder stays, and so does
// what a link on the way points at outside the save folder.
TEST(Requests, DeletingFilesKeepsSharedFilesAndWhatLinksPointAt)
{
    Swarmless swarm;
    const fs::path real = swarm.sandbox.Root() / "real";
    const fs::path linked = swarm.sandbox.Root() / "linked";
    fs::create_directories(real);
    fs::create_symlink(real, linked);
    // The same album twice (another piece size), one added through the link.
    const std::vector<char> kept = MakeTorrent(real, "album", {{"song.bin", 40000}, {"one.txt", 100}}, 16384);
    const std::vector<char> removed = MakeTorrent(real, "album", {{"song.bin", 40000}, {"two.txt", 100}}, 32768);
    ASSERT_FALSE(AddTorrentFromFile(swarm.loopback.engine, swarm.sandbox, "0", kept, real));
    ASSERT_FALSE(AddTorrentFromFile(swarm.loopback.engine, swarm.sandbox, "1", removed, linked));
    // A torrent whose folder is then swapped for a link to the user's own files.
    const std::vector<char> pointed = MakeTorrent(real, "moved", {{"sub/secret.bin", 3000}, {"top.bin", 2000}});
    ASSERT_FALSE(AddTorrentFromFile(swarm.loopback.engine, swarm.sandbox, "2", pointed, real));
    ASSERT_TRUE(RunPassesUntil(*swarm.loop, [&] {
        return swarm.Finished("0") && swarm.Finished("1") && swarm.Finished("2");
    }));
    const fs::path own = swarm.sandbox.Root() / "own";
    fs::create_directories(own);
    fs::rename(real / "moved" / "sub" / "secret.bin", own / "secret.bin");
    fs::remove(real / "moved" / "sub");
    fs::create_symlink(own, real / "moved" / "sub");

    swarm.loopback.engine.RemoveTorrent({L"1", L"true"});
    swarm.loopback.engine.RemoveTorrent({L"2", L"true"});
    ASSERT_TRUE(RunPassesUntil(*swarm.loop, [&] {
        return !fs::exists(real / "album" / "two.txt") && !fs::exists(real / "moved" / "top.bin");
    }));
    EXPECT_TRUE(ReadBytes(real / "album" / "song.bin") == FileContent("song.bin", 40000));
    EXPECT_TRUE(ReadBytes(own / "secret.bin") == FileContent("sub/secret.bin", 3000));
    // The torrent that still lists the shared file stays complete.
    swarm.loop->RunPass();
    EXPECT_TRUE(swarm.Finished("0"));
    EXPECT_EQ(LastIds(swarm.recorder), std::set<std::string>{"0"});
}
