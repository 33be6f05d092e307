// Downloads survive what users' machines do to them: a crash mid-download, a
// slow disk at exit, names as long as the file system allows, two torrents
// over the same files, and the leftovers of killed writes. Real sessions on
// loopback throughout.
#include "AlertPump.h"

#include "engine/EngineStore.h"
#include "engine/ResumeStore.h"
#include "engine/StoreRecovery.h"
#include "engine/ThreadGetTorrents.h"
#include "engine/ThreadResumeTorrents.h"
#include "runtime/Text.h"

#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/read_resume_data.hpp>

#include <csignal>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lt = libtorrent;

namespace {

std::string Repeat(const std::string& text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// An engine with its status loop driven pass by pass from the test.
struct RunningEngine {
    RunningEngine() { EXPECT_FALSE(loopback.Start()); }

    boost::system::error_code Add(const std::string& number, const std::string& id, const fs::path& folder)
    {
        std::string balloonName;
        return loopback.engine.AddTorrent({number, id, "Other", Utf8(folder), false}, recorder.Callback(),
                                          balloonName);
    }
    bool Complete(const std::string& number, Json::Value& item)
    {
        return RunPassesUntil(
            loop, [&] { return recorder.LatestItem(number, item) && item["percent"].asUInt() == 100; }, 60s);
    }

    LoopbackEngine loopback;
    StatusRecorder recorder;
    ThreadGetTorrents loop{recorder.Callback(), &loopback.engine, StatusLoopHost(), 0};
};

lt::add_torrent_params DecodeResume(const fs::path& path, bool& ok)
{
    lt::error_code error;
    lt::add_torrent_params params = lt::read_resume_data(ReadBytes(path), error);
    ok = fs::exists(path) && !error;
    return params;
}

// Runs `program` with `arguments`, its output read through a pipe; the
// environment gets `preload` when it is not empty.
pid_t Spawn(const std::vector<std::string>& arguments, int& output, const std::string& preload = "")
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return -1;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        if (!preload.empty()) {
            ::setenv("LD_PRELOAD", preload.c_str(), 1);
            // The sanitizer runtime wants to be loaded first; the shim only wraps syncs.
            const char* asan = std::getenv("ASAN_OPTIONS");
            ::setenv("ASAN_OPTIONS", ((asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        }
        std::vector<char*> argv;
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    output = pipeEnds[0];
    return child;
}

// Each web seed as its kind and address.
std::vector<std::pair<int, std::string>> WebSeeds(const lt::torrent_info& info)
{
    std::vector<std::pair<int, std::string>> seeds;
    for (const lt::web_seed_entry& seed : info.web_seeds()) seeds.emplace_back(seed.type, seed.url);
    return seeds;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// A one-file torrent of the name, copied into the store as adding leaves
// it ("<name>.<hash>.torrent"); returns its hash in hex.
std::string StoreCopyOf(const Sandbox& sandbox, const std::string& name)
{
    const std::vector<char> torrent = MakeTorrent(sandbox.Root() / "data", name, {{name, 20000}});
    const std::string hex = HexOf(HashOfTorrent(torrent));
    WriteBytes(sandbox.Store() / (name + "." + hex + ".torrent"), std::string(torrent.begin(), torrent.end()));
    return hex;
}

}  // namespace

TEST(StoreSurvival, LongNamesDownloadAndComeBackAfterARestart)
{
    struct Case {
        const char* label;
        std::string name;
        bool magnet;
    };
    const std::vector<Case> cases = {
        {"70 CJK characters, from a torrent file", Repeat("\xE6\xBC\xA2", 70), false},
        {"100 Cyrillic characters, from a magnet link", Repeat("\xD0\x96", 100), true},
        // 240 bytes, the most the library keeps of a name: the copy's name
        // must be cut to fit beside the info-hash.
        {"80 CJK characters, from a magnet link", Repeat("\xE5\xAD\x97", 80), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox sandbox;
        Seeder seeder;
        const fs::path seedData = sandbox.Root() / "seed";
        const std::vector<char> torrent = MakeTorrent(seedData, c.name, {{c.name, 60000}});
        seeder.Seed(torrent, seedData);
        const lt::sha1_hash hash = HashOfTorrent(torrent);
        const std::string hex = HexOf(hash);
        const fs::path downloads = sandbox.Root() / "downloads";

        // The page re-adds a download from its stored copy, else from its link.
        std::string source;
        {
            RunningEngine first;
            std::string id;
            if (c.magnet) {
                id = "magnet:?xt=urn:btih:" + hex + "&dn=" + StringToUtf8(EscapeUrl(Utf8ToString(c.name))) +
                     "&x.pe=" + seeder.Endpoint();
            } else {
                id = Utf8(sandbox.Root() / "long.torrent");
                WriteBytes(id, std::string(torrent.begin(), torrent.end()));
            }
            ASSERT_FALSE(first.Add("0", id, downloads));
            if (!c.magnet) IntroducePeers(*first.loopback.session, hash, seeder);
            Json::Value item;
            ASSERT_TRUE(first.Complete("0", item));
            ASSERT_TRUE(RunPassesUntil(first.loop, [&] {
                return first.recorder.LatestItem("0", item) && !item["file"].asString().empty();
            }, 60s));

            const fs::path copy = item["file"].asString();
            EXPECT_TRUE(fs::exists(copy)) << copy;
            const std::string copyName = copy.filename().string();
            EXPECT_LE(copyName.size(), 255u);
            EXPECT_TRUE(copyName.ends_with("." + hex + ".torrent")) << copyName;
            // Cut, if at all, where a character starts: the name is still text.
            const std::string kept = copyName.substr(0, copyName.size() - hex.size() - 9);
            EXPECT_EQ(StringToUtf8(Utf8ToString(kept)), kept);
            EXPECT_EQ(c.name.compare(0, kept.size(), kept), 0);
            EXPECT_EQ(kept.size() == c.name.size(), c.name.size() + hex.size() + 9 <= 255);

            ThreadResumeTorrents save(&first.loopback.engine);
            save.Run();
            source = item["file"].asString().empty() ? item["url"].asString() : item["file"].asString();
        }

        // The next start: no peer at all, yet the download is there, whole.
        RunningEngine second;
        ASSERT_FALSE(second.Add("0", source, downloads));
        Json::Value item;
        ASSERT_TRUE(second.Complete("0", item));
        EXPECT_EQ(item["name"].asString(), c.name);
        EXPECT_EQ(ReadBytes(downloads / c.name), FileContent(c.name, 60000));
    }
}

TEST(StoreSurvival, DeletingATorrentsFilesKeepsThoseAnotherTorrentUses)
{
    Sandbox sandbox;
    RunningEngine engine;
    // The same album made twice with other piece sizes; one made with a cover.
    const fs::path music = sandbox.Root() / "music";
    const std::vector<char> withCover =
        MakeTorrent(music, "album", {{"one.bin", 50000}, {"two.bin", 70000}, {"cover.bin", 3000}}, 16384);
    const std::vector<char> plain = MakeTorrent(music, "album", {{"one.bin", 50000}, {"two.bin", 70000}}, 32768);
    ASSERT_FALSE(AddTorrentFromFile(engine.loopback.engine, sandbox, "0", withCover, music));
    ASSERT_FALSE(AddTorrentFromFile(engine.loopback.engine, sandbox, "1", plain, music));
    Json::Value item;
    ASSERT_TRUE(engine.Complete("0", item));
    ASSERT_TRUE(engine.Complete("1", item));

    lt::session& session = *engine.loopback.session;
    engine.loopback.engine.RemoveTorrent({L"0", L"true"});
    ASSERT_TRUE(RunPassesUntil(
        engine.loop, [&] { return !session.find_torrent(HashOfTorrent(withCover)).is_valid(); }, 60s));
    EXPECT_FALSE(fs::exists(music / "album" / "cover.bin"));
    EXPECT_EQ(ReadBytes(music / "album" / "one.bin"), FileContent("one.bin", 50000));
    EXPECT_EQ(ReadBytes(music / "album" / "two.bin"), FileContent("two.bin", 70000));
    // The other torrent still has every byte it reports.
    const lt::torrent_handle other = session.find_torrent(HashOfTorrent(plain));
    other.force_recheck();
    ASSERT_TRUE(RunPassesUntil(engine.loop, [&] { return other.status().state == lt::torrent_status::seeding; }, 60s));
    EXPECT_FALSE(other.status().errc);

    // The last torrent over the files takes them, and the folder they made.
    engine.loopback.engine.RemoveTorrent({L"1", L"true"});
    ASSERT_TRUE(RunPassesUntil(engine.loop, [&] { return !fs::exists(music / "album"); }, 30s));
}

TEST(StoreSurvival, StoreCopyKeepsEveryKeyTheLibraryReadsAtTheNextAdd)
{
    Sandbox sandbox;
    const fs::path data = sandbox.Root() / "data";
    WriteBytes(data / "keys.bin", FileContent("keys.bin", 40000));
    lt::file_storage storage;
    storage.add_file("keys.bin", 40000);
    lt::create_torrent creator(storage, 16384, lt::create_torrent::v1_only);
    lt::set_piece_hashes(creator, data.string());
    creator.add_node({"127.0.0.1", 6881});
    creator.add_node({"127.0.0.2", 6882});
    creator.add_http_seed("http://127.0.0.1:1/seed");
    creator.add_url_seed("http://127.0.0.1:1/web/");
    creator.add_tracker("http://127.0.0.1:1/a", 0);
    creator.add_tracker("http://127.0.0.1:1/b", 1);
    creator.set_comment("kept");
    std::vector<char> torrent;
    lt::bencode(std::back_inserter(torrent), creator.generate());
    const lt::torrent_info original(torrent, lt::from_span);

    // Added from a file: the copy is that file, byte for byte.
    RunningEngine engine;
    ASSERT_FALSE(AddTorrentFromFile(engine.loopback.engine, sandbox, "0", torrent, data));
    const fs::path copy = TorrentCopyPath(Utf8(sandbox.Store()) + "/", "keys.bin", HexOf(HashOfTorrent(torrent)));
    EXPECT_EQ(ReadBytes(copy), std::string(torrent.begin(), torrent.end()));

    // Made from metadata (a magnet link's): the keys beside the info dictionary.
    const std::vector<char> rebuilt = MakeTorrentFile(original);
    const lt::torrent_info again(rebuilt, lt::from_span);
    EXPECT_EQ(again.info_hashes(), original.info_hashes());
    EXPECT_EQ(again.nodes(), original.nodes());
    EXPECT_EQ(WebSeeds(again), WebSeeds(original));
    EXPECT_EQ(WebSeeds(again).size(), 2u);
    ASSERT_EQ(again.trackers().size(), 2u);
    EXPECT_EQ(again.trackers()[1].url, "http://127.0.0.1:1/b");
    EXPECT_EQ(again.trackers()[1].tier, 1);
    EXPECT_EQ(again.comment(), "kept");
}

TEST(StoreSurvival, SizeIsThatOfTheRealFilesWithoutPadding)
{
    Sandbox sandbox;
    const fs::path data = sandbox.Root() / "data";
    lt::file_storage storage;
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        WriteBytes(data / "trio" / name, FileContent(name, 1000));
        storage.add_file(std::string("trio/") + name, 1000);
    }
    // A hybrid torrent: its files are aligned to pieces with padding.
    lt::create_torrent creator(storage, 65536);
    lt::set_piece_hashes(creator, data.string());
    std::vector<char> torrent;
    lt::bencode(std::back_inserter(torrent), creator.generate());
    ASSERT_GT(lt::torrent_info(torrent, lt::from_span).files().num_files(), 3);

    RunningEngine engine;
    ASSERT_FALSE(AddTorrentFromFile(engine.loopback.engine, sandbox, "0", torrent, data));
    Json::Value item;
    ASSERT_TRUE(engine.Complete("0", item));
    EXPECT_EQ(item["size"].asString(), "3000");
}

TEST(StoreSurvival, ItemNamesTheStoredCopyOnlyWhileItExists)
{
    Sandbox sandbox;
    const fs::path data = sandbox.Root() / "data";
    const std::vector<char> torrent = MakeTorrent(data, "kept.bin", {{"kept.bin", 30000}});
    RunningEngine engine;
    ASSERT_FALSE(AddTorrentFromFile(engine.loopback.engine, sandbox, "0", torrent, data));
    Json::Value item;
    ASSERT_TRUE(engine.Complete("0", item));
    const std::string copy = item["file"].asString();
    EXPECT_TRUE(fs::exists(copy)) << copy;

    // Gone (a user tidying the folder): the page must fall back to the link.
    fs::remove(copy);
    const size_t before = engine.recorder.Texts().size();
    ASSERT_TRUE(RunPassesUntil(engine.loop, [&] { return engine.recorder.Texts().size() > before; }, 60s));
    ASSERT_TRUE(engine.recorder.LatestItem("0", item));
    EXPECT_EQ(item["file"].asString(), "");
}

TEST(StoreSurvival, KilledMidDownloadTheNextStartKeepsWhatThePeriodicSaveRecorded)
{
    Sandbox sandbox;
    Seeder seeder;
    constexpr int kPiece = 16384;
    constexpr int kPieces = 64;
    constexpr int64_t kSize = int64_t{kPiece} * kPieces;
    const fs::path full = sandbox.Root() / "full";
    const std::vector<char> torrent = MakeTorrent(full, "crash.bin", {{"crash.bin", kSize}}, kPiece);
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    // Slow enough that the kill comes mid-download.
    lt::torrent_handle seeded = seeder.Seed(torrent, full, 4 * kPiece);
    const fs::path file = sandbox.Root() / "crash.torrent";
    WriteBytes(file, std::string(torrent.begin(), torrent.end()));
    const fs::path downloads = sandbox.Root() / "downloads";
    const fs::path resume = sandbox.Store() / (HexOf(hash) + ".resume");

    int output = -1;
    const pid_t child = Spawn({ORVO_PERIODIC_SAVER, Utf8(sandbox.Program()), Utf8(file), Utf8(downloads),
                               std::to_string(seeder.Port()), "300"},
                              output);
    ASSERT_GT(child, 0);
    // A child that never gets going must not hold the test until its time-out.
    char ready[6] = {};
    pollfd waiting{output, POLLIN, 0};
    const ssize_t got = ::poll(&waiting, 1, 60000) == 1 ? ::read(output, ready, 5) : -1;
    ::close(output);
    bool periodicSave = false;
    if (got == 5) {
        // A quarter of the torrent recorded by a save the program made on its own.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!periodicSave && std::chrono::steady_clock::now() < deadline) {
            bool ok = false;
            const lt::add_torrent_params params = DecodeResume(resume, ok);
            periodicSave = ok && params.have_pieces.count() >= kPieces / 4;
            if (!periodicSave) std::this_thread::sleep_for(50ms);
        }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 5) << "the child never got going";
    ASSERT_TRUE(periodicSave) << "no resume data were saved while downloading";
    bool ok = false;
    const int saved = DecodeResume(resume, ok).have_pieces.count();
    ASSERT_TRUE(ok);
    ASSERT_LT(saved, kPieces);

    // Counted from the moment the killed process's connection is gone.
    const auto closed = std::chrono::steady_clock::now() + 30s;
    while (seeded.status().num_peers != 0 && std::chrono::steady_clock::now() < closed) std::this_thread::sleep_for(20ms);
    const int64_t before = seeded.status().total_payload_upload;
    seeded.set_upload_limit(0);

    LoopbackEngine next;
    ASSERT_FALSE(next.Start());
    ASSERT_FALSE(AddTorrentFromFile(next.engine, sandbox, "0", torrent, downloads));
    StatusContainers containers;
    ASSERT_TRUE(PumpAlerts(next.engine, containers, [&] {
        const StatusEntry* entry = EntryOf(containers, hash);
        return entry && entry->status.state == lt::torrent_status::downloading;
    }));
    EXPECT_GE(next.session->find_torrent(hash).status().num_pieces, saved);
    IntroducePeers(*next.session, hash, seeder);
    ASSERT_TRUE(PumpAlerts(next.engine, containers, [&] { return next.session->find_torrent(hash).status().is_finished; }));

    const int64_t fetched = seeded.status().total_payload_upload - before;
    // What the save had not recorded, and a little slack for blocks asked twice.
    EXPECT_LE(fetched, int64_t{kPieces - saved} * kPiece + 2 * kPiece);
    EXPECT_EQ(ReadBytes(downloads / "crash.bin"), FileContent("crash.bin", kSize));
}

TEST(StoreSurvival, ExitSaveOfFiveHundredTorrentsOnASlowDiskEndsWellInsideTheBound)
{
    Sandbox sandbox;
    int output = -1;
    // 60 ms more for every sync, as a USB stick or a network folder gives.
    const pid_t child = Spawn({ORVO_EXIT_SAVE_BENCH, Utf8(sandbox.Program()), "500", "60"}, output, ORVO_SLOW_SYNC_SHIM);
    ASSERT_GT(child, 0);
    const std::string text = ReadAll(output);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    const size_t at = text.rfind("result ");
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream result(text.substr(at + 7));
    long elapsedMs = -1;
    int abandoned = -1;
    int whole = -1;
    int state = -1;
    result >> elapsedMs >> abandoned >> whole >> state;
    EXPECT_EQ(abandoned, 0) << text;
    EXPECT_EQ(whole, 500) << text;
    EXPECT_EQ(state, 1) << text;
    // The thread manager gives the save 30000 ms; half of it is plenty.
    EXPECT_LT(elapsedMs, 15000) << text;
}

TEST(StoreSurvival, LeftoversOfKilledWritesAndFetchesAreSweptAtStart)
{
    Sandbox sandbox;
    const std::vector<std::string> storeGone = {".orvotmp.AbCdEf1234", "0123456789ABCDEF0123456789ABCDEF.download"};
    const std::vector<std::string> storeKept = {"ab12.resume", "notes.download", "0123.download", "ab12.resume.Xy3kQ9"};
    const std::vector<std::string> programGone = {".orvotmp.ZZZZZZZZZZ"};
    // Names a user may have put there: a backup of the list among them.
    const std::vector<std::string> programKept = {"torrents.json", "mine.txt.abcdef", ".orvotmp.short",
                                                  "my.json.backup", "torrents.json.a1B2c3"};
    for (const std::string& name : storeGone) WriteBytes(sandbox.Store() / name, "x");
    for (const std::string& name : storeKept) WriteBytes(sandbox.Store() / name, "x");
    for (const std::string& name : programGone) WriteBytes(sandbox.Program() / name, "x");
    for (const std::string& name : programKept) WriteBytes(sandbox.Program() / name, "x");

    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    for (const std::string& name : storeGone) EXPECT_FALSE(fs::exists(sandbox.Store() / name)) << name;
    for (const std::string& name : storeKept) EXPECT_TRUE(fs::exists(sandbox.Store() / name)) << name;
    for (const std::string& name : programGone) EXPECT_FALSE(fs::exists(sandbox.Program() / name)) << name;
    for (const std::string& name : programKept) EXPECT_TRUE(fs::exists(sandbox.Program() / name)) << name;
}

TEST(StoreSurvival, StoredTorrentsTheListDoesNotNameAreListedAgainAndOrphanedResumeFilesGo)
{
    Sandbox sandbox;
    fs::create_directories(sandbox.Store());
    const std::string store = Utf8(sandbox.Store()) + "/";
    const fs::path list = sandbox.Program() / "torrents.json";
    const std::string listed = StoreCopyOf(sandbox, "listed");
    const std::string unlisted = StoreCopyOf(sandbox, "unlisted");
    // One the program paused, into a folder of its own: its resume file says so.
    const std::string paused = StoreCopyOf(sandbox, "paused");
    lt::add_torrent_params params;
    params.info_hashes = lt::info_hash_t(HashOfTorrent(
        MakeTorrent(sandbox.Root() / "data", "paused", {{"paused", 20000}})));
    params.save_path = "/media/elsewhere";
    params.flags = lt::torrent_flags::paused;
    ASSERT_TRUE(WriteResumeFile(store, params));
    const std::string orphan(40, 'e');
    WriteBytes(sandbox.Store() / (orphan + ".resume"), "x");
    WriteBytes(sandbox.Store() / (listed + ".resume"), "x");
    // A magnet link listed before its metadata came keeps its resume file.
    const std::string magnet(40, 'd');
    WriteBytes(sandbox.Store() / (magnet + ".resume"), "x");
    // A copy that is not whole is left for the user to see.
    WriteBytes(sandbox.Store() / ("broken." + std::string(40, 'c') + ".torrent"), "d4:info");
    const std::string before = "[{\"key\":\"" + listed + "\",\"name\":\"listed\",\"percent\":100},{\"key\":\"" + magnet +
                               "\",\"url\":\"magnet:?xt=urn:btih:" + magnet + "\"}]";
    WriteBytes(list, before);

    EXPECT_EQ(RelistStoredTorrents(list.wstring(), store), 2);
    const Json::Value after = ParseJson(ReadBytes(list));
    ASSERT_TRUE(after.isArray());
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0]["percent"].asInt(), 100) << "an entry that was there changed";
    std::map<std::string, Json::Value> added;
    for (Json::ArrayIndex i = 2; i < after.size(); ++i) added[after[i]["key"].asString()] = after[i];
    ASSERT_EQ(added.count(unlisted), 1u);
    ASSERT_EQ(added.count(paused), 1u);
    EXPECT_EQ(added[unlisted]["file"].asString(), store + "unlisted." + unlisted + ".torrent");
    EXPECT_EQ(added[unlisted]["name"].asString(), "unlisted");
    EXPECT_EQ(added[unlisted]["folder"].asString(), "");
    EXPECT_FALSE(added[unlisted]["paused"].asBool());
    EXPECT_EQ(added[paused]["folder"].asString(), "/media/elsewhere");
    EXPECT_TRUE(added[paused]["paused"].asBool());
    EXPECT_FALSE(fs::exists(sandbox.Store() / (orphan + ".resume")));
    EXPECT_TRUE(fs::exists(sandbox.Store() / (listed + ".resume")));
    EXPECT_TRUE(fs::exists(sandbox.Store() / (magnet + ".resume")));
    EXPECT_TRUE(fs::exists(sandbox.Store() / (paused + ".resume")));

    // Nothing more to add: the list is not written again.
    const std::string text = ReadBytes(list);
    EXPECT_EQ(RelistStoredTorrents(list.wstring(), store), 0);
    EXPECT_EQ(ReadBytes(list), text);

    // A list that is there but no list is the user's to mend: left alone.
    for (const std::string& broken : {std::string("{\"key\":1}"), std::string("[{\"key\":")}) {
        WriteBytes(list, broken);
        EXPECT_EQ(RelistStoredTorrents(list.wstring(), store), -1);
        EXPECT_EQ(ReadBytes(list), broken);
    }
    // No list yet (the first start after a crash in the first run): one is made.
    fs::remove(list);
    EXPECT_EQ(RelistStoredTorrents(list.wstring(), store), 3);
}

TEST(StoreSurvival, EntriesWhoseTorrentFileIsGoneUseTheStoresCopyAndTheListIsWrittenOnce)
{
    Sandbox sandbox;
    fs::create_directories(sandbox.Store());
    const std::string store = Utf8(sandbox.Store()) + "/";
    const fs::path list = sandbox.Program() / "torrents.json";
    // The store was moved here from the folder an earlier run used.
    const std::string moved = StoreCopyOf(sandbox, "moved");
    // Added from a file the user deleted since; its copy has another name.
    const std::string deleted = StoreCopyOf(sandbox, "deleted");
    // Added from a file that is still there: it stays as it is.
    const std::string kept = StoreCopyOf(sandbox, "kept");
    const fs::path keptFile = sandbox.Root() / "kept.torrent";
    WriteBytes(keptFile, "whatever the user keeps");
    auto entry = [](const std::string& key, const std::string& file) {
        Json::Value value(Json::objectValue);
        value["key"] = key;
        value["file"] = file;
        value["folder"] = "";
        return value;
    };
    Json::Value before(Json::arrayValue);
    const std::string earlier = "/gone/build/app/.resume/";
    before.append(entry(moved, earlier + "moved." + moved + ".torrent"));
    before.append(entry(deleted, Utf8(sandbox.Root() / "Downloads" / "deleted.torrent")));
    before.append(entry(kept, Utf8(keptFile)));
    // Nothing of it in the store: the entry is left for the page to tell.
    before.append(entry(std::string(40, 'a'), earlier + "lost." + std::string(40, 'a') + ".torrent"));
    WriteBytes(list, Json::FastWriter().write(before));

    EXPECT_EQ(RelistStoredTorrents(list.wstring(), store), 2);
    const Json::Value after = ParseJson(ReadBytes(list));
    ASSERT_TRUE(after.isArray());
    ASSERT_EQ(after.size(), 4u) << "an entry was added or lost";
    EXPECT_EQ(after[0]["file"].asString(), store + "moved." + moved + ".torrent");
    EXPECT_EQ(after[1]["file"].asString(), store + "deleted." + deleted + ".torrent");
    EXPECT_EQ(after[2]["file"].asString(), Utf8(keptFile));
    EXPECT_EQ(after[3]["file"].asString(), earlier + "lost." + std::string(40, 'a') + ".torrent");

    // Corrected once: the next start finds nothing to change and writes nothing.
    const fs::file_time_type written = fs::last_write_time(list);
    const std::string text = ReadBytes(list);
    EXPECT_EQ(RelistStoredTorrents(list.wstring(), store), 0);
    EXPECT_EQ(ReadBytes(list), text);
    EXPECT_EQ(fs::last_write_time(list), written);
}
