// The engine's disk back-end: driven call by call on an io_context of the
// test's own, and in real sessions on loopback, seeding and downloading
// torrents whose files cross pieces.
#include "EngineTestSupport.h"

#include "engine/EngineDiskIo.h"

#include <gtest/gtest.h>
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

#include <thread>

namespace lt = libtorrent;

namespace {

constexpr int kPiece = 64 * 1024;
constexpr int kBlock = 16 * 1024;

// A torrent made from files under the sandbox, and the back-end with one
// storage for it, saving into its own folder.
struct BackEnd {
    explicit BackEnd(const std::vector<TestFile>& files,
                     lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities = {})
    {
        const std::vector<char> bytes = MakeTorrent(sandbox.Root() / "source", "t", files, kPiece);
        info = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
        for (const TestFile& file : files) content += FileContent(file.path, file.size);
        save = sandbox.Root() / "save";
        fs::create_directories(save);
        disk = MakeEngineDiskIo(ios, settings, counters);
        const std::string savePath = save.string();
        lt::storage_params params(info->files(), nullptr, savePath, lt::storage_mode_sparse, priorities,
                                  info->info_hashes().v1);
        holder = disk->new_torrent(params, nullptr);
        storage = static_cast<lt::storage_index_t>(holder);
    }
    ~BackEnd()
    {
        holder.reset();
        disk->abort(true);
        ios.poll();
    }

    // Hands block `block` of `piece` to the back-end; its answer goes to `answers`.
    void Write(int piece, int block)
    {
        lt::peer_request request;
        request.piece = lt::piece_index_t(piece);
        request.start = block * kBlock;
        const int64_t offset = int64_t(piece) * kPiece + request.start;
        request.length = static_cast<int>(std::min<int64_t>(kBlock, int64_t(content.size()) - offset));
        disk->async_write(storage, request, content.data() + offset, nullptr,
                          [this, piece, block](lt::storage_error const& error) {
                              answers.push_back("write " + std::to_string(piece) + "/" + std::to_string(block) +
                                                (error ? " " + error.ec.message() : ""));
                          });
    }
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
        lt::peer_request request;
        request.piece = lt::piece_index_t(static_cast<int>(offset / kPiece));
        request.start = static_cast<int>(offset % kPiece);
        request.length = length;
        std::string got = "(no answer)";
        disk->async_read(storage, request,
                         [&got, length](lt::disk_buffer_holder block, lt::storage_error const& error) {
                             got = error ? "error " + error.ec.message() : std::string(block.data(), length);
                         });
        ios.poll();
        ios.restart();
        return got;
    }
    std::vector<std::string> Run()
    {
        ios.poll();
        ios.restart();
        return std::exchange(answers, {});
    }
    // What lies on disk at `offset` of the file at `path` (empty when it is absent or shorter).
    std::string OnDisk(const fs::path& path, int64_t offset, int64_t length)
    {
        const std::string bytes = fs::exists(path) ? ReadBytes(path) : std::string();
        if (int64_t(bytes.size()) < offset + length) return std::string();
        return bytes.substr(offset, length);
    }

    Sandbox sandbox;
    std::shared_ptr<lt::torrent_info> info;
    std::string content;
    fs::path save;
    lt::io_context ios;
    lt::settings_pack settings;
    lt::counters counters;
    std::unique_ptr<lt::disk_interface> disk;
    lt::storage_holder holder;
    lt::storage_index_t storage{};
    std::vector<std::string> answers;
};

}  // namespace

TEST(EngineDiskIo, AWholePieceIsCheckedFromMemoryAndThenWrittenBeforeItsWritesAreAnswered)
{
    BackEnd backEnd({{"t", 3 * kPiece + 5000}});
    const fs::path file = backEnd.save / "t";
    for (int block : {2, 0, 3, 1}) backEnd.Write(1, block);
    EXPECT_EQ(backEnd.Run(), std::vector<std::string>{}) << "a write was answered before the piece was whole";
    EXPECT_TRUE(backEnd.OnDisk(file, kPiece, kPiece).empty()) << "the piece went to disk block by block";

    backEnd.Hash(1);
    EXPECT_EQ(backEnd.Run(),
              (std::vector<std::string>{"write 1/0", "write 1/1", "write 1/2", "write 1/3", "hash 1 good"}));
    EXPECT_TRUE(backEnd.OnDisk(file, kPiece, kPiece) == backEnd.content.substr(kPiece, kPiece));

    // The short last piece: one block and a part of one.
    backEnd.Write(3, 0);
    backEnd.Hash(3);
    EXPECT_EQ(backEnd.Run(), (std::vector<std::string>{"write 3/0", "hash 3 good"}));
    EXPECT_EQ(ReadBytes(file).size(), size_t(3 * kPiece + 5000));
    EXPECT_TRUE(backEnd.OnDisk(file, 3 * kPiece, 5000) == backEnd.content.substr(3 * kPiece, 5000));
}

TEST(EngineDiskIo, APieceThatStaysIncompleteIsWrittenAfterAWhileAndItsWritesAnswered)
{
    BackEnd backEnd({{"t", 2 * kPiece}});
    backEnd.Write(0, 0);
    backEnd.Write(0, 2);
    std::vector<std::string> answers;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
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
    backEnd.Hash(0);
    EXPECT_EQ(backEnd.Run(), (std::vector<std::string>{"write 0/1", "write 0/3", "hash 0 good"}));
}

TEST(EngineDiskIo, EveryOtherCallOnATorrentFirstWritesWhatIsHeldOfIt)
{
    using Call = std::function<void(BackEnd&)>;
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
        EXPECT_EQ(backEnd.Run(), std::vector<std::string>{}) << name;
        call(backEnd);
        EXPECT_EQ(backEnd.Run(), std::vector<std::string>{"write 1/1"}) << name;
        EXPECT_TRUE(backEnd.OnDisk(backEnd.save / "t", kPiece + kBlock, kBlock) == backEnd.content.substr(kPiece + kBlock, kBlock))
            << name;
    }
}

TEST(EngineDiskIo, ReadsFollowTheFilesAcrossPiecesRenamesMovesAndPartFiles)
{
    // Files that start and end inside pieces; the third is not downloaded.
    const std::vector<TestFile> files = {{"a.bin", 100000}, {"b.bin", 1}, {"c.bin", 70000}, {"d.bin", 5 * kBlock + 7}};
    BackEnd backEnd(files, {lt::default_priority, lt::default_priority, lt::dont_download, lt::default_priority});
    const int pieces = backEnd.info->num_pieces();
    for (int piece = 0; piece < pieces; ++piece) {
        const int size = backEnd.info->piece_size(lt::piece_index_t(piece));
        for (int block = 0; block * kBlock < size; ++block) backEnd.Write(piece, block);
        backEnd.Hash(piece);
    }
    for (const std::string& answer : backEnd.Run()) {
        EXPECT_TRUE(answer.find("error") == std::string::npos && answer.find("bad") == std::string::npos) << answer;
    }
    EXPECT_FALSE(fs::exists(backEnd.save / "t" / "c.bin")) << "a file not downloaded was made";

    // Each block, and blocks that straddle files, the one in the part file included.
    const auto everyRead = [&](const std::string& when) {
        const int64_t total = int64_t(backEnd.content.size());
        for (int64_t offset : {int64_t(0), int64_t(99000), int64_t(100000 - 8000), int64_t(100001 + 60000),
                               int64_t(170001 - 100), total - 7 - kBlock, total - 7}) {
            const int length = static_cast<int>(std::min<int64_t>(kBlock, total - offset));
            const int64_t pieceEnd = (offset / kPiece + 1) * kPiece;
            const int within = static_cast<int>(std::min<int64_t>(length, pieceEnd - offset));
            EXPECT_TRUE(backEnd.Read(offset, within) == backEnd.content.substr(offset, within))
                << when << ", offset " << offset;
        }
    };
    everyRead("as written");

    std::string renamedTo;
    backEnd.disk->async_rename_file(backEnd.storage, lt::file_index_t(0), "t/renamed-a.bin",
                                    [&](std::string const& name, lt::file_index_t, lt::storage_error const& error) {
                                        renamedTo = error ? "error " + error.ec.message() : name;
                                    });
    backEnd.Run();
    ASSERT_EQ(renamedTo, "t/renamed-a.bin");
    ASSERT_TRUE(fs::exists(backEnd.save / "t" / "renamed-a.bin"));
    everyRead("after a rename");

    const fs::path elsewhere = backEnd.sandbox.Root() / "elsewhere";
    std::string movedTo;
    backEnd.disk->async_move_storage(backEnd.storage, elsewhere.string(), lt::move_flags_t::always_replace_files,
                                     [&](lt::status_t, std::string const& path, lt::storage_error const& error) {
                                         movedTo = error ? "error " + error.ec.message() : path;
                                     });
    backEnd.Run();
    ASSERT_EQ(movedTo, elsewhere.string());
    ASSERT_FALSE(fs::exists(backEnd.save / "t" / "renamed-a.bin"));
    everyRead("after a move");

    // A file gone from under the torrent is told as the back-end tells it.
    std::string deleted;
    backEnd.disk->async_delete_files(backEnd.storage, lt::session::delete_files,
                                     [&](lt::storage_error const& error) { deleted = error.ec.message(); });
    backEnd.Run();
    EXPECT_FALSE(fs::exists(elsewhere / "t" / "d.bin"));
    EXPECT_EQ(backEnd.Read(int64_t(backEnd.content.size()) - 7, 7).rfind("error ", 0), 0u);
}

namespace {

std::unique_ptr<lt::session> MakeSession(bool engineBackEnd)
{
    lt::session_params params(QuietSessionPack());
    if (engineBackEnd) params.disk_io_constructor = MakeEngineDiskIo;
    return std::make_unique<lt::session>(std::move(params));
}

}  // namespace

TEST(EngineDiskIo, SeedsAndDownloadsAgainstTheLibrarysOwnBackEnd)
{
    // Which side uses the engine's back-end.
    for (const bool engineSeeds : {true, false}) {
        SCOPED_TRACE(engineSeeds ? "the engine's back-end seeds" : "the engine's back-end downloads");
        Sandbox sandbox;
        const std::vector<TestFile> files = {
            {"a.bin", 300000}, {"b.bin", 1}, {"c.bin", 5 * kPiece + 12345}, {"d.bin", kBlock}};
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
        leech.flags = {};
        lt::torrent_handle handle = leecher->add_torrent(leech);

        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            const lt::torrent_status status = handle.status();
            done = status.is_seeding;
            if (!done && status.num_peers == 0) {
                handle.connect_peer(
                    {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder->listen_port())});
            }
            if (!done) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(done) << "the download did not end";
        for (const TestFile& file : files) {
            EXPECT_TRUE(ReadBytes(sandbox.Root() / "leech" / "t" / file.path) == FileContent(file.path, file.size))
                << file.path << " differs";
        }
        { lt::session_proxy proxy = leecher->abort(); }
        { lt::session_proxy proxy = seeder->abort(); }
    }
}
