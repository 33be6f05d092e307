// The engine's disk back-end: driven call by call on an io_context of the
// test's own, and in real sessions on loopback, seeding and downloading
// torrents whose files cross pieces.
#include "EngineTestSupport.h"

#include "engine/EngineDiskIo.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/storage_defs.hpp>
#include <libtorrent/torrent_status.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

namespace lt = libtorrent;

namespace {

// Piece length of every torrent these tests make: 65536 bytes. A full piece is four blocks of
// kBlock, and piece p starts at byte p * kPiece of the torrent.
constexpr int kPiece = 64 * 1024;
// Size of each write handed to the back-end. Only the torrent's final block can be shorter,
// because Write trims it to the bytes left.
constexpr int kBlock = 16 * 1024;

// A torrent made from files under the sandbox, and the back-end with one
// storage for it, saving into its own folder.
struct BackEnd {
    // Builds the torrent under sandbox/source with the name "t", so its files land under save/t.
    // content is the files' bytes joined in the order given, and Write, Read and the checks index
    // it as the torrent's byte stream. Priorities go straight into the storage parameters; by
    // default the list is empty.
    explicit BackEnd(const std::vector<TestFile>& files,
                     lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities = {})
    {
        const std::vector<char> bytes = MakeTorrent(sandbox.Root() / "source", "t", files, kPiece);
        info = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
        for (const TestFile& file : files) content += FileContent(file.path, file.size);
        save = sandbox.Root() / "save";
        fs::create_directories(save);
        // Members are built in declaration order before this body runs, so sandbox, ios, settings
        // and counters already exist when the back-end is made from them. Nothing the back-end
        // posts runs until a test polls ios.
        disk = MakeEngineDiskIo(ios, settings, counters);
        const std::string savePath = save.string();
        // Sparse mode with no renamed-file map; the v1 info hash identifies the storage.
        lt::storage_params params(info->files(), nullptr, savePath, lt::storage_mode_sparse, priorities,
                                  info->info_hashes().v1);
        // The holder keeps the storage's slot in the back-end; its index is what every async call
        // below names.
        holder = disk->new_torrent(params, nullptr);
        storage = static_cast<lt::storage_index_t>(holder);
    }
    // The order of these steps matters. Releasing the holder removes the storage, abort(true)
    // stops the back-end, and the final poll runs whatever answers those post. All of this happens
    // while ios, disk and answers still live, since members are destroyed only after this body.
    ~BackEnd()
    {
        holder.reset();
        disk->abort(true);
        ios.poll();
    }

    // Hands block `block` of `piece` to the back-end; its answer goes to `answers`.
    void Write(int piece, int block)
    {
        // The offset in the torrent is piece * kPiece + block * kBlock. For example, piece 3 block
        // 0 of a torrent of 3 * kPiece + 5000 bytes is at 196608 with 5000 bytes left, so the
        // length becomes 5000 rather than 16384.
        lt::peer_request request;
        request.piece = lt::piece_index_t(piece);
        request.start = block * kBlock;
        const int64_t offset = int64_t(piece) * kPiece + request.start;
        request.length = static_cast<int>(std::min<int64_t>(kBlock, int64_t(content.size()) - offset));
        // The data points into content, which lives as long as the fixture. The answer records
        // only "write piece/block", plus the error message when there is one, so tests compare
        // answers as plain strings in the order the back-end gave them.
        disk->async_write(storage, request, content.data() + offset, nullptr,
                          [this, piece, block](lt::storage_error const& error) {
                              answers.push_back("write " + std::to_string(piece) + "/" + std::to_string(block) +
                                                (error ? " " + error.ec.message() : ""));
                          });
    }
    // Asks for the piece's v1 hash alone, with no v2 block hashes. It records whether the hash
    // matches the torrent's, plus any error, as "hash p good" or "hash p bad".
    void Hash(int piece)
    {
        disk->async_hash(storage, lt::piece_index_t(piece), {}, lt::disk_interface::v1_hash,
                         [this](lt::piece_index_t piece, lt::sha1_hash const& hash, lt::storage_error const& error) {
                             const bool good = hash == info->hash_for_piece(piece);
                             answers.push_back("hash " + std::to_string(static_cast<int>(piece)) +
                                               (good ? " good" : " bad") + (error ? " " + error.ec.message() : ""));
                         });
    }
    // Reads `length` bytes at `offset` of the torrent, as a peer asks for them.
    std::string Read(int64_t offset, int length)
    {
        // The offset splits into piece and start; for example, offset 99000 gives piece 1, start
        // 33464. The caller keeps offset + length within one piece.
        lt::peer_request request;
        request.piece = lt::piece_index_t(static_cast<int>(offset / kPiece));
        request.start = static_cast<int>(offset % kPiece);
        request.length = length;
        // Stays as set when the answer is not posted during the poll below, which only runs
        // handlers already ready.
        std::string got = "(no answer)";
        // The callback writes to a local through a reference, so the answer counts only if it
        // arrives within this call's poll.
        disk->async_read(storage, request,
                         [&got, length](lt::disk_buffer_holder block, lt::storage_error const& error) {
                             got = error ? "error " + error.ec.message() : std::string(block.data(), length);
                         });
        // Calling restart after poll lets later poll or run calls do work again once the context
        // has run out of handlers and stopped.
        ios.poll();
        ios.restart();
        return got;
    }
    // Runs every handler that is ready now, then hands back and empties the answers gathered since
    // the last call. Answers posted later wait for the next Run.
    std::vector<std::string> Run()
    {
        ios.poll();
        ios.restart();
        return std::exchange(answers, {});
    }
    // What lies on disk at `offset` of the file at `path` (empty when it is absent or shorter).
    std::string OnDisk(const fs::path& path, int64_t offset, int64_t length)
    {
        // Reads the whole file. A missing file, or one ending before offset + length, gives an
        // empty string; for example, a 65536-byte file asked for offset 65536, length 65536.
        const std::string bytes = fs::exists(path) ? ReadBytes(path) : std::string();
        if (int64_t(bytes.size()) < offset + length) return std::string();
        return bytes.substr(offset, length);
    }

    // Declared first so it is built before, and destroyed after, everything that uses its folders.
    Sandbox sandbox;
    std::shared_ptr<lt::torrent_info> info;
    // All files' bytes joined; every block written and every read checked is a slice of it.
    std::string content;
    fs::path save;
    // The back-end's own context: its answers run only when a test polls or runs it.
    lt::io_context ios;
    lt::settings_pack settings;
    lt::counters counters;
    std::unique_ptr<lt::disk_interface> disk;
    // Keeps the storage registered; the destructor resets it before the abort.
    lt::storage_holder holder;
    lt::storage_index_t storage{};
    // Answers recorded by Write and Hash since the last Run.
    std::vector<std::string> answers;
};

}  // namespace

TEST(EngineDiskIo, AWholePieceIsCheckedFromMemoryAndThenWrittenBeforeItsWritesAreAnswered)
{
    BackEnd backEnd({{"t", 3 * kPiece + 5000}});
    const fs::path file = backEnd.save / "t";
    // The blocks arrive out of order, and none of their writes may be answered while the piece is
    // incomplete.
    for (int block : {2, 0, 3, 1}) backEnd.Write(1, block);
    EXPECT_EQ(backEnd.Run(), std::vector<std::string>{}) << "a write was answered before the piece was whole";
    // Once written, piece 1 would make the file at least 2 * kPiece long, so an empty result means
    // none of its bytes has reached the file yet.
    EXPECT_TRUE(backEnd.OnDisk(file, kPiece, kPiece).empty()) << "the piece went to disk block by block";

    backEnd.Hash(1);
    // The four writes are answered in block order, though given as 2, 0, 3, 1, and all before the
    // hash answer.
    EXPECT_EQ(backEnd.Run(),
              (std::vector<std::string>{"write 1/0", "write 1/1", "write 1/2", "write 1/3", "hash 1 good"}));
    EXPECT_TRUE(backEnd.OnDisk(file, kPiece, kPiece) == backEnd.content.substr(kPiece, kPiece));

    // The short last piece: one block and a part of one.
    backEnd.Write(3, 0);
    // Piece 3 is 5000 bytes, a single short block, so one write makes it whole.
    backEnd.Hash(3);
    EXPECT_EQ(backEnd.Run(), (std::vector<std::string>{"write 3/0", "hash 3 good"}));
    // The file ends exactly at the torrent's end, not rounded up to a block or a piece.
    EXPECT_EQ(ReadBytes(file).size(), size_t(3 * kPiece + 5000));
    EXPECT_TRUE(backEnd.OnDisk(file, 3 * kPiece, 5000) == backEnd.content.substr(3 * kPiece, 5000));
}

// Two of four blocks are written with no hash, so the back-end must write them on its own after a
// delay. The loop therefore runs the context in 100 ms slices for up to 20 seconds, collecting
// answers until both have come.
TEST(EngineDiskIo, APieceThatStaysIncompleteIsWrittenAfterAWhileAndItsWritesAnswered)
{
    BackEnd backEnd({{"t", 2 * kPiece}});
    backEnd.Write(0, 0);
    backEnd.Write(0, 2);
    std::vector<std::string> answers;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        // run_for may leave the context stopped, so restart comes before the next slice.
        backEnd.ios.run_for(100ms);
        backEnd.ios.restart();
        for (auto& answer : std::exchange(backEnd.answers, {})) answers.push_back(answer);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"write 0/0", "write 0/2"}));
    const fs::path file = backEnd.save / "t";
    EXPECT_TRUE(backEnd.OnDisk(file, 0, kBlock) == backEnd.content.substr(0, kBlock));
    EXPECT_TRUE(backEnd.OnDisk(file, 2 * kBlock, kBlock) == backEnd.content.substr(2 * kBlock, kBlock));

    // The piece checked once whole is read back from the disk, as before.
    backEnd.Write(0, 1);
    backEnd.Write(0, 3);
    // The hash needs blocks 0 and 2 from the file and blocks 1 and 3 from memory. A good hash
    // shows the flushed blocks read back right.
    backEnd.Hash(0);
    EXPECT_EQ(backEnd.Run(), (std::vector<std::string>{"write 0/1", "write 0/3", "hash 0 good"}));
}

// Each listed call is made while block 1 of piece 1 is held unanswered, and it must first write
// and answer that block. A fresh fixture per call keeps one call's effects from reaching the next.
TEST(EngineDiskIo, EveryOtherCallOnATorrentFirstWritesWhatIsHeldOfIt)
{
    using Call = std::function<void(BackEnd&)>;
    // "read" asks for the very block held, since offset kPiece + kBlock is piece 1, block 1.
    // "move" targets the save folder already in use, and "abort" is followed by the destructor's
    // own abort.
    const std::vector<std::pair<std::string, Call>> calls = {
        {"read", [](BackEnd& b) { b.Read(kPiece + kBlock, kBlock); }},
        {"stop", [](BackEnd& b) { b.disk->async_stop_torrent(b.storage, [] {}); }},
        {"release", [](BackEnd& b) { b.disk->async_release_files(b.storage, [] {}); }},
        {"priorities",
         [](BackEnd& b) {
             b.disk->async_set_file_priority(b.storage, {lt::default_priority},
                                             [](lt::storage_error const&, auto) {});
         }},
        {"clear piece", [](BackEnd& b) { b.disk->async_clear_piece(b.storage, lt::piece_index_t(1), [](auto) {}); }},
        {"move",
         [](BackEnd& b) {
             b.disk->async_move_storage(b.storage, b.save.string(), lt::move_flags_t::always_replace_files,
                                        [](lt::status_t, std::string const&, lt::storage_error const&) {});
         }},
        {"abort", [](BackEnd& b) { b.disk->abort(true); }},
    };
    for (const auto& [name, call] : calls) {
        BackEnd backEnd({{"t", 3 * kPiece}});
        backEnd.Write(1, 1);
        // A single poll is too soon for the delayed write seen in the previous test, so no answer
        // comes yet.
        EXPECT_EQ(backEnd.Run(), std::vector<std::string>{}) << name;
        call(backEnd);
        EXPECT_EQ(backEnd.Run(), std::vector<std::string>{"write 1/1"}) << name;
        // The block lands at its torrent offset in the torrent's one file.
        EXPECT_TRUE(backEnd.OnDisk(backEnd.save / "t", kPiece + kBlock, kBlock) == backEnd.content.substr(kPiece + kBlock, kBlock))
            << name;
    }
}

TEST(EngineDiskIo, ReadsFollowTheFilesAcrossPiecesRenamesMovesAndPartFiles)
{
    // Files that start and end inside pieces; the third is not downloaded.
    const std::vector<TestFile> files = {{"a.bin", 100000}, {"b.bin", 1}, {"c.bin", 70000}, {"d.bin", 5 * kBlock + 7}};
    // File offsets are a.bin 0–99999, b.bin 100000, c.bin 100001–170000 and d.bin 170001–251927.
    // That makes four pieces, the last 55320 bytes long. c.bin shares pieces 1 and 2 with its
    // neighbours, so those pieces carry bytes of a file marked dont_download.
    BackEnd backEnd(files, {lt::default_priority, lt::default_priority, lt::dont_download, lt::default_priority});
    const int pieces = backEnd.info->num_pieces();
    // Every piece is written block by block and hashed, including the two that carry c.bin's
    // bytes.
    for (int piece = 0; piece < pieces; ++piece) {
        const int size = backEnd.info->piece_size(lt::piece_index_t(piece));
        // The bound uses the piece's own size, so the 55320-byte last piece gets four blocks, the
        // last one 6168 bytes after Write trims it.
        for (int block = 0; block * kBlock < size; ++block) backEnd.Write(piece, block);
        backEnd.Hash(piece);
    }
    // Any answer carrying an error message or a failed hash is reported with its text.
    for (const std::string& answer : backEnd.Run()) {
        EXPECT_TRUE(answer.find("error") == std::string::npos && answer.find("bad") == std::string::npos) << answer;
    }
    // c.bin's bytes were written, yet its file must not exist under save/t.
    EXPECT_FALSE(fs::exists(backEnd.save / "t" / "c.bin")) << "a file not downloaded was made";

    // Each block, and blocks that straddle files, the one in the part file included.
    const auto everyRead = [&](const std::string& when) {
        const int64_t total = int64_t(backEnd.content.size());
        // The offsets are 0, then 99000 (a.bin's end, b.bin's byte and c.bin's start) and 92000
        // (a.bin's end). Next come 160001 (c.bin's tail into d.bin) and 169901 (c.bin's last 100
        // bytes into d.bin). The last two are the torrent's final block and its last 7 bytes.
        for (int64_t offset : {int64_t(0), int64_t(99000), int64_t(100000 - 8000), int64_t(100001 + 60000),
                               int64_t(170001 - 100), total - 7 - kBlock, total - 7}) {
            const int length = static_cast<int>(std::min<int64_t>(kBlock, total - offset));
            // Reads are cut at the piece end. Offset 99000 lies in piece 1, which ends at 131072,
            // so the full 16384 bytes are read; offset total - 7 gives length 7.
            const int64_t pieceEnd = (offset / kPiece + 1) * kPiece;
            const int within = static_cast<int>(std::min<int64_t>(length, pieceEnd - offset));
            EXPECT_TRUE(backEnd.Read(offset, within) == backEnd.content.substr(offset, within))
                << when << ", offset " << offset;
        }
    };
    everyRead("as written");

    std::string renamedTo;
    // The new name is relative to the save folder and keeps the torrent's "t" folder. The answer
    // records the name the back-end reports, or the error.
    backEnd.disk->async_rename_file(backEnd.storage, lt::file_index_t(0), "t/renamed-a.bin",
                                    [&](std::string const& name, lt::file_index_t, lt::storage_error const& error) {
                                        renamedTo = error ? "error " + error.ec.message() : name;
                                    });
    backEnd.Run();
    ASSERT_EQ(renamedTo, "t/renamed-a.bin");
    ASSERT_TRUE(fs::exists(backEnd.save / "t" / "renamed-a.bin"));
    // Reads must find a.bin's bytes under its new name.
    everyRead("after a rename");

    const fs::path elsewhere = backEnd.sandbox.Root() / "elsewhere";
    std::string movedTo;
    // The answer records the new save path the back-end reports, or the error.
    backEnd.disk->async_move_storage(backEnd.storage, elsewhere.string(), lt::move_flags_t::always_replace_files,
                                     [&](lt::status_t, std::string const& path, lt::storage_error const& error) {
                                         movedTo = error ? "error " + error.ec.message() : path;
                                     });
    backEnd.Run();
    ASSERT_EQ(movedTo, elsewhere.string());
    // The renamed file must be gone from the old folder, and the reads must follow to the new one.
    ASSERT_FALSE(fs::exists(backEnd.save / "t" / "renamed-a.bin"));
    everyRead("after a move");

    // A file gone from under the torrent is told as the back-end tells it.
    std::string deleted;
    // The message is kept but not checked; only the file's absence and the later read are checked.
    backEnd.disk->async_delete_files(backEnd.storage, lt::session::delete_files,
                                     [&](lt::storage_error const& error) { deleted = error.ec.message(); });
    backEnd.Run();
    EXPECT_FALSE(fs::exists(elsewhere / "t" / "d.bin"));
    // A read of the last 7 bytes, inside d.bin, must now come back as "error " followed by a
    // message. rfind at 0 tests that prefix.
    EXPECT_EQ(backEnd.Read(int64_t(backEnd.content.size()) - 7, 7).rfind("error ", 0), 0u);
}

namespace {

std::unique_ptr<lt::session> MakeSession(bool engineBackEnd)
{
    lt::session_params params(QuietSessionPack());
    // Without this setting the session keeps the library's own back-end.
    if (engineBackEnd) params.disk_io_constructor = MakeEngineDiskIo;
    return std::make_unique<lt::session>(std::move(params));
}

}  // namespace

TEST(EngineDiskIo, SeedsAndDownloadsAgainstTheLibrarysOwnBackEnd)
{
    // Which side uses the engine's back-end.
    for (const bool engineSeeds : {true, false}) {
        // Each round has one session seed and the other download, with the engine's back-end on
        // the side the flag names. The downloaded files must match the generated content byte for
        // byte.
        SCOPED_TRACE(engineSeeds ? "the engine's back-end seeds" : "the engine's back-end downloads");
        Sandbox sandbox;
        const std::vector<TestFile> files = {
            {"a.bin", 300000}, {"b.bin", 1}, {"c.bin", 5 * kPiece + 12345}, {"d.bin", kBlock}};
        // MakeTorrent is given sandbox/seed, the same save path the seeder uses below, and
        // seed_mode serves those files as they are.
        const std::vector<char> bytes = MakeTorrent(sandbox.Root() / "seed", "t", files, kPiece);
        auto info = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
        std::unique_ptr<lt::session> seeder = MakeSession(engineSeeds);
        std::unique_ptr<lt::session> leecher = MakeSession(!engineSeeds);

        lt::add_torrent_params seed;
        seed.ti = info;
        seed.save_path = (sandbox.Root() / "seed").string();
        seed.flags = lt::torrent_flags::seed_mode;
        seeder->add_torrent(seed);
        lt::add_torrent_params leech;
        leech.ti = info;
        leech.save_path = (sandbox.Root() / "leech").string();
        // Flags cleared to none, so none of the library's default flags apply to the download.
        leech.flags = {};
        lt::torrent_handle handle = leecher->add_torrent(leech);

        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool done = false;
        // Polls every 100 ms for up to 60 seconds; is_seeding marks the download complete.
        while (!done && std::chrono::steady_clock::now() < deadline) {
            const lt::torrent_status status = handle.status();
            done = status.is_seeding;
            // While the leecher has no peer, it is pointed at the seeder's listen port on
            // loopback; this is the only introduction the test makes.
            if (!done && status.num_peers == 0) {
                handle.connect_peer(
                    {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder->listen_port())});
            }
            if (!done) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(done) << "the download did not end";
        for (const TestFile& file : files) {
            // Downloaded files lie under leech/t, the torrent's name folder.
            EXPECT_TRUE(ReadBytes(sandbox.Root() / "leech" / "t" / file.path) == FileContent(file.path, file.size))
                << file.path << " differs";
        }
        { lt::session_proxy proxy = leecher->abort(); }
        { lt::session_proxy proxy = seeder->abort(); }
    }
}

// A removal while another program keeps swapping a subfolder of the torrent,
// and the save folder itself, for links to the user's own files of the same
// names: nothing outside the save folder is deleted.
TEST(EngineDiskIo, ARemovalReachesNothingOutsideTheSaveFolderWhileFoldersTurnIntoLinks)
{
    std::vector<TestFile> files;
    // Two hundred small files under sub, plus one at the top, give the removal enough work to
    // overlap the swaps.
    for (int i = 0; i < 200; ++i) files.push_back({"sub/f" + std::to_string(i), 10});
    files.push_back({"top.bin", 10});
    // The race may or may not hit in any given run, so it is repeated 30 times with a fresh
    // fixture. The first run that loses a user file stops the test.
    for (int run = 0; run < 30; ++run) {
        BackEnd backEnd(files);
        const fs::path root = backEnd.sandbox.Root();
        const fs::path own = root / "own";
        // The torrent's files, and the user's own under the same names.
        for (const TestFile& file : files) {
            // Both trees hold the same relative paths with different contents. A file that reads
            // back "user's own" was neither deleted nor overwritten.
            WriteBytes(backEnd.save / "t" / file.path, "torrent's");
            WriteBytes(own / "t" / file.path, "user's own");
        }
        std::atomic<bool> stop{false};
        // Errors are ignored since each step races with the removal. Each turn swaps sub for a
        // link to own/t/sub, then the save folder for a link to own, restoring each after a 20 µs
        // pause.
        std::thread swapper([&] {
            std::error_code ignored;
            while (!stop) {
                fs::rename(backEnd.save / "t" / "sub", root / "sub.away", ignored);
                fs::create_directory_symlink(own / "t" / "sub", backEnd.save / "t" / "sub", ignored);
                std::this_thread::sleep_for(20us);
                fs::remove(backEnd.save / "t" / "sub", ignored);
                fs::rename(root / "sub.away", backEnd.save / "t" / "sub", ignored);
                fs::rename(backEnd.save, root / "save.away", ignored);
                fs::create_directory_symlink(own, backEnd.save, ignored);
                std::this_thread::sleep_for(20us);
                fs::remove(backEnd.save, ignored);
                fs::rename(root / "save.away", backEnd.save, ignored);
            }
        });
        bool answered = false;
        // The answer only records that it came; which files the removal reached is judged
        // afterwards by the user's copies.
        backEnd.disk->async_delete_files(backEnd.storage, lt::session::delete_files,
                                         [&](lt::storage_error const&) { answered = true; });
        backEnd.Run();
        // The swapper runs throughout the removal and stops only once Run has returned.
        stop = true;
        swapper.join();
        EXPECT_TRUE(answered);
        int kept = 0;
        // Each of the 201 user files must still read "user's own".
        for (const TestFile& file : files) kept += ReadBytes(own / "t" / file.path) == "user's own" ? 1 : 0;
        ASSERT_EQ(kept, int(files.size())) << "run " << run << ": the user's files were deleted through a link";
    }
}

namespace {

// Pops the session's alerts until `done` says one was the awaited one.
bool AwaitAlert(lt::session& session, const std::function<bool(lt::alert*)>& done, std::chrono::seconds limit = 30s)
{
    // Each round waits at most 100 ms for an alert, then takes every pending one. The first alert
    // for which done returns true ends the wait, and later alerts in that batch are not passed to
    // done.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        session.wait_for_alert(100ms);
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            if (done(alert)) return true;
        }
    }
    // No awaited alert came within the limit.
    return false;
}

// Runs until `done`, introducing the leecher to the seeder while it has no peer.
bool DownloadUntil(lt::torrent_handle& handle, lt::session& seeder, const std::function<bool(const lt::torrent_status&)>& done,
                   std::chrono::seconds limit = 60s)
{
    // Checks the status every 100 ms for up to the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const lt::torrent_status status = handle.status();
        if (done(status)) return true;
        // A torrent in error gets no new connection; one without peers is pointed at the seeder on
        // loopback.
        if (status.num_peers == 0 && !status.errc) {
            handle.connect_peer(
                {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.listen_port())});
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// The torrent's bytes as they lie under `folder` (a missing or short file reads as zeros).
std::string BytesOnDisk(const lt::torrent_info& info, const fs::path& folder)
{
    // Joins each file's bytes in torrent order, padded with zeros or cut to the file's size, so
    // piece p starts at byte p times the piece length. Bytes that never reached a file read as
    // zeros in their piece.
    std::string all;
    // file_path includes the torrent's "t" folder, so folder is the save path itself.
    for (lt::file_index_t file : info.files().file_range()) {
        std::string bytes = fs::exists(folder / info.files().file_path(file)) ? ReadBytes(folder / info.files().file_path(file)) : "";
        bytes.resize(static_cast<size_t>(info.files().file_size(file)), '\0');
        all += bytes;
    }
    return all;
}

}  // namespace

TEST(EngineDiskIo, AFullOrFillingDiskIsToldAndNoPieceIsClaimedThatIsNotOnDisk)
{
    // The body is the EngineDiskIoInsideNamespace test of the same name, which the macro is given
    // with its suite.
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("EngineDiskIoInsideNamespace.AFullOrFillingDiskIsToldAndNoPieceIsClaimedThatIsNotOnDisk");
}

TEST(EngineDiskIoInsideNamespace, AFullOrFillingDiskIsToldAndNoPieceIsClaimedThatIsNotOnDisk)
{
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    // Loopback is brought up first; an empty answer from BringUp is taken as success.
    ASSERT_EQ(netns::BringUp("lo"), "");
    // Files from a few hundred bytes to several MiB, on a disk of 1 MiB:
    // full from the start, or filling as the download goes.
    // Pieces made of small files alone come first.
    std::vector<TestFile> files = {{"a.txt", 300}};
    // a.txt and the fifty small files hold 146525 bytes, a little over two pieces, before b.bin.
    // c.bin alone is over 3 MiB, more than the 1 MiB disk holds.
    for (int i = 0; i < 50; ++i) files.push_back({"small/" + std::to_string(i) + ".txt", 2900 + i});
    for (const TestFile& file : std::vector<TestFile>{{"b.bin", 5000}, {"c.bin", 3 * 1024 * 1024 + 123}, {"d.txt", 700}}) {
        files.push_back(file);
    }
    // Two rounds: a disk filled with filler before the download starts, or one left empty to fill
    // as it goes.
    for (const bool fullAtStart : {true, false}) {
        SCOPED_TRACE(fullAtStart ? "a full disk" : "a disk that fills");
        Sandbox sandbox;
        const std::vector<char> bytes = MakeTorrent(sandbox.Root() / "seed", "t", files, kPiece);
        auto info = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
        const fs::path downloads = sandbox.Root() / "downloads";
        fs::create_directories(downloads);
        // A 1 MiB tmpfs is mounted over the downloads folder; if the mount fails, errno's text is
        // printed.
        ASSERT_EQ(::mount("tmpfs", downloads.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        if (fullAtStart) {
            const std::string chunk(4096, 'x');
            std::FILE* filler = std::fopen((downloads / "filler").c_str(), "wb");
            ASSERT_TRUE(filler);
            // Writes 4096-byte chunks until a write or a flush falls short, leaving the tmpfs
            // full.
            while (std::fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() && std::fflush(filler) == 0) {
            }
            std::fclose(filler);
        }
        // The seeder uses the library's own back-end; only the leecher uses the engine's.
        std::unique_ptr<lt::session> seeder = MakeSession(false);
        lt::add_torrent_params seed;
        seed.ti = info;
        seed.save_path = (sandbox.Root() / "seed").string();
        seed.flags = lt::torrent_flags::seed_mode;
        seeder->add_torrent(seed);
        lt::settings_pack pack = QuietSessionPack();
        // Status and storage alerts are let through, among them the resume-data answers awaited
        // below.
        pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(lt::alert_category::status | lt::alert_category::storage));
        lt::session_params params(pack);
        params.disk_io_constructor = MakeEngineDiskIo;
        lt::session leecher(std::move(params));
        lt::add_torrent_params leech;
        leech.ti = info;
        leech.save_path = downloads.string();
        // The pieces of small files first: a write the system refuses only
        // as the file is closed would pass unseen in them.
        leech.flags = lt::torrent_flags::sequential_download;
        lt::torrent_handle handle = leecher.add_torrent(leech);

        // Told: the torrent stops with the disk's error.
        ASSERT_TRUE(DownloadUntil(handle, *seeder, [](const lt::torrent_status& s) { return bool(s.errc); }));
        // The torrent's error must be no_space_on_device, and its message is shown otherwise.
        EXPECT_EQ(handle.status().errc, boost::system::errc::no_space_on_device) << handle.status().errc.message();
        // What the resume data claim is on disk.
        handle.save_resume_data(lt::torrent_handle::flush_disk_cache);
        // Stays empty when saving fails, so no piece is claimed in that case.
        lt::add_torrent_params resume;
        // Ends on either a saved or a failed resume-data alert; only the saved one fills resume.
        ASSERT_TRUE(AwaitAlert(leecher, [&](lt::alert* alert) {
            if (auto* saved = lt::alert_cast<lt::save_resume_data_alert>(alert)) resume = saved->params;
            return lt::alert_cast<lt::save_resume_data_alert>(alert) || lt::alert_cast<lt::save_resume_data_failed_alert>(alert);
        }));
        // The bytes that did reach the 1 MiB disk, laid out by torrent offset.
        const std::string onDisk = BytesOnDisk(*info, downloads);
        int claimed = 0;
        for (lt::piece_index_t piece : info->piece_range()) {
            // Pieces past the end of have_pieces count as not claimed.
            if (piece >= resume.have_pieces.end_index() || !resume.have_pieces[piece]) continue;
            ++claimed;
            // Every piece starts at piece * kPiece; for example, piece 3 is hashed from byte
            // 196608 for piece_size bytes.
            const int64_t at = static_cast<int64_t>(static_cast<int>(piece)) * kPiece;
            EXPECT_TRUE(lt::hasher(onDisk.data() + at, info->piece_size(piece)).final() == info->hash_for_piece(piece))
                << "piece " << static_cast<int>(piece) << " is claimed but not on disk";
        }
        // Nothing could be written on a disk that was full from the start, so no piece may be
        // claimed.
        if (fullAtStart) {
            EXPECT_EQ(claimed, 0);
        }

        // Room is made, and the start goes on to the end, every byte right.
        fs::remove(downloads / "filler");
        // The filler goes and the tmpfs grows to 16 MiB, room for the whole torrent of about 3.3
        // MiB.
        ASSERT_EQ(::mount(nullptr, downloads.c_str(), nullptr, MS_REMOUNT, "size=16m"), 0) << std::strerror(errno);
        // The error is cleared, upload mode is switched off in case it was set, and the torrent is
        // resumed.
        handle.clear_error();
        handle.unset_flags(lt::torrent_flags::upload_mode);
        handle.resume();
        EXPECT_TRUE(DownloadUntil(handle, *seeder, [](const lt::torrent_status& s) { return s.is_seeding; }))
            << handle.status().errc.message();
        // Every file must match in full, including those whose pieces were written before the disk
        // filled.
        for (const TestFile& file : files) {
            EXPECT_TRUE(ReadBytes(downloads / "t" / file.path) == FileContent(file.path, file.size)) << file.path;
        }
        { lt::session_proxy proxy = leecher.abort(); }
        { lt::session_proxy proxy = seeder->abort(); }
        ::umount2(downloads.c_str(), MNT_DETACH);
    }
}

TEST(EngineDiskIo, ASeededFileSwappedForAFifoADeviceOrALinkIsNotServed)
{
    // The body is the EngineDiskIoInsideNamespace test of the same name, handed over as above.
    ORVO_RUN_IN_OWN_NETWORK_NAMESPACE("EngineDiskIoInsideNamespace.ASeededFileSwappedForAFifoADeviceOrALinkIsNotServed");
}

TEST(EngineDiskIoInsideNamespace, ASeededFileSwappedForAFifoADeviceOrALinkIsNotServed)
{
    // The engine's back-end seeds four one-file torrents. Once seeding, three files are swapped
    // for a FIFO, a bind mount of /dev/zero and a symlink to a secret file. The plain torrent must
    // still download, each swapped one must raise a file error, and no secret byte may arrive.
    ORVO_REQUIRE_OWN_NETWORK_NAMESPACE();
    ASSERT_EQ(netns::BringUp("lo"), "");
    Sandbox sandbox;
    const fs::path seedData = sandbox.Root() / "seed";
    const fs::path secret = sandbox.Root() / "secret";
    // Fills four pieces of kPiece, the last one 3392 bytes long.
    constexpr int kSize = 200000;
    WriteBytes(secret, std::string(kSize, 'S'));
    // The engine's back-end seeds; each torrent's one file is then swapped,
    // but the plain one's.
    lt::settings_pack pack = QuietSessionPack();
    // Storage alerts carry the file errors awaited below.
    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(lt::alert_category::storage));
    lt::session_params params(pack);
    params.disk_io_constructor = MakeEngineDiskIo;
    auto seeder = std::make_unique<lt::session>(std::move(params));
    std::unique_ptr<lt::session> leecher = MakeSession(false);
    const std::vector<std::string> names = {"fifo", "device", "link", "plain"};
    std::map<std::string, lt::torrent_handle> seeded, leeched;
    for (const std::string& name : names) {
        // Each torrent is made under seed/<name>, holding one file f.bin of kSize bytes.
        const std::vector<char> bytes = MakeTorrent(seedData, name, {{"f.bin", kSize}}, kPiece);
        lt::add_torrent_params seed;
        seed.ti = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
        seed.save_path = seedData.string();
        // Without seed_mode the seeder checks the files it finds first, and the loop below waits
        // for that to end.
        seed.flags = {};
        seeded[name] = seeder->add_torrent(seed);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (const std::string& name : names) {
        // One 30-second deadline covers all four torrents.
        while (!seeded[name].status().is_seeding && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(seeded[name].status().is_seeding) << name;
        // Files the back-end holds open keep serving what they were; the
        // swap below meets files it opens anew.
        seeded[name].flush_cache();
    }
    // The regular file is replaced by a named pipe at the same path.
    fs::remove(seedData / "fifo" / "f.bin");
    ASSERT_EQ(::mkfifo((seedData / "fifo" / "f.bin").c_str(), 0644), 0) << std::strerror(errno);
    // Bind-mounting /dev/zero over the file makes its path lead to the device; it is unmounted at
    // the end.
    ASSERT_EQ(::mount("/dev/zero", (seedData / "device" / "f.bin").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    fs::remove(seedData / "link" / "f.bin");
    // The seeded path becomes a symlink to the secret's 200000 'S' bytes.
    fs::create_symlink(secret, seedData / "link" / "f.bin");

    for (const std::string& name : names) {
        lt::add_torrent_params leech;
        // The leecher copies the seeder's torrent_info, so both sides name the same torrent.
        leech.ti = std::make_shared<lt::torrent_info>(*seeded[name].torrent_file());
        leech.save_path = (sandbox.Root() / "leech").string();
        leech.flags = {};
        leeched[name] = leecher->add_torrent(leech);
    }
    // The other torrents go on; each swapped one is told as the file's error.
    EXPECT_TRUE(DownloadUntil(leeched["plain"], *seeder, [](const lt::torrent_status& s) { return s.is_seeding; }));
    std::set<std::string> told;
    // On each alert, the three other leechers are pointed at the seeder again, so they keep asking
    // for pieces. Each file error adds the erroring torrent's name, and the wait ends once all
    // three are in. The set comparison below, not this call's result, is the check.
    AwaitAlert(*seeder, [&](lt::alert* alert) {
        if (auto* error = lt::alert_cast<lt::file_error_alert>(alert)) told.insert(error->handle.status().name);
        for (const std::string name : {"fifo", "device", "link"}) {
            leeched[name].connect_peer(
                {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder->listen_port())});
        }
        return told.size() == 3;
    });
    EXPECT_EQ(told, (std::set<std::string>{"device", "fifo", "link"}));
    // Nothing foreign reached the peer: no piece failed its check, no byte of
    // the secret came.
    for (const std::string& name : names) {
        const lt::torrent_status status = leeched[name].status();
        // A piece served from the FIFO, the zero device or the secret would fail the leecher's
        // check and count here.
        EXPECT_EQ(status.total_failed_bytes, 0) << name;
        const fs::path got = sandbox.Root() / "leech" / name / "f.bin";
        if (fs::exists(got)) {
            // Any run of four 'S' bytes in what arrived would be the secret's.
            EXPECT_EQ(ReadBytes(got).find("SSSS"), std::string::npos) << name;
        }
    }
    // The secret must be untouched as well as unsent.
    EXPECT_EQ(ReadBytes(secret), std::string(kSize, 'S'));
    { lt::session_proxy proxy = leecher->abort(); }
    { lt::session_proxy proxy = seeder->abort(); }
    ::umount2((seedData / "device" / "f.bin").c_str(), MNT_DETACH);
}
