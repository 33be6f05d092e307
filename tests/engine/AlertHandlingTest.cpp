// The engine's alert handling on real loopback swarms: metadata of magnet
// links, finished torrents, state updates and tracker errors.
#include "AlertPump.h"

#include "engine/EngineStore.h"

#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/read_resume_data.hpp>

#include <algorithm>

namespace lt = libtorrent;

namespace {

// A single-file torrent announcing to `tracker`, its data written under `folder`.
std::vector<char> TorrentWithTracker(const fs::path& folder, const std::string& name, const std::string& tracker)
{
    return MakeTorrent(folder, name, {{name, 50000}}, 16384, tracker);
}

}  // namespace

// A magnet link gives the engine only the info-hash and a name, so the engine has no torrent file
// until peers send the metadata; the test follows the torrent from waiting for metadata to having
// a stored copy.
TEST(AlertHandling, MagnetLinkGetsItsTorrentCopyAndLeavesAwaitingMetadata)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    Seeder seeder;
    const std::vector<char> torrent =
        MakeTorrent(sandbox.Root() / "seed", "Magnet Movie", {{"a.bin", 300000}, {"b.bin", 70000}});
    seeder.Seed(torrent, sandbox.Root() / "seed");
    const lt::sha1_hash hash = HashOfTorrent(torrent);

    AddRequest request;
    request.number = "7";
    // The link holds the v1 info-hash as hex and the URL-encoded name, which becomes the copy's
    // file name once the metadata arrives.
    request.id = "magnet:?xt=urn:btih:" + HexOf(hash) + "&dn=Magnet%20Movie";
    request.category = "Video";
    request.folder = (sandbox.Root() / "downloads").string();
    StatusRecorder recorder;
    std::string balloonName;
    ASSERT_FALSE(loopback.engine.AddTorrent(request, recorder.Callback(), balloonName));

    StatusContainers containers;
    // Peers are not introduced yet, so the torrent must stay in awaitingMetadata and no stored
    // copy can exist at this point.
    ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] { return !containers.awaitingMetadata.empty(); }));
    EXPECT_TRUE(containers.storedTorrents.empty());
    // Peers are introduced only after the waiting state has been seen, so the metadata cannot
    // arrive before the first check.
    IntroducePeers(*loopback.session, hash, seeder);

    // The copy is named "<torrent name>.<hex info-hash>.torrent" inside the store folder.
    const fs::path copy = sandbox.Store() / ("Magnet Movie." + HexOf(hash) + ".torrent");
    ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] { return containers.awaitingMetadata.empty(); }));
    ASSERT_TRUE(fs::exists(copy));
    const std::string bytes = ReadBytes(copy);
    // Parsing the copy shows that it is a complete torrent file with the same hash and name, not
    // just the magnet's data.
    lt::torrent_info stored(bytes, lt::from_span);
    EXPECT_EQ(stored.info_hashes().v1, hash);
    EXPECT_EQ(stored.name(), "Magnet Movie");
    // storedTorrents maps the copy's path to the session's handle, so the entry must point at the
    // live torrent.
    ASSERT_EQ(containers.storedTorrents.count(copy.string()), 1u);
    EXPECT_EQ(containers.storedTorrents.find(copy.string())->second, loopback.session->find_torrent(hash));
}

TEST(AlertHandling, FinishedTorrentGetsHalfTheConnectionsAndWritesItsResumeFile)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    Seeder seeder;
    const std::vector<char> torrent = MakeTorrent(sandbox.Root() / "seed", "song.mp3", {{"song.mp3", 600000}});
    seeder.Seed(torrent, sandbox.Root() / "seed");
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "0", torrent, sandbox.Root() / "downloads"));

    StatusContainers containers;
    // The torrent's status entry must exist before peers are introduced, or the finish could come
    // before the entry it updates.
    ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] { return EntryOf(containers, hash) != nullptr; }));
    IntroducePeers(*loopback.session, hash, seeder);

    const fs::path resume = sandbox.Store() / (HexOf(hash) + ".resume");
    // All three conditions are needed: the file may exist while a later save is still pending, and
    // being finished alone does not mean the resume data was written.
    ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] {
        return fs::exists(resume) && loopback.engine.PendingResumeSaves() == 0 &&
               EntryOf(containers, hash)->status.is_finished;
    }));

    const lt::torrent_handle handle = loopback.session->find_torrent(hash);
    ASSERT_TRUE(handle.is_valid());  // a torrent with a stored file stays in the session
    // The test's name says a finished torrent gets half the connections, which here comes to 25.
    EXPECT_EQ(handle.max_connections(), 25);

    const std::string bytes = ReadBytes(resume);
    lt::error_code error;
    // The resume file must parse cleanly and name the same torrent.
    lt::add_torrent_params saved = lt::read_resume_data(bytes, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(saved.info_hashes.v1, hash);
    const int pieces = lt::torrent_info(torrent, lt::from_span).num_pieces();
    // have_pieces holds one bit per piece; all of them set means the resume file records the whole
    // download as present.
    ASSERT_EQ(saved.have_pieces.size(), pieces);
    EXPECT_TRUE(saved.have_pieces.all_set());
}

TEST(AlertHandling, RateOnlyUpdateKeepsTheListWhileAPauseRebuildsIt)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    Seeder seeder;
    const std::vector<char> torrent =
        MakeTorrent(sandbox.Root() / "seed", "slow.bin", {{"slow.bin", 4000000}});
    // Slow enough that the download lasts for the whole test.
    seeder.Seed(torrent, sandbox.Root() / "seed", 120000);
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "0", torrent, sandbox.Root() / "downloads"));

    StatusContainers containers;
    ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] { return EntryOf(containers, hash) != nullptr; }));
    IntroducePeers(*loopback.session, hash, seeder);
    // The baseline is taken mid-download: the torrent is downloading, has data and is not paused,
    // so later updates can only change progress and rates.
    ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] {
        const StatusEntry* entry = EntryOf(containers, hash);
        return entry->status.state == lt::torrent_status::downloading && entry->status.total_done > 0 &&
               !(entry->status.flags & lt::torrent_flags::paused);
    }));

    // Only progress and rates change from here on: the list is not rebuilt.
    containers.statusList.clear();
    // The pointer is kept across pumps; the test relies on the engine updating this entry in place
    // rather than replacing it.
    const StatusEntry* entry = EntryOf(containers, hash);
    const int64_t doneBefore = entry->status.total_done;
    const lt::torrent_flags_t flagsBefore = entry->status.flags;
    // The pump ends once a newer status shows more bytes done than the baseline.
    ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] { return entry->status.total_done > doneBefore; }));
    ASSERT_EQ(entry->status.state, lt::torrent_status::downloading);
    // Only the paused and auto-managed bits are compared, because those are the flags a pause
    // changes.
    ASSERT_EQ(entry->status.flags & (lt::torrent_flags::paused | lt::torrent_flags::auto_managed),
              flagsBefore & (lt::torrent_flags::paused | lt::torrent_flags::auto_managed));
    EXPECT_TRUE(containers.statusList.empty());

    const lt::torrent_handle handle = loopback.session->find_torrent(hash);
    // The auto-managed flag is cleared first; otherwise the session's queue could resume the
    // torrent, and the paused flag might never be seen.
    handle.unset_flags(lt::torrent_flags::auto_managed);
    handle.pause();
    ASSERT_TRUE(PumpAlerts(loopback.engine, containers,
                           [&] { return bool(entry->status.flags & lt::torrent_flags::paused); }));
    // A single entry is added to the rebuilt list, and it is the same object as before, so a
    // rebuild reuses existing entries.
    ASSERT_EQ(containers.statusList.size(), 1u);
    EXPECT_EQ(containers.statusList.front(), entry);
    // The pause asked for resume data; its answer brings the count back.
    ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] {
        return loopback.engine.PendingResumeSaves() == 0 && fs::exists(sandbox.Store() / (HexOf(hash) + ".resume"));
    }));
}

TEST(AlertHandling, TrackerErrorMarksOnlyTheProgramsOwnTorrents)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    // Nothing listens on port 1: every announce fails at once.
    const std::string tracker = "http://127.0.0.1:1/announce";
    const fs::path data = sandbox.Root() / "data";
    const std::vector<char> own = TorrentWithTracker(data, "own.bin", tracker);
    const std::vector<char> foreign = TorrentWithTracker(data, "foreign.bin", tracker);

    // A torrent of the session whose add answer the status thread never saw.
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(foreign, lt::from_span);
    params.save_path = data.string();
    loopback.session->add_torrent(std::move(params));
    // Its add answer is pumped into a separate container, so the containers used below never learn
    // about it.
    StatusContainers elsewhere;
    ASSERT_TRUE(PumpAlerts(loopback.engine, elsewhere,
                           [&] { return EntryOf(elsewhere, HashOfTorrent(foreign)) != nullptr; }));

    // Both torrents use the same data folder and tracker, so they differ only in how they were
    // added.
    ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "0", own, data));
    StatusContainers containers;
    const lt::sha1_hash ownHash = HashOfTorrent(own);
    bool marked = false;
    // The pump's result is not asserted here; marked is checked afterwards, so a timeout is
    // reported as a failed expectation.
    PumpAlerts(loopback.engine, containers, [&] {
        const StatusEntry* entry = EntryOf(containers, ownHash);
        // The fixed text, then the library's reason for the refused connection.
        marked = marked || (entry && entry->ShownError() == "Connection error: Connection refused");
        return marked;
    });
    EXPECT_TRUE(marked);
    // The foreign torrent's announces fail as well, yet only the torrent added through the engine
    // gets an entry.
    EXPECT_EQ(containers.statusSet.size(), 1u);
    EXPECT_EQ(EntryOf(containers, HashOfTorrent(foreign)), nullptr);
    EXPECT_EQ(containers.statusList.size(), 1u);
}

// The torrent of an add answer can leave the session before the status thread
// handles that answer (the user removed and re-added it quickly, say): the
// library then refuses every call on its handle. The status thread must go on.
TEST(AlertHandling, AddAnswerOfATorrentAlreadyGoneIsLeftOut)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    const fs::path data = sandbox.Root() / "data";
    const std::vector<char> gone = MakeTorrent(data, "gone.bin", {{"gone.bin", 40000}});
    const std::vector<char> kept = MakeTorrent(data, "kept.bin", {{"kept.bin", 40000}});
    const lt::sha1_hash goneHash = HashOfTorrent(gone);
    ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "0", gone, data));

    // No alert is popped meanwhile, so the add answer still waits.
    lt::torrent_handle handle;
    // One 20-second deadline covers both waiting loops.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!handle.is_valid() && std::chrono::steady_clock::now() < deadline) {
        // The handle is polled because the session adds the torrent in the background.
        handle = loopback.session->find_torrent(goneHash);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(handle.is_valid());
    // The torrent is removed while its add answer is still in the queue, so the answer later
    // refers to a handle that is no longer valid.
    loopback.session->remove_torrent(handle);
    while (handle.is_valid() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(handle.is_valid());

    // The kept torrent's add answer is queued after the gone one, so the pump can reach it only by
    // getting past the stale answer.
    ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "1", kept, data));
    StatusContainers containers;
    bool handled = false;
    // Any exception from the stale handle would escape the pump, so the pump must finish without
    // one and still reach the kept torrent.
    EXPECT_NO_THROW(handled = PumpAlerts(loopback.engine, containers,
                                         [&] { return EntryOf(containers, HashOfTorrent(kept)) != nullptr; }));
    EXPECT_TRUE(handled);
    // The gone torrent gets no entry at all, and the list holds only the kept one.
    EXPECT_EQ(EntryOf(containers, goneHash), nullptr);
    EXPECT_EQ(containers.statusList.size(), 1u);
}
