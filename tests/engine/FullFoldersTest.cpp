// Folders the program cannot write to as it would like: a store that turned
// read-only. Each runs in a namespace made for it, with its own loopback and
// its own mounts.
#include "AlertPump.h"

#include "engine/EngineStore.h"
#include "engine/ThreadGetTorrents.h"
#include "runtime/Text.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

namespace lt = libtorrent;

namespace {

// A seeder and an engine whose status loop the test drives pass by pass.
struct Swarm {
    Swarm()
    {
        EXPECT_FALSE(loopback.Start());
        loopback.ConnectOverTcp();
    }

    // Adds the seeded torrent `name` (one file of `size` bytes) into `folder`;
    // the seeder sends at most `uploadLimit` bytes a second (0: no limit).
    lt::sha1_hash Add(const std::string& name, int64_t size, const fs::path& folder, int uploadLimit = 0)
    {
        const fs::path seedData = sandbox.Root() / "seed";
        const std::vector<char> torrent = MakeTorrent(seedData, name, {{name, size}});
        seeder.Seed(torrent, seedData, uploadLimit);
        const fs::path file = sandbox.Root() / (name + ".torrent");
        WriteBytes(file, std::string(torrent.begin(), torrent.end()));
        std::string balloonName;
        EXPECT_FALSE(loopback.engine.AddTorrent({"1", file.string(), "Other", Utf8(folder), false},
                                                recorder.Callback(), balloonName));
        const lt::sha1_hash hash = HashOfTorrent(torrent);
        IntroducePeers(*loopback.session, hash, seeder);
        return hash;
    }
    // Runs passes until the torrent's latest item is `done`; the item as it
    // last was goes into `last`.
    bool PassesUntil(const std::function<bool(const Json::Value&)>& done, std::string& last,
                     std::chrono::seconds limit = 40s)
    {
        Json::Value item;
        const bool reached =
            RunPassesUntil(loop, [&] { return recorder.LatestItem("1", item) && done(item); }, limit);
        last = item.toStyledString();
        return reached;
    }

    Sandbox sandbox;
    Seeder seeder;
    LoopbackEngine loopback;
    StatusRecorder recorder;
    ThreadGetTorrents loop{recorder.Callback(), &loopback.engine, StatusLoopHost(), 0};
};

bool Complete(const Json::Value& item)
{
    return item["percent"].asUInt() == 100;
}

}  // namespace

TEST(FullFolders, AReadOnlyStoreDoesNotStopADownload)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("FullFoldersInsideNamespace.AReadOnlyStoreDoesNotStopADownload");
}

TEST(FullFoldersInsideNamespace, AReadOnlyStoreDoesNotStopADownload)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns::BringUp("lo"), "");
    Swarm swarm;
    const fs::path store = swarm.sandbox.Store();
    // Read-only even for a privileged user: a read-only mount of the store.
    ASSERT_EQ(::mount(store.c_str(), store.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, store.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    const fs::path downloads = swarm.sandbox.Root() / "downloads";
    swarm.Add("kept.bin", 300000, downloads);
    std::string last;
    EXPECT_TRUE(swarm.PassesUntil(Complete, last)) << "the download stopped with its store: " << last;
    EXPECT_EQ(ReadBytes(downloads / "kept.bin"), FileContent("kept.bin", 300000));
    ::umount(store.c_str());
}

TEST(FullFolders, AFullDiskIsToldAndTheDownloadGoesOnOnceThereIsRoom)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("FullFoldersInsideNamespace.AFullDiskIsToldAndTheDownloadGoesOnOnceThereIsRoom");
}

TEST(FullFoldersInsideNamespace, AFullDiskIsToldAndTheDownloadGoesOnOnceThereIsRoom)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns::BringUp("lo"), "");
    Swarm swarm;
    // A download folder on a disk of its own, half the size of the download.
    const fs::path downloads = swarm.sandbox.Root() / "downloads";
    fs::create_directories(downloads);
    ASSERT_EQ(::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);

    constexpr int64_t kSize = 4 * 1024 * 1024;
    // Slow enough that the engine meets its peer before the disk is full.
    swarm.Add("big.bin", kSize, downloads, 1024 * 1024);
    std::string last;
    // Told in the row, which is stopped and offers its start.
    EXPECT_TRUE(swarm.PassesUntil(
        [](const Json::Value& item) {
            return item["error"].asString() == "Not enough disk space" && item["paused"].asBool();
        },
        last))
        << "the full disk was not told: " << last;

    // Room is made, and the user's start goes on from where it stopped.
    ASSERT_EQ(::mount(nullptr, downloads.c_str(), nullptr, MS_REMOUNT, "size=16m"), 0) << std::strerror(errno);
    swarm.loopback.engine.ResumeTorrent("1");
    EXPECT_TRUE(swarm.PassesUntil(
        [](const Json::Value& item) { return Complete(item) && item["error"].asString().empty(); }, last))
        << "the download did not go on: " << last;
    EXPECT_TRUE(ReadBytes(downloads / "big.bin") == FileContent("big.bin", kSize)) << "the data differ";
    ::umount2(downloads.c_str(), MNT_DETACH);
}

TEST(FullFolders, TorrentsTheStoreRefusesRunSayWhyAndAreKeptOnceTheStoreTakesThem)
{
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE(
        "FullFoldersInsideNamespace.TorrentsTheStoreRefusesRunSayWhyAndAreKeptOnceTheStoreTakesThem");
}

TEST(FullFoldersInsideNamespace, TorrentsTheStoreRefusesRunSayWhyAndAreKeptOnceTheStoreTakesThem)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns::BringUp("lo"), "");
    Swarm swarm;
    const fs::path store = swarm.sandbox.Store();
    ASSERT_EQ(::mount(store.c_str(), store.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, store.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const std::string why = "Not kept for the next start: \"" + Utf8(store) + "\" cannot be written: " +
                            std::strerror(EROFS);

    // A torrent file: answered at once with a row that says why.
    const fs::path downloads = swarm.sandbox.Root() / "downloads";
    const lt::sha1_hash fileHash = swarm.Add("file.bin", 300000, downloads);
    Json::Value first;
    ASSERT_TRUE(swarm.recorder.LatestItem("1", first));
    EXPECT_EQ(first["error"].asString(), why);
    // A magnet link: its metadata comes, the store refuses the copy.
    const fs::path seedData = swarm.sandbox.Root() / "seed";
    const std::vector<char> magnetTorrent = MakeTorrent(seedData, "magnet.bin", {{"magnet.bin", 200000}});
    swarm.seeder.Seed(magnetTorrent, seedData);
    const lt::sha1_hash magnetHash = HashOfTorrent(magnetTorrent);
    std::string balloonName;
    ASSERT_FALSE(swarm.loopback.engine.AddTorrent(
        {"2", "magnet:?xt=urn:btih:" + HexOf(magnetHash) + "&dn=magnet.bin", "Other", Utf8(downloads), false},
        swarm.recorder.Callback(), balloonName));
    IntroducePeers(*swarm.loopback.session, magnetHash, swarm.seeder);
    // A third one the user removes before the store takes anything.
    const std::vector<char> removedTorrent = MakeTorrent(seedData, "removed.bin", {{"removed.bin", 20000}});
    ASSERT_FALSE(AddTorrentFromFile(swarm.loopback.engine, swarm.sandbox, "3", removedTorrent, downloads));
    swarm.loopback.engine.RemoveTorrent({L"3"});

    // Both download for this run, and their rows keep saying why.
    auto itemOf = [&](const char* id) {
        Json::Value item;
        swarm.recorder.LatestItem(id, item);
        return item;
    };
    ASSERT_TRUE(RunPassesUntil(swarm.loop, [&] { return Complete(itemOf("1")) && Complete(itemOf("2")); }, 40s))
        << itemOf("1").toStyledString() << itemOf("2").toStyledString();
    EXPECT_EQ(itemOf("1")["error"].asString(), why);
    EXPECT_EQ(itemOf("2")["error"].asString(), why);
    EXPECT_EQ(ReadBytes(downloads / "magnet.bin"), FileContent("magnet.bin", 200000));
    EXPECT_TRUE(fs::is_empty(store));

    // Room is made: the next pass writes the copies; the rows no longer warn.
    ASSERT_EQ(::mount(nullptr, store.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0) << std::strerror(errno);
    EXPECT_TRUE(RunPassesUntil(swarm.loop, [&] {
        return itemOf("1")["error"].asString().empty() && itemOf("2")["error"].asString().empty();
    }, 20s)) << itemOf("1").toStyledString() << itemOf("2").toStyledString();
    const fs::path fileCopy = store / ("file.bin." + HexOf(fileHash) + ".torrent");
    const fs::path magnetCopy = store / ("magnet.bin." + HexOf(magnetHash) + ".torrent");
    EXPECT_EQ(ReadBytes(fileCopy), ReadBytes(swarm.sandbox.Root() / "file.bin.torrent"));
    lt::error_code error;
    const lt::torrent_info copied(magnetCopy.string(), error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(copied.info_hashes().v1, magnetHash);
    EXPECT_EQ(itemOf("1")["file"].asString(), Utf8(fileCopy));
    EXPECT_EQ(itemOf("2")["file"].asString(), Utf8(magnetCopy));
    for (const auto& entry : fs::directory_iterator(store))
        EXPECT_EQ(entry.path().string().find("removed.bin"), std::string::npos) << "a removed torrent was kept";
    ::umount(store.c_str());
}
