// Real swarms on 127.0.0.1: a seeding session in this process and the engine.
#include "EngineTestSupport.h"

#include "engine/ThreadGetTorrents.h"
#include "engine/ThreadResumeTorrents.h"
#include "runtime/Text.h"
#include "tests/support/PageCallRecorder.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/session.hpp>

#include <cctype>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace lt = libtorrent;

namespace {

// Pause between status passes in these tests, in milliseconds; the quick-quit test uses the
// program's own interval instead.
constexpr int kTestPassMs = 200;

// Exactly the keys every status item must carry, 19 in all, no more and no fewer.
const std::set<std::string> kItemKeys = {
    "id",    "url",   "key",     "category", "containingFolder", "folder", "file",   "percent", "size", "downSpeed",
    "upSpeed", "eta", "peers",   "seeders",  "leechers",         "ratio",  "name",   "paused",  "error"};

// "<n>h <n>m <n>s", "<n>m <n>s" or "<n>s". (No std::regex: GCC 12 warns on
// its insides under the sanitizer build, and warnings are errors.)
bool IsEtaText(const std::string& text)
{
    // Each pattern is tried from the start of the text. It matches when every unit letter follows
    // at least one digit, units are separated by one space, and nothing is left over. For "1m 0s"
    // the "hms" pattern fails at "m", where "h" was wanted, and "ms" takes the whole text.
    for (const std::string units : {"hms", "ms", "s"}) {
        size_t at = 0;
        bool ok = true;
        for (size_t u = 0; ok && u < units.size(); ++u) {
            const size_t digits = at;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
            // at > digits requires at least one digit before the letter; at++ steps past the
            // letter.
            ok = at > digits && at < text.size() && text[at++] == units[u];
            if (ok && u + 1 < units.size()) ok = at < text.size() && text[at++] == ' ';
        }
        if (ok && at == text.size()) return true;
    }
    return false;
}

// A set, so comparing with kItemKeys ignores order and catches missing and extra keys alike.
std::set<std::string> KeysOf(const Json::Value& item)
{
    std::set<std::string> keys;
    for (const std::string& key : item.getMemberNames()) keys.insert(key);
    return keys;
}

// Every item reported for `id`, in order, with the TotalSpeeds of its pass.
struct Reported {
    Json::Value item;
    Json::Value totals;
    Json::Value all;  // the whole array of the pass
};

std::vector<Reported> ItemsOf(const std::vector<std::string>& texts, const std::string& id)
{
    std::vector<Reported> found;
    // Each array text is paired with the text right after it, so the loop stops one short of the
    // end, and an array not followed by an object is skipped.
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
        const Json::Value value = ParseJson(texts[i]);
        if (!value.isArray()) continue;
        const Json::Value next = ParseJson(texts[i + 1]);
        if (!next.isObject()) continue;  // the first item of a magnet link has no totals
        for (const Json::Value& entry : value) {
            // Every matching entry is kept, so an id reported twice in one array shows twice.
            if (entry["id"].asString() == id) found.push_back({entry, next, value});
        }
    }
    return found;
}

struct SwarmFixture {
    SwarmFixture()
    {
        // The engine starts on loopback before any torrent is added; each test builds the fixture
        // first.
        EXPECT_FALSE(loopback.Start());
        loopback.ConnectOverTcp();
        // The folder under which tests ask for downloads; it is not created here.
        download = sandbox.Root() / "downloads";
    }

    void StartLoop(int passIntervalMs = kTestPassMs)
    {
        static QuietObserver observer;
        // The host gives the loop the page window for page calls and the balloon recorder for
        // notices, which the completion tests count.
        StatusLoopHost host;
        const WindowHandle window = pageCalls.Window();
        host.mainWindow = [window] { return window; };
        host.balloons = &balloons;
        Thread* thread = new ThreadGetTorrents(recorder.Callback(), &loopback.engine, std::move(host), passIntervalMs);
        observer.Observe(thread, L"GetTorrents");
        ASSERT_TRUE(manager.AddThread(thread));
    }

    bool LatestPercentIs(const std::string& id, unsigned percent)
    {
        Json::Value item;
        // Only an item with a paused key counts, so answers that are not full status items never
        // match.
        return recorder.LatestItem(id, item) && item.isMember("paused") && item["percent"].asUInt() == percent;
    }

    // Waits for `passes` more passes to be sent.
    void WaitPasses(size_t passes)
    {
        // Two texts per pass, counted from now. Page calls are pumped while waiting so the loop's
        // calls to the page are delivered. The result is not checked: after ten seconds the test
        // goes on anyway.
        const size_t now = recorder.Texts().size();
        pageCalls.PumpUntil([&] { return recorder.Texts().size() >= now + 2 * passes; }, 10s);
    }

    class QuietObserver : public IThreadObserver {
    public:
        void OnThreadFinished(std::wstring, std::wstring) override {}
    };

    // Declared first and so destroyed last, after the engine, seeder and threads that use its
    // folders.
    Sandbox sandbox;
    fs::path download;
    // A second libtorrent session in this process that serves the test torrents.
    Seeder seeder;
    LoopbackEngine loopback;
    StatusRecorder recorder;
    BalloonRecorder balloons;
    PageCallRecorder pageCalls;
    ThreadManager manager;  // stopped first
};

}  // namespace

TEST(EngineSwarm, TorrentFileDownloadsToCompletion)
{
    SwarmFixture f;
    const fs::path seedData = f.sandbox.Root() / "seed";
    // Two files, 1500000 + 700123 = 2200123 bytes, the size every item reports; one of them sits
    // in a subfolder.
    const std::vector<TestFile> files = {{"song.wav", 1500000}, {"sub/notes.bin", 700123}};
    // The torrent's bytes; the seeder serves its content from seedData.
    std::vector<char> torrent = MakeTorrent(seedData, "swarm-one", files);
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    const std::string hex = HexOf(hash);
    // Slow enough that passes see it downloading.
    f.seeder.Seed(torrent, seedData, 600000);
    const fs::path torrentFile = f.sandbox.Root() / "in" / "swarm-one.torrent";
    WriteBytes(torrentFile, std::string(torrent.begin(), torrent.end()));

    std::string name;
    // Added from the torrent file by path, with category Video and an explicit download folder.
    ASSERT_FALSE(f.loopback.engine.AddTorrent({"7", torrentFile.string(), "Video", Utf8(f.download), false},
                                              f.recorder.Callback(), name));
    f.StartLoop();
    // Only here does the engine learn the seeder's address; the torrent names no tracker and
    // loopback DHT is off.
    IntroducePeers(*f.loopback.session, hash, f.seeder);

    // Up to a minute of pumping page calls until a pass reports 100 percent.
    ASSERT_TRUE(f.pageCalls.PumpUntil([&] { return f.LatestPercentIs("7", 100); }, 60s));
    // A few more passes repeat the finished state. The GLib main context is then drained without
    // blocking and pumped a little longer, so page calls from the last passes land before they are
    // counted.
    f.WaitPasses(3);
    f.manager.StopAll();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    f.pageCalls.PumpUntil([] { return false; }, 100ms);

    const std::vector<Reported> reported = ItemsOf(f.recorder.Texts(), "7");
    ASSERT_FALSE(reported.empty());
    const std::string folder = Utf8(f.download);
    // The engine keeps its own copy of the torrent in the store, named by the torrent name and the
    // hex info hash.
    const std::string storeCopy = Utf8(f.sandbox.Store()) + "/swarm-one." + hex + ".torrent";
    bool sawDownloading = false;
    bool sawTimeLeft = false;
    // Every reported item is checked, so a key or value that is wrong in any single pass fails the
    // test.
    for (const Reported& r : reported) {
        const Json::Value& item = r.item;
        EXPECT_EQ(KeysOf(item), kItemKeys);
        EXPECT_EQ(item["id"].asString(), "7");
        EXPECT_EQ(item["url"].asString(), "");
        EXPECT_EQ(item["key"].asString(), hex);
        EXPECT_EQ(item["category"].asString(), "Video");
        EXPECT_EQ(item["folder"].asString(), folder);
        EXPECT_EQ(item["file"].asString(), storeCopy);
        EXPECT_EQ(item["size"].asString(), "2200123");
        EXPECT_EQ(item["name"].asString(), "swarm-one");
        EXPECT_FALSE(item["paused"].asBool());
        // No text while nothing comes in.
        EXPECT_EQ(IsEtaText(item["eta"].asString()), item["downSpeed"].asUInt() > 0) << item["eta"].asString();
        // Leechers are the peers that are not seeders.
        EXPECT_EQ(item["leechers"].asUInt(), item["peers"].asUInt() - item["seeders"].asUInt());
        // The pass totals are the sums of its items.
        uint64_t down = 0;
        for (const Json::Value& entry : r.all) down += entry["downSpeed"].asUInt64();
        EXPECT_EQ(r.totals["totalDownloadSpeed"].asUInt64(), down);
        // Before completion the containing folder is the download folder; while data moves there
        // is exactly one peer, the seeder.
        if (item["percent"].asUInt() < 100) {
            EXPECT_EQ(item["containingFolder"].asString(), folder);
            if (item["downSpeed"].asUInt() > 0) {
                sawDownloading = true;
                EXPECT_EQ(item["peers"].asUInt(), 1u);
                EXPECT_EQ(item["seeders"].asUInt(), 1u);
                EXPECT_EQ(item["leechers"].asUInt(), 0u);
                EXPECT_EQ(item["error"].asString(), "");
                // At least one downloading item must give a nonzero time left.
                sawTimeLeft = sawTimeLeft || item["eta"].asString() != "0s";
                EXPECT_GT(r.totals["totalDownloadSpeed"].asUInt64(), 0u);
            }
        }
    }
    EXPECT_TRUE(sawDownloading);
    EXPECT_TRUE(sawTimeLeft);

    // The final item is complete with no time left, and its containing folder is now the torrent's
    // own folder, which holds the two files.
    const Json::Value& last = reported.back().item;
    EXPECT_EQ(last["percent"].asUInt(), 100u);
    EXPECT_EQ(last["eta"].asString(), "");
    EXPECT_EQ(last["containingFolder"].asString(), folder + "/swarm-one");
    EXPECT_EQ(last["error"].asString(), "");
    // Nothing was uploaded, so the ratio stays 0.00.
    EXPECT_EQ(last["ratio"].asString(), "0.00");
    EXPECT_TRUE(fs::exists(storeCopy));

    // Each file must match the seeded bytes, which FileContent derives from the path and size.
    for (const TestFile& file : files) {
        EXPECT_EQ(ReadBytes(f.download / "swarm-one" / file.path), FileContent(file.path, file.size)) << file.path;
    }

    // One play item for the one media file, however many passes followed.
    std::vector<PageCall> playItems;
    for (const PageCall& call : f.pageCalls.calls) {
        if (call.code == PageCallPlayItemAdded) playItems.push_back(call);
    }
    ASSERT_EQ(playItems.size(), 1u);
    // The play item is JSON carried as wide text, giving the file path and its media type;
    // notes.bin gets none.
    const Json::Value playItem = ParseJson(StringToUtf8(playItems[0].text));
    EXPECT_EQ(playItem["file"].asString(), folder + "/swarm-one/song.wav");
    EXPECT_EQ(playItem["type"].asString(), "audio");
    // Exactly one completion balloon, named by the torrent.
    EXPECT_EQ(f.balloons.Texts(), std::vector<std::wstring>{L"Torrent swarm-one completed"});
}

TEST(EngineSwarm, MagnetLinkGetsItsMetadataFromTheSwarm)
{
    SwarmFixture f;
    const fs::path seedData = f.sandbox.Root() / "seed";
    std::vector<char> torrent = MakeTorrent(seedData, "magnet-two.bin", {{"magnet-two.bin", 300000}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    const std::string hex = HexOf(hash);
    f.seeder.Seed(torrent, seedData);
    // x.pe gives the seeder's address, so no peer introduction is needed; dn gives a display name
    // with %20 for a space.
    const std::string link = "magnet:?xt=urn:btih:" + hex + "&dn=magnet%20two&x.pe=" + f.seeder.Endpoint();

    std::string name;
    // Re-added by the page after it completed once: no completion balloon.
    ASSERT_FALSE(f.loopback.engine.AddTorrent({"12", link, "Other", "", true}, f.recorder.Callback(), name));
    // Without metadata there is no torrent name to hand back yet.
    EXPECT_EQ(name, "");
    const std::vector<std::string> first = f.recorder.Texts();
    // AddTorrent itself sent one text before any pass: a single-item array naming the torrent by
    // its display name.
    ASSERT_EQ(first.size(), 1u);
    const Json::Value firstItem = ParseJson(first[0])[0];
    EXPECT_EQ(KeysOf(firstItem), kItemKeys);
    // %20 in dn is decoded to a space.
    EXPECT_EQ(firstItem["name"].asString(), "magnet two");
    EXPECT_EQ(firstItem["url"].asString(), link);
    EXPECT_EQ(firstItem["folder"].asString(), StringToUtf8(f.loopback.engine.GetDownloadFolder()));

    f.StartLoop();
    ASSERT_TRUE(f.pageCalls.PumpUntil([&] { return f.LatestPercentIs("12", 100); }, 60s));
    f.WaitPasses(2);
    f.manager.StopAll();

    Json::Value item;
    ASSERT_TRUE(f.recorder.LatestItem("12", item));
    EXPECT_EQ(KeysOf(item), kItemKeys);
    // Once the metadata has arrived, the name comes from the torrent and no longer from dn.
    EXPECT_EQ(item["name"].asString(), "magnet-two.bin");
    EXPECT_EQ(item["url"].asString(), link);
    EXPECT_EQ(item["key"].asString(), hex);
    EXPECT_EQ(item["size"].asString(), "300000");
    EXPECT_EQ(item["folder"].asString(), StringToUtf8(f.loopback.engine.GetDownloadFolder()));
    EXPECT_EQ(item["file"].asString(), Utf8(f.sandbox.Store()) + "/magnet-two.bin." + hex + ".torrent");
    // A single file: the containing folder is the download folder itself.
    EXPECT_EQ(item["containingFolder"].asString(), item["folder"].asString());
    EXPECT_EQ(ReadBytes(fs::path(StringToUtf8(f.loopback.engine.GetDownloadFolder())) / "magnet-two.bin"),
              FileContent("magnet-two.bin", 300000));

    TorrentRecord record;
    // The magnet's record is found under its raw 20-byte info hash, while the URL add below keeps
    // its record under the URL.
    ASSERT_TRUE(f.loopback.engine.FindRecord(hash.to_string(), record));
    EXPECT_TRUE(record.addedNotified);
    // The "added" balloon once the metadata is there, and no "completed" one.
    EXPECT_EQ(f.balloons.Texts(), std::vector<std::wstring>{L"Torrent magnet-two.bin added"});
}

TEST(EngineSwarm, MagnetMetadataIsStoredAsItArrivesSoAQuickQuitKeepsIt)
{
    SwarmFixture f;
    const fs::path seedData = f.sandbox.Root() / "seed";
    std::vector<char> torrent = MakeTorrent(seedData, "quick-quit.bin", {{"quick-quit.bin", 300000}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    const std::string hex = HexOf(hash);
    f.seeder.Seed(torrent, seedData);
    const std::string link = "magnet:?xt=urn:btih:" + hex + "&x.pe=" + f.seeder.Endpoint();

    // The program's own pause between passes; the magnet comes right after a
    // pass, so its metadata arrives long before the next one.
    f.StartLoop(ThreadGetTorrents::kPassIntervalMs);
    // Two texts are one full pass, so the magnet is added just after a pass.
    ASSERT_TRUE(f.recorder.WaitFor([](const std::vector<std::string>& texts) { return texts.size() >= 2; }, 10s));
    std::string name;
    ASSERT_FALSE(f.loopback.engine.AddTorrent({"21", link, "Other", "", false}, f.recorder.Callback(), name));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls the library directly rather than waiting for a pass, every 10 ms for up to 30 seconds.
    auto hasMetadata = [&] {
        const lt::torrent_handle handle = f.loopback.session->find_torrent(hash);
        return handle.is_valid() && handle.status().has_metadata;
    };
    while (!hasMetadata() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(hasMetadata());

    // Quit soon after: the status loop stops, the save at exit runs.
    std::this_thread::sleep_for(300ms);
    f.manager.StopAll();
    // The save at exit runs on this thread after the loop has stopped; the store copy must exist
    // once it returns.
    ThreadResumeTorrents save(&f.loopback.engine);
    EXPECT_EQ(save.Run(), 0u);
    const fs::path copy = f.sandbox.Store() / ("quick-quit.bin." + hex + ".torrent");
    ASSERT_TRUE(fs::exists(copy)) << "the metadata was lost with the quit";

    // The next start adds it from that copy and has the metadata with no
    // peer to ask.
    f.seeder.session->pause();
    // A second engine in the same process, standing for the next start.
    LoopbackEngine next;
    ASSERT_FALSE(next.Start());
    // Added by the copy's path, under the same id.
    ASSERT_FALSE(next.engine.AddTorrent({"21", Utf8(copy), "Other", "", false}, f.recorder.Callback(), name));
    const auto added = std::chrono::steady_clock::now() + 10s;
    auto nextHasIt = [&] {
        const lt::torrent_handle handle = next.session->find_torrent(hash);
        return handle.is_valid() && handle.status().has_metadata;
    };
    while (!nextHasIt() && std::chrono::steady_clock::now() < added) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(nextHasIt());
}

TEST(EngineSwarm, FileNamesCannotLeaveTheSavePath)
{
    SwarmFixture f;
    // The absolute path named in the torrent must not exist beforehand, or the check at the end
    // would prove nothing.
    ASSERT_FALSE(fs::exists("/orvo-abs"));
    // A torrent whose name and file paths climb out or are absolute.
    const std::vector<std::pair<std::vector<std::string>, int64_t>> files = {
        {{"..", "..", "up.bin"}, 40000},
        {{"/orvo-abs", "root.bin"}, 30000},
        {{"sub", "..", "..", "side.bin"}, 20000},
    };
    // Built by hand so the file list can hold any path elements, .. and an absolute one included.
    const int pieceSize = 16384;
    std::string content;
    lt::entry::list_type fileList;
    for (const auto& [path, size] : files) {
        lt::entry file(lt::entry::dictionary_t);
        file["length"] = size;
        lt::entry::list_type elements;
        for (const std::string& element : path) elements.emplace_back(element);
        file["path"] = lt::entry(std::move(elements));
        fileList.push_back(std::move(file));
        // Content is laid in file order; each file's bytes come from FileContent of its last path
        // element and size.
        content += FileContent(path.back(), size);
    }
    std::string pieces;
    // SHA-1 of each 16384-byte slice, the last one shorter: 90000 bytes give five full pieces and
    // one of 8080.
    for (size_t offset = 0; offset < content.size(); offset += pieceSize) {
        const std::string piece = content.substr(offset, pieceSize);
        pieces += lt::hasher(piece.data(), static_cast<int>(piece.size())).final().to_string();
    }
    lt::entry info(lt::entry::dictionary_t);
    // The torrent's own name climbs out as well.
    info["name"] = "../../escape";
    info["piece length"] = pieceSize;
    info["pieces"] = pieces;
    info["files"] = lt::entry(std::move(fileList));
    lt::entry root(lt::entry::dictionary_t);
    root["info"] = info;
    std::vector<char> torrent;
    lt::bencode(std::back_inserter(torrent), root);

    // The seeder keeps the data where the library's own reading of the names puts it.
    const fs::path seedData = f.sandbox.Root() / "seed";
    // Offsets advance by each parsed file size, so every file gets its slice of the content at its
    // parsed path.
    lt::torrent_info parsed(torrent, lt::from_span);
    size_t offset = 0;
    for (lt::file_index_t index : parsed.files().file_range()) {
        const int64_t size = parsed.files().file_size(index);
        WriteBytes(seedData / parsed.files().file_path(index), content.substr(offset, static_cast<size_t>(size)));
        offset += static_cast<size_t>(size);
    }
    // The version-1 info hash names the torrent to IntroducePeers.
    const lt::sha1_hash hash = parsed.info_hashes().v1;
    f.seeder.Seed(torrent, seedData);
    const fs::path torrentFile = f.sandbox.Root() / "in" / "escape.torrent";
    WriteBytes(torrentFile, std::string(torrent.begin(), torrent.end()));

    // Two levels below the download folder, so a .. that slipped through would still land in the
    // sandbox and show up as outside saveInto.
    const fs::path saveInto = f.download / "inner" / "deeper";
    std::string name;
    ASSERT_FALSE(f.loopback.engine.AddTorrent({"0", torrentFile.string(), "Other", Utf8(saveInto), false},
                                              f.recorder.Callback(), name));
    f.StartLoop();
    IntroducePeers(*f.loopback.session, hash, f.seeder);
    ASSERT_TRUE(f.pageCalls.PumpUntil([&] { return f.LatestPercentIs("0", 100); }, 60s));
    f.manager.StopAll();

    // Every file of the download lies under the save path; nothing else in
    // the sandbox but the seeder's data, the torrent and the engine's files.
    size_t inside = 0;
    // Every regular file in the sandbox is sorted: under saveInto it is counted, and anything else
    // must be seed data, the torrent file or the program's own files.
    for (const auto& entry : fs::recursive_directory_iterator(f.sandbox.Root())) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        // rfind at position 0 is a prefix test; the trailing slash keeps a sibling such as "seed2"
        // from matching "seed".
        const auto under = [&](const fs::path& folder) { return path.rfind(folder.string() + "/", 0) == 0; };
        if (under(saveInto)) {
            ++inside;
            continue;
        }
        EXPECT_TRUE(under(seedData) || under(f.sandbox.Root() / "in") || under(f.sandbox.Program())) << path;
    }
    // All three files landed inside, none elsewhere.
    EXPECT_EQ(inside, files.size());
    EXPECT_FALSE(fs::exists("/orvo-abs"));
    // The store copy stays in the store as well.
    size_t copies = 0;
    // The store holds only this one torrent copy, so its name stayed inside the store.
    for (const auto& entry : fs::directory_iterator(f.sandbox.Store())) {
        copies += entry.path().extension() == ".torrent";
    }
    EXPECT_EQ(copies, 1u);
}

TEST(EngineSwarm, UrlAddIsReportedWithItsUrl)
{
    SwarmFixture f;
    const fs::path seedData = f.sandbox.Root() / "seed";
    std::vector<char> torrent = MakeTorrent(seedData, "by-url", {{"by-url", 200000}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    f.seeder.Seed(torrent, seedData);
    LoopbackHttpServer server;
    // A local HTTP server hands out the torrent's bytes at a fixed path.
    server.Route("/get/by-url.torrent", LoopbackHttpServer::Ok(std::string(torrent.begin(), torrent.end())));
    const std::string url = server.Url("/get/by-url.torrent");

    std::string name;
    // Added by URL; the engine fetches the torrent itself and keeps the record under the URL.
    ASSERT_FALSE(f.loopback.engine.AddTorrent({"21", url, "Other", Utf8(f.download), false}, f.recorder.Callback(),
                                              name));
    // The same torrent from its file at once, while the library still adds
    // it: no second record, and the page hears which row holds it.
    const fs::path file = f.sandbox.Root() / "in" / "by-url.torrent";
    WriteBytes(file, std::string(torrent.begin(), torrent.end()));
    // The second add returns error value 19 and adds no record.
    EXPECT_EQ(f.loopback.engine.AddTorrent({"22", file.string(), "Other", "", false}, f.recorder.Callback(), name).value(),
              19);
    EXPECT_EQ(f.loopback.engine.RecordsSnapshot().size(), 1u);
    Json::Value answer;
    // The duplicate answer goes to the callback under the second add's id.
    ASSERT_TRUE(f.recorder.LatestItem("22", answer));
    EXPECT_TRUE(answer["duplicate"].asBool());
    EXPECT_EQ(answer["key"].asString(), HexOf(hash));

    f.StartLoop();
    IntroducePeers(*f.loopback.session, hash, f.seeder);
    ASSERT_TRUE(f.pageCalls.PumpUntil([&] { return f.LatestPercentIs("21", 100); }, 60s));
    f.manager.StopAll();

    Json::Value item;
    ASSERT_TRUE(f.recorder.LatestItem("21", item));
    EXPECT_EQ(item["url"].asString(), url);
    EXPECT_EQ(item["key"].asString(), HexOf(hash));
    EXPECT_EQ(item["name"].asString(), "by-url");
    EXPECT_EQ(item["folder"].asString(), Utf8(f.download));
    // The store copy exists at the path the item reports.
    EXPECT_TRUE(fs::exists(item["file"].asString()));
    // The loop reports the torrent under the URL's record only.
    EXPECT_FALSE(f.LatestPercentIs("22", 100));

    TorrentRecord record;
    ASSERT_TRUE(f.loopback.engine.FindRecord(url, record));
    EXPECT_EQ(record.infoHash, hash.to_string());
    EXPECT_EQ(record.name, "by-url");
    // No record under the raw info hash: the URL's record is the only one.
    EXPECT_FALSE(f.loopback.engine.FindRecord(hash.to_string(), record));
    EXPECT_EQ(ReadBytes(f.download / "by-url"), FileContent("by-url", 200000));
}

namespace {

// One entry of a hand-made torrent: its path under the torrent's folder, its
// size, and for a link entry ("l" attribute) the link's target.
struct Entry {
    std::vector<std::string> path;
    int64_t size;
    // Empty for an ordinary file.
    std::vector<std::string> linkTo;
};

struct HandMade {
    // The bencoded torrent.
    std::vector<char> bytes;
    // Version-1 info hash, taken from the library's parse.
    lt::sha1_hash hash;
    std::map<std::string, std::string> contents;  // ordinary file (as the library names it) -> bytes
    std::vector<std::string> links;                // link entries, as the library names them
};

// Builds the torrent the same way as the escape test above and adds attr "l" and a symlink path
// list for link entries. It then parses the result back, so contents and links use the library's
// own reading of each path.
HandMade MakeTorrentWithEntries(const std::string& name, const std::vector<Entry>& entries)
{
    const int pieceSize = 16384;
    std::string content;
    lt::entry::list_type fileList;
    for (const Entry& e : entries) {
        lt::entry file(lt::entry::dictionary_t);
        file["length"] = e.size;
        // Path elements go into the bencoded list unchanged, .. included.
        lt::entry::list_type elements(e.path.begin(), e.path.end());
        file["path"] = lt::entry(std::move(elements));
        if (!e.linkTo.empty()) {
            file["attr"] = "l";
            lt::entry::list_type target(e.linkTo.begin(), e.linkTo.end());
            file["symlink path"] = lt::entry(std::move(target));
        }
        fileList.push_back(std::move(file));
        // Content is laid in entry order; a link of size 0 adds nothing.
        content += FileContent(e.path.back(), e.size);
    }
    std::string pieces;
    for (size_t offset = 0; offset < content.size(); offset += pieceSize) {
        const std::string piece = content.substr(offset, pieceSize);
        pieces += lt::hasher(piece.data(), static_cast<int>(piece.size())).final().to_string();
    }
    lt::entry info(lt::entry::dictionary_t);
    info["name"] = name;
    info["piece length"] = pieceSize;
    info["pieces"] = pieces;
    info["files"] = lt::entry(std::move(fileList));
    lt::entry root(lt::entry::dictionary_t);
    root["info"] = info;
    HandMade made;
    lt::bencode(std::back_inserter(made.bytes), root);
    const lt::torrent_info parsed(made.bytes, lt::from_span);
    made.hash = parsed.info_hashes().v1;
    for (lt::file_index_t index : parsed.files().file_range()) {
        // Link entries have no data to seed, so only their parsed path is kept.
        if (parsed.files().file_flags(index) & lt::file_storage::flag_symlink) {
            made.links.push_back(parsed.files().file_path(index));
            continue;
        }
        // Slices use the parsed offset and size, so each file gets exactly the bytes the pieces
        // were hashed over.
        const size_t at = static_cast<size_t>(parsed.files().file_offset(index));
        made.contents[parsed.files().file_path(index)] =
            content.substr(at, static_cast<size_t>(parsed.files().file_size(index)));
    }
    return made;
}

// Every entry under `folder` but those under `skip`: path -> link target,
// "<folder>", or the file's bytes (their count when many).
std::map<std::string, std::string> Snapshot(const fs::path& folder, const fs::path& skip)
{
    std::map<std::string, std::string> found;
    // The iterator does not follow directory links by default, so a link is recorded as a link and
    // its target is never walked.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // disable_recursion_pending keeps the iterator out of the skipped folder, and the folder
        // itself is left out of the map.
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string path = it->path().string();
        if (it->is_symlink()) {
            // Links are recorded by their target text, so a new or retargeted link changes the
            // snapshot.
            found[path] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            found[path] = "<folder>";
        } else {
            const std::string bytes = ReadBytes(it->path());
            // Up to 64 bytes the content itself, larger files by size only, which still catches
            // truncation or growth.
            found[path] = bytes.size() <= 64 ? bytes : std::to_string(bytes.size()) + " bytes";
        }
    }
    return found;
}

}  // namespace

// Link entries are never made, whatever they point at, for torrent files and
// for magnet links alike: nothing is written or deleted outside the download
// folder, and the ordinary files still download.
TEST(EngineSwarm, LinkEntriesMakeNothingOutsideTheDownloadFolder)
{
    // A path outside the sandbox, unique to this process, that the absolute-link case names; it
    // must never come into being.
    const std::string outside = "/orvo-outside-" + std::to_string(::getpid());
    struct Case {
        const char* what;
        bool magnet;
        // Added in order, each complete before the next; all named "A".
        std::vector<std::vector<Entry>> torrents;
    };
    // The first torrent's link points at its own grandparent, a loop; the
    // second's link, laid through that loop, climbs by its text to the
    // home folder's ".config", and a file under it would land there.
    const std::vector<std::vector<Entry>> escape = {
        {{{"f1.bin"}, 20000, {}}, {{"B", "C", "E"}, 0, {"B"}}},
        {{{"f2.bin"}, 30000, {}},
         {{".config", "keep.txt"}, 10, {}},
         {{"B", "C", "E", "L"}, 0, {".config"}},
         {{"B", "C", "E", "C", "E", "L", "autostart", "escape.desktop"}, 500, {}}},
    };
    // The escape torrents run twice, from torrent files and as magnet links, whose file lists come
    // from the swarm. The others cover a link naming itself, links and names with .., and a link
    // to the outside path.
    const std::vector<Case> cases = {
        {"two torrents escape through a link loop, torrent files", false, escape},
        {"two torrents escape through a link loop, magnet links", true, escape},
        {"a link that is its own target", false, {{{{"f.bin"}, 20000, {}}, {{"B", "C"}, 0, {"B", "C"}}}}},
        {"link targets and names with ..",
         false,
         {{{{"f.bin"}, 20000, {}}, {{"up"}, 0, {"..", ".."}}, {{"..", "name"}, 0, {"f.bin"}}}}},
        {"a link to an absolute path", true, {{{{"f.bin"}, 20000, {}}, {{"abs"}, 0, {outside, "x"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SwarmFixture f;
        // home stands for a user's home folder: the download folder lives in it beside a .config
        // folder whose file must not change.
        const fs::path home = f.sandbox.Root() / "home";
        const fs::path download = home / "downloads";
        WriteBytes(home / ".config" / "victim.conf", "the user's own");
        fs::create_directories(download);
        // Everything in home but the download folder, taken before any torrent, for comparison
        // after download and after removal.
        const std::map<std::string, std::string> before = Snapshot(home, download);
        f.StartLoop();

        std::vector<HandMade> made;
        for (size_t i = 0; i < c.torrents.size(); ++i) {
            // All torrents are named A, so the second lands in the same folder as the first and
            // meets what the first left there.
            made.push_back(MakeTorrentWithEntries("A", c.torrents[i]));
            const HandMade& t = made.back();
            // Each seeder folder apart, deep enough that what it may make stays in it.
            const fs::path seedData = f.sandbox.Root() / "seeds" / std::to_string(i) / "x" / "y" / "z";
            // Only ordinary files are seeded; link entries have no bytes.
            for (const auto& [path, bytes] : t.contents) WriteBytes(seedData / path, bytes);
            f.seeder.Seed(t.bytes, seedData);
            const std::string id = std::to_string(i);
            std::string source;
            if (c.magnet) {
                // A magnet names the seeder with x.pe; a torrent file needs IntroducePeers below.
                source = "magnet:?xt=urn:btih:" + HexOf(t.hash) + "&x.pe=" + f.seeder.Endpoint();
            } else {
                source = (f.sandbox.Root() / "in" / (id + ".torrent")).string();
                WriteBytes(source, std::string(t.bytes.begin(), t.bytes.end()));
            }
            std::string name;
            ASSERT_FALSE(
                f.loopback.engine.AddTorrent({id, source, "Other", Utf8(download), false}, f.recorder.Callback(), name));
            if (!c.magnet) IntroducePeers(*f.loopback.session, t.hash, f.seeder);
            // Each torrent completes before the next is added, so the second meets the first one's
            // finished files.
            ASSERT_TRUE(f.pageCalls.PumpUntil([&] { return f.LatestPercentIs(id, 100); }, 60s)) << id;
        }

        for (const HandMade& t : made) {
            // Every ordinary file arrived with the right bytes at its parsed path under the
            // download folder.
            for (const auto& [path, bytes] : t.contents) EXPECT_EQ(ReadBytes(download / path), bytes) << path;
        }
        // No link exists anywhere in the download folder.
        for (const auto& entry : fs::recursive_directory_iterator(download)) {
            EXPECT_FALSE(entry.is_symlink()) << entry.path();
        }
        // home outside the download folder is unchanged, victim.conf included.
        EXPECT_EQ(Snapshot(home, download), before);
        // symlink_status, so even a dangling link at that path would count.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));

        // Files of the user's where link entries are named: never the torrent's to delete.
        std::vector<fs::path> usersFiles;
        for (const HandMade& t : made) {
            for (const std::string& link : t.links) {
                // Paths where something already exists are left alone; a user file is written at
                // each free link path.
                if (fs::exists(fs::symlink_status(download / link))) continue;
                WriteBytes(download / link, "the user's own");
                usersFiles.push_back(download / link);
            }
        }
        // At least one link path was free, so the removal check below has a user file to protect.
        EXPECT_FALSE(usersFiles.empty());

        // Ids match the decimal ids given at add; the wait below shows this removal also deletes
        // the downloaded files.
        for (size_t i = 0; i < made.size(); ++i) f.loopback.engine.RemoveTorrent({std::to_wstring(i), L"true"});
        // Waits until every ordinary file of every torrent is gone from the download folder.
        ASSERT_TRUE(f.pageCalls.PumpUntil(
            [&] {
                for (const HandMade& t : made) {
                    for (const auto& entry : t.contents) {
                        if (fs::exists(download / entry.first)) return false;
                    }
                }
                return true;
            },
            30s));
        f.manager.StopAll();
        // Removal touched nothing outside the download folder, and the user's files at link paths
        // keep their bytes.
        EXPECT_EQ(Snapshot(home, download), before);
        for (const fs::path& file : usersFiles) EXPECT_EQ(ReadBytes(file), "the user's own") << file;
    }
}
