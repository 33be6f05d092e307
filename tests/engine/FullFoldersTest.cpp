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
    Swarm() { EXPECT_FALSE(loopback.Start()); }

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
