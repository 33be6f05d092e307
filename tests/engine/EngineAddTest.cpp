#include "EngineTestSupport.h"

#include "engine/ThreadAddTorrent.h"
#include "runtime/Text.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>
#include <libtorrent/session.hpp>

#include <csignal>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

namespace lt = libtorrent;

namespace {

class QuietObserver : public IThreadObserver {
public:
    void OnThreadFinished(std::wstring, std::wstring) override {}
};

// An engine started in a sandbox, with a folder of torrent files to add.
struct AddFixture {
    AddFixture(const std::string& programFolder = "program") : sandbox(programFolder)
    {
        EXPECT_FALSE(loopback.Start());
    }

    // A torrent file on disk named `name`.torrent; returns its path.
    std::string TorrentFile(const std::string& name, const std::vector<TestFile>& files)
    {
        std::vector<char> torrent = MakeTorrent(sandbox.Root() / "data", name, files);
        const fs::path path = sandbox.Root() / "in" / (name + ".torrent");
        WriteBytes(path, std::string(torrent.begin(), torrent.end()));
        hashes[path.string()] = HashOfTorrent(torrent);
        return path.string();
    }

    boost::system::error_code Add(const std::string& number, const std::string& id, const std::string& category = "Video",
                                  const std::string& folder = "")
    {
        AddRequest request{number, id, category, folder, false};
        std::string name;
        return loopback.engine.AddTorrent(request, recorder.Callback(), name);
    }

    fs::path StoreCopy(const std::string& name, const lt::sha1_hash& hash)
    {
        return sandbox.Store() / (name + "." + HexOf(hash) + ".torrent");
    }

    bool InSession(const lt::sha1_hash& hash)
    {
        for (int i = 0; i < 100; ++i) {
            if (loopback.session->find_torrent(hash).is_valid()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    Sandbox sandbox;
    LoopbackEngine loopback;
    StatusRecorder recorder;
    std::map<std::string, lt::sha1_hash> hashes;
};

const char* kMagnetHash = "0123456789abcdef0123456789abcdef01234567";

// The answer to an add of a torrent already listed: no row of its own, the
// key of the row that holds it.
void ExpectDuplicateAnswer(StatusRecorder& recorder, const std::string& number, const std::string& key)
{
    Json::Value item;
    ASSERT_TRUE(recorder.LatestItem(number, item)) << "no answer to add " << number;
    EXPECT_TRUE(item["duplicate"].asBool());
    EXPECT_EQ(item["key"].asString(), key);
    EXPECT_EQ(item["error"].asString(), "");
}

}  // namespace

TEST(EngineAdd, TorrentFileIsRecordedCopiedAndAdded)
{
    AddFixture f;
    const std::string path = f.TorrentFile("alpha", {{"one.bin", 40000}, {"two.bin", 1000}});
    const lt::sha1_hash hash = f.hashes[path];
    ASSERT_FALSE(f.Add("0", path, "Video"));

    TorrentRecord record;
    ASSERT_TRUE(f.loopback.engine.FindRecord(hash.to_string(), record));
    EXPECT_EQ(record.number, "0");
    EXPECT_EQ(record.category, "Video");
    EXPECT_FALSE(record.completedAtInit);
    EXPECT_TRUE(record.addedNotified);
    EXPECT_EQ(record.name, "alpha");
    EXPECT_EQ(record.infoHash, hash.to_string());
    EXPECT_EQ(record.folder, StringToUtf8(f.loopback.engine.GetDownloadFolder()));
    EXPECT_EQ(f.loopback.engine.RecordsSnapshot().size(), 1u);

    // The store copy is a torrent file of the same torrent.
    const fs::path copy = f.StoreCopy("alpha", hash);
    ASSERT_TRUE(fs::exists(copy));
    const std::string bytes = ReadBytes(copy);
    EXPECT_EQ(HashOfTorrent(std::vector<char>(bytes.begin(), bytes.end())), hash);
    EXPECT_TRUE(f.InSession(hash));
    // Its row shows at once, whatever the torrent does first.
    const std::vector<std::string> texts = f.recorder.Texts();
    ASSERT_EQ(texts.size(), 1u);
    const Json::Value first = ParseJson(texts[0])[0];
    EXPECT_EQ(first["id"].asString(), "0");
    EXPECT_EQ(first["key"].asString(), HexOf(hash));
    EXPECT_EQ(first["file"].asString(), copy.string());
    EXPECT_EQ(first["name"].asString(), "alpha");
    EXPECT_EQ(first["category"].asString(), "Video");
    EXPECT_FALSE(first["paused"].asBool());
    EXPECT_EQ(first["error"].asString(), "");

    // The same torrent again: 19, the page hears which row holds it, and
    // the copy is not written again.
    fs::remove(copy);
    const boost::system::error_code again = f.Add("1", path, "Other");
    EXPECT_EQ(again.value(), 19);
    EXPECT_EQ(&again.category(), &lt::libtorrent_category());
    ExpectDuplicateAnswer(f.recorder, "1", HexOf(hash));
    EXPECT_EQ(f.recorder.Texts().size(), 2u);
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_TRUE(f.loopback.engine.FindRecord(hash.to_string(), record));
    EXPECT_EQ(record.number, "0");

    // A request's own folder is the torrent's folder.
    const std::string other = f.TorrentFile("beta", {{"beta", 5000}});
    const std::string folder = Utf8(f.sandbox.Root() / "elsewhere");
    ASSERT_FALSE(f.Add("2", other, "Music", folder));
    ASSERT_TRUE(f.loopback.engine.FindRecord(f.hashes[other].to_string(), record));
    EXPECT_EQ(record.folder, folder);
    EXPECT_EQ(record.category, "Music");
}

TEST(EngineAdd, BadTorrentFilesAreRefusedAndNothingIsRecorded)
{
    AddFixture f;
    const std::string good = f.TorrentFile("whole", {{"whole", 70000}});
    const std::string bytes = ReadBytes(good);
    const fs::path truncated = f.sandbox.Root() / "in" / "truncated.torrent";
    WriteBytes(truncated, bytes.substr(0, bytes.size() / 2));
    const fs::path plain = f.sandbox.Root() / "in" / "plain.torrent";
    WriteBytes(plain, "this is not a torrent file");
    const fs::path empty = f.sandbox.Root() / "in" / "empty.torrent";
    WriteBytes(empty, "");
    const fs::path list = f.sandbox.Root() / "in" / "list.torrent";
    WriteBytes(list, "li1ei2ee");
    // Not files at all: a FIFO no one writes to (its open would wait for a
    // writer), a device, a folder.
    const fs::path fifo = f.sandbox.Root() / "in" / "fifo.torrent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::vector<std::string> ids = {
        Utf8(f.sandbox.Root() / "in" / "missing.torrent"),
        truncated.string(),
        plain.string(),
        empty.string(),
        list.string(),
        fifo.string(),
        "/dev/zero",
        (f.sandbox.Root() / "in").string(),
        // Case matters: this is a file path, and no such file exists.
        "HTTP://127.0.0.1:1/whole.torrent",
        "Magnet:?xt=urn:btih:" + std::string(kMagnetHash),
    };
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(f.Add("0", id));
    }
    EXPECT_TRUE(f.loopback.engine.RecordsSnapshot().empty());
    EXPECT_TRUE(fs::is_empty(f.sandbox.Store()));
    EXPECT_TRUE(f.recorder.Texts().empty());
    EXPECT_TRUE(f.loopback.session->get_torrents().empty());
}

TEST(EngineAdd, MagnetLinkSendsItsFirstItemAtOnce)
{
    AddFixture f;
    const std::string link = std::string("magnet:?xt=urn:btih:") + kMagnetHash + "&dn=Some%20Name";
    const std::string folder = Utf8(f.sandbox.Root() / "music");
    ASSERT_FALSE(f.Add("3", link, "Music", folder));

    const std::vector<std::string> texts = f.recorder.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "[{\"category\":\"Music\",\"containingFolder\":\"" + folder + "\",\"downSpeed\":0,"
                        "\"error\":\"\",\"eta\":\"\",\"file\":\"\",\"folder\":\"" + folder + "\",\"id\":\"3\",\"key\":\"" +
                            kMagnetHash + "\",\"leechers\":0,\"name\":\"Some Name\",\"paused\":false,\"peers\":0,"
                            "\"percent\":0,\"ratio\":\"0.00\",\"seeders\":0,\"size\":\"0\",\"upSpeed\":0,\"url\":\"" +
                            link + "\"}]\n");

    lt::sha1_hash hash;
    {
        const std::string raw = ParseJson(texts[0])[0]["key"].asString();
        ASSERT_EQ(raw.size(), 40u);
    }
    TorrentRecord record;
    std::string rawHash;
    for (auto& [key, value] : f.loopback.engine.RecordsSnapshot()) {
        rawHash = key;
        record = value;
    }
    ASSERT_EQ(rawHash.size(), 20u);
    EXPECT_EQ(record.number, "3");
    EXPECT_EQ(record.name, "Some Name");
    EXPECT_FALSE(record.addedNotified);
    EXPECT_EQ(record.infoHash, rawHash);
    EXPECT_EQ(record.folder, folder);
    std::copy(rawHash.begin(), rawHash.end(), hash.begin());
    EXPECT_TRUE(f.InSession(hash));

    // The same link again, and the same torrent by another link: 19 and no
    // row, only the answer naming the row that holds it.
    EXPECT_EQ(f.Add("4", link, "Music").value(), 19);
    ExpectDuplicateAnswer(f.recorder, "4", kMagnetHash);
    EXPECT_EQ(f.Add("7", std::string("magnet:?xt=urn:btih:") + kMagnetHash + "&tr=http%3A%2F%2F127.0.0.1%3A1%2Fa").value(), 19);
    ExpectDuplicateAnswer(f.recorder, "7", kMagnetHash);
    EXPECT_EQ(f.recorder.Texts().size(), 3u);

    // A link the library cannot read.
    EXPECT_TRUE(f.Add("5", "magnet:?xt=urn:btih:nothex"));
    EXPECT_TRUE(f.Add("6", "magnet:?dn=no-hash"));
    EXPECT_EQ(f.recorder.Texts().size(), 3u);
    EXPECT_EQ(f.loopback.engine.RecordsSnapshot().size(), 1u);
}

TEST(EngineAdd, EmptyOrForeignResumeFilesDoNotStopTheAdd)
{
    AddFixture f;
    const std::string path = f.TorrentFile("resumed", {{"resumed", 30000}});
    const lt::sha1_hash hash = f.hashes[path];
    WriteBytes(f.sandbox.Store() / (HexOf(hash) + ".resume"), "");
    ASSERT_FALSE(f.Add("0", path));
    EXPECT_TRUE(f.InSession(hash));

    const std::string other = f.TorrentFile("foreign", {{"foreign", 30000}});
    const lt::sha1_hash otherHash = f.hashes[other];
    // Resume data of another torrent under this torrent's name.
    WriteBytes(f.sandbox.Store() / (HexOf(otherHash) + ".resume"),
               "d11:file-format22:libtorrent resume file9:info-hash20:" + std::string(20, 'z') + "e");
    ASSERT_FALSE(f.Add("1", other));
    EXPECT_TRUE(f.InSession(otherHash));
}

TEST(EngineAdd, UrlIsFetchedAndKeptAsTheRecordKey)
{
    AddFixture f;
    const std::vector<char> torrent = MakeTorrent(f.sandbox.Root() / "data", "fetched", {{"fetched", 50000}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    LoopbackHttpServer server;
    server.Route("/t/fetched.torrent", LoopbackHttpServer::Ok(std::string(torrent.begin(), torrent.end())));
    server.Route("/t/page.torrent", LoopbackHttpServer::Ok("<html><body>Not a torrent</body></html>"));
    const std::string url = server.Url("/t/fetched.torrent");

    ASSERT_FALSE(f.Add("0", url, "Video"));
    TorrentRecord record;
    ASSERT_TRUE(f.loopback.engine.FindRecord(url, record));
    EXPECT_EQ(record.number, "0");
    EXPECT_EQ(record.name, "");
    EXPECT_EQ(record.infoHash, "");
    EXPECT_TRUE(record.addedNotified);
    EXPECT_EQ(f.loopback.engine.RecordsSnapshot().size(), 1u);
    EXPECT_TRUE(fs::exists(f.StoreCopy("fetched", hash)));
    EXPECT_TRUE(f.InSession(hash));
    // Only the copy: the fetched download itself is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.sandbox.Store()), fs::directory_iterator()), 1);

    // The same URL again does nothing and fetches nothing.
    ASSERT_FALSE(f.Add("1", url, "Video"));
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(f.loopback.engine.RecordsSnapshot().size(), 1u);

    // The same torrent by its file: the URL record does not know the hash,
    // the session does. No second record, no second row.
    const fs::path file = f.sandbox.Root() / "in" / "fetched.torrent";
    WriteBytes(file, std::string(torrent.begin(), torrent.end()));
    EXPECT_EQ(f.Add("2", file.string()).value(), 19);
    ExpectDuplicateAnswer(f.recorder, "2", HexOf(hash));
    EXPECT_EQ(f.loopback.engine.RecordsSnapshot().size(), 1u);

    // Answers that are no torrent file leave nothing behind and may be tried again.
    EXPECT_TRUE(f.Add("3", server.Url("/t/missing.torrent")));
    EXPECT_TRUE(f.Add("4", server.Url("/t/page.torrent")));
    EXPECT_FALSE(f.loopback.engine.FindRecord(server.Url("/t/missing.torrent"), record));
    EXPECT_FALSE(f.loopback.engine.FindRecord(server.Url("/t/page.torrent"), record));
    EXPECT_EQ(std::distance(fs::directory_iterator(f.sandbox.Store()), fs::directory_iterator()), 1);
    server.Route("/t/missing.torrent", LoopbackHttpServer::Ok(std::string(torrent.begin(), torrent.end())));
    // Now it is a torrent the engine already has.
    EXPECT_EQ(f.Add("5", server.Url("/t/missing.torrent")).value(), 19);
    ExpectDuplicateAnswer(f.recorder, "5", HexOf(hash));
    EXPECT_EQ(f.loopback.engine.RecordsSnapshot().size(), 1u);
    EXPECT_FALSE(f.loopback.engine.FindRecord(server.Url("/t/missing.torrent"), record));
}

// A fetched torrent file that cannot be written whole (a full disk) fails the
// add and leaves no part of it in the store.
TEST(EngineAdd, UrlWhoseDownloadCannotBeWrittenLeavesNothingInTheStore)
{
    AddFixture f;
    const std::vector<char> torrent = MakeTorrent(f.sandbox.Root() / "data", "full", {{"full", 50000}});
    LoopbackHttpServer server;
    server.Route("/t/full.torrent", LoopbackHttpServer::Ok(std::string(torrent.begin(), torrent.end())));

    // A file size limit stands in for a full disk (root writes anywhere).
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const boost::system::error_code error = f.Add("0", server.Url("/t/full.torrent"));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(error);
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_TRUE(f.loopback.engine.RecordsSnapshot().empty());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(f.sandbox.Store())) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST(EngineAdd, BalloonForTorrentsAddedFromOutside)
{
    struct Case {
        std::string name;
        std::string category;
        std::vector<std::wstring> balloons;
    };
    const std::vector<Case> cases = {
        {"abcdefghijklmnopqrstu", "outside", {L"Torrent abcdefghijklmnopq... added"}},
        {"abcdefghijklmnopqrst", "outside", {L"Torrent abcdefghijklmnopqrst added"}},
        {"dropped-file", "ondrop", {}},
        {"started-with", "startup", {}},
    };
    AddFixture f;
    QuietObserver observer;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = f.TorrentFile(c.name, {{c.name, 20000}});
        BalloonRecorder balloons;
        {
            ThreadManager manager;
            auto request = std::make_shared<AddRequest>(
                AddRequest{std::to_string(number++), path, c.category, "", false});
            Thread* thread = new ThreadAddTorrent(request, &f.loopback.engine, f.recorder.Callback(), &balloons);
            observer.Observe(thread, L"AddTorrent");
            ASSERT_TRUE(manager.AddThread(thread));
            for (int i = 0; i < 200 && manager.RunningCount() > 0; ++i) std::this_thread::sleep_for(20ms);
            EXPECT_EQ(manager.RunningCount(), 0u);
        }
        EXPECT_EQ(balloons.Texts(), c.balloons);
        TorrentRecord record;
        EXPECT_TRUE(f.loopback.engine.FindRecord(f.hashes[path].to_string(), record));
        EXPECT_EQ(record.category, c.category);
    }

    // Without an icon there is no balloon, and the add still happens.
    const std::string path = f.TorrentFile("no-icon", {{"no-icon", 20000}});
    {
        ThreadManager manager;
        auto request = std::make_shared<AddRequest>(AddRequest{"99", path, "outside", "", false});
        Thread* thread = new ThreadAddTorrent(request, &f.loopback.engine, f.recorder.Callback(), nullptr);
        observer.Observe(thread, L"AddTorrent");
        ASSERT_TRUE(manager.AddThread(thread));
    }
    EXPECT_TRUE(f.InSession(f.hashes[path]));
}

TEST(EngineAdd, BalloonTextCutsLongNames)
{
    struct Case {
        std::string name;
        std::wstring text;
    };
    const std::vector<Case> cases = {
        {"short", L"Torrent short added"},
        {std::string(20, 'a'), L"Torrent " + std::wstring(20, L'a') + L" added"},
        {std::string(21, 'a'), L"Torrent " + std::wstring(17, L'a') + L"... added"},
        // The cut never ends inside a character: 16 letters and a two-byte one.
        {std::string(16, 'a') + "\xC3\xA9" + "bcd", L"Torrent " + std::wstring(16, L'a') + L"... added"},
        {"\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB0",
         L"Torrent \u0417\u0430\u0433\u0440\u0443\u0437\u043a\u0430 added"},
        {"", L"Torrent  added"},
    };
    for (const Case& c : cases) EXPECT_EQ(BalloonText(c.name, "added"), c.text) << c.name;
    EXPECT_EQ(BalloonText(std::string(21, 'b'), "completed"), L"Torrent " + std::wstring(17, L'b') + L"... completed");
}

TEST(EngineAdd, ProgramFolderOutsideAscii)
{
    AddFixture f("Программа ü");
    const std::string path = f.TorrentFile("names", {{"names", 20000}});
    ASSERT_FALSE(f.Add("0", path));
    EXPECT_TRUE(fs::exists(f.StoreCopy("names", f.hashes[path])));
    EXPECT_TRUE(f.InSession(f.hashes[path]));
}

TEST(EngineAdd, AStoreCopyAlreadyThereIsNotRewrittenAndARemovalTakesItAtOnce)
{
    AddFixture f;
    const std::string file = f.TorrentFile("kept", {{"kept", 50000}});
    const lt::sha1_hash hash = f.hashes[file];
    ASSERT_FALSE(f.Add("0", file));
    const fs::path copy = f.StoreCopy("kept", hash);
    ASSERT_TRUE(fs::exists(copy));

    // The next start re-adds it from its copy: the copy is left as it is.
    AddFixture again;
    fs::create_directories(again.sandbox.Store());
    fs::copy_file(copy, again.StoreCopy("kept", hash));
    struct stat stored{};
    ASSERT_EQ(::stat(again.StoreCopy("kept", hash).c_str(), &stored), 0);
    ASSERT_FALSE(again.Add("0", again.StoreCopy("kept", hash).string()));
    struct stat after{};
    ASSERT_EQ(::stat(again.StoreCopy("kept", hash).c_str(), &after), 0);
    // Every write replaces the file: the same file means no write.
    EXPECT_EQ(after.st_ino, stored.st_ino) << "the copy was written again";

    // A removal takes the copy at once, before any status pass: a crash
    // meanwhile does not bring the torrent back at the next start.
    f.loopback.engine.RemoveTorrent({L"0", L"false"});
    EXPECT_FALSE(fs::exists(copy));
}
