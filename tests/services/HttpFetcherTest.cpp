/*
 * Tests HttpFetcher against a LoopbackHttpServer whose routes give fixed answers, redirects,
 * delays, silence or endless filler, and whose request log shows what reached it. They cover the
 * result of DownloadToString, DownloadToUtf8 and DownloadToFile by status and body, the redirect
 * and scheme limits, the body caps by kind, the connect and total timeouts, the optional redirect
 * check, and trace output landing in the log between the caller's own lines. A failing fetch is
 * expected to leave the output string untouched and no file behind.
 */
#include "services/HttpFetcher.h"

#include "runtime/Logger.h"
#include "runtime/Paths.h"
#include "runtime/Text.h"
#include "tests/support/BoundedChild.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Server URLs are narrow UTF-8 strings, while the fetcher takes wide ones.
std::wstring Wide(const std::string& text)
{
    return Utf8ToString(text);
}

// A fresh folder for each test, removed with its content when destroyed.
struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvo-fetch-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(HttpFetcher, ProgramTimeouts)
{
    EXPECT_EQ(HttpFetcher::kTextTimeouts.connect, 10);
    EXPECT_EQ(HttpFetcher::kTextTimeouts.total, 20);
    EXPECT_EQ(HttpFetcher::kFileTimeouts.connect, 100);
    EXPECT_EQ(HttpFetcher::kFileTimeouts.total, 100);
}

TEST(HttpFetcher, AnswersByStatusAndBody)
{
    LoopbackHttpServer server;
    server.Route("/ok", LoopbackHttpServer::Ok("{\"sid\":\"T\xC3\xA9l\xC3\xA9\"}"));
    server.Route("/empty", LoopbackHttpServer::Ok(""));
    server.Route("/missing", LoopbackHttpServer::Status(404, "not here"));
    server.Route("/moved", LoopbackHttpServer::Redirect("/ok"));
    TempDir dir;
    HttpFetcher fetcher;

    struct Case {
        const char* path;
        bool textOk;
        std::wstring text;
        bool fileOk;
    } cases[] = {
        {"/ok", true, L"{\"sid\":\"T\u00E9l\u00E9\"}", true},
        {"/empty", true, L"", false},
        {"/missing", false, L"untouched", false},
        {"/moved", true, L"{\"sid\":\"T\u00E9l\u00E9\"}", true},
    };
    for (const auto& c : cases) {
        std::wstring text = L"untouched";
        EXPECT_EQ(fetcher.DownloadToString(Wide(server.Url(c.path)), text), c.textOk) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
        // Skipping the leading slash names the file after the route, so "/ok" gives "ok.bin".
        const auto file = dir.path / (std::string(c.path + 1) + ".bin");
        EXPECT_EQ(fetcher.DownloadToFile(Wide(server.Url(c.path)), file.wstring()), c.fileOk) << c.path;
        EXPECT_EQ(std::filesystem::exists(file), c.fileOk) << c.path;
        if (c.fileOk) {
            EXPECT_EQ(ReadBytes(file), "{\"sid\":\"T\xC3\xA9l\xC3\xA9\"}");
        }
    }
    // The server keys headers in lowercase; every request, redirects included, must carry this
    // agent.
    for (const auto& request : server.Requests()) EXPECT_EQ(request.headers.at("user-agent"), "curl");
}

TEST(HttpFetcher, WebAddressesOnlyAndAFewRedirectsAtMost)
{
    LoopbackHttpServer server;
    server.Route("/ok", LoopbackHttpServer::Ok("body"));
    // Each hopN redirects to hop(N-1) and hop1 to "/ok", so hopN takes N redirects: five are
    // followed, six fail.
    for (int i = 1; i <= 6; ++i)
        server.Route("/hop" + std::to_string(i), LoopbackHttpServer::Redirect(i == 1 ? "/ok" : "/hop" + std::to_string(i - 1)));
    server.Route("/to-file", LoopbackHttpServer::Redirect("file:///etc/hostname"));
    server.Route("/to-ftp", LoopbackHttpServer::Redirect("ftp://" + server.HostAndPort() + "/ok"));
    TempDir dir;
    HttpFetcher fetcher;
    const std::vector<std::pair<std::string, bool>> cases = {
        {server.Url("/hop5"), true},           {server.Url("/hop6"), false},
        {server.Url("/to-file"), false},       {server.Url("/to-ftp"), false},
        {"file:///etc/hostname", false},      {"ftp://" + server.HostAndPort() + "/ok", false},
    };
    for (const auto& [url, ok] : cases) {
        std::wstring text;
        EXPECT_EQ(fetcher.DownloadToString(Wide(url), text), ok) << url;
        EXPECT_EQ(fetcher.DownloadToFile(Wide(url), (dir.path / "file").wstring()), ok) << url;
        std::filesystem::remove(dir.path / "file");
    }
}

TEST(HttpFetcher, BodyOverTheLimitFails)
{
    LoopbackHttpServer server;
    server.Route("/big", LoopbackHttpServer::Ok(std::string(300000, 'b')));
    TempDir dir;
    HttpFetcher fetcher;
    // The cap is inclusive: a 300000-byte body passes at a cap of 300000 and fails at 299999,
    // leaving no file.
    fetcher.SetMaxBodySize(300000);
    std::wstring text;
    EXPECT_TRUE(fetcher.DownloadToString(Wide(server.Url("/big")), text));
    EXPECT_TRUE(fetcher.DownloadToFile(Wide(server.Url("/big")), (dir.path / "fits").wstring()));
    fetcher.SetMaxBodySize(299999);
    text = L"untouched";
    EXPECT_FALSE(fetcher.DownloadToString(Wide(server.Url("/big")), text));
    EXPECT_EQ(text, L"untouched");
    EXPECT_FALSE(fetcher.DownloadToFile(Wide(server.Url("/big")), (dir.path / "over").wstring()));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "over"));

    // An answer that announces no length is cut off at the cap as it comes.
    LoopbackHttpServer::Response endless = LoopbackHttpServer::Ok("x");
    // 2 to the 40th filler bytes is far beyond any cap, so only cutting off at the cap can end
    // this fetch.
    endless.fillerBytes = uint64_t{1} << 40;
    server.Route("/endless", endless);
    EXPECT_FALSE(fetcher.DownloadToString(Wide(server.Url("/endless")), text));
    EXPECT_EQ(text, L"untouched");
    EXPECT_FALSE(fetcher.DownloadToFile(Wide(server.Url("/endless")), (dir.path / "endless").wstring()));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "endless"));
}

TEST(HttpFetcher, EveryAnswerHasACapByItsKind)
{
    HttpFetcher fetcher;
    // Without SetMaxBodySize, text answers use the text cap and files use the file cap.
    EXPECT_EQ(fetcher.MaxBodySize(false), HttpFetcher::kMaxTextBodySize);
    EXPECT_EQ(fetcher.MaxBodySize(true), HttpFetcher::kMaxFileBodySize);
    // The caps must stay at or under 8 MiB for text and 512 MiB for files.
    EXPECT_LE(HttpFetcher::kMaxTextBodySize, size_t{8} << 20);
    EXPECT_LE(HttpFetcher::kMaxFileBodySize, size_t{512} << 20);

    LoopbackHttpServer server;
    server.Route("/at-cap", LoopbackHttpServer::Ok(std::string(HttpFetcher::kMaxTextBodySize, 'a')));
    server.Route("/over-cap", LoopbackHttpServer::Ok(std::string(HttpFetcher::kMaxTextBodySize + 1, 'o')));
    LoopbackHttpServer::Response endless = LoopbackHttpServer::Ok("e");
    endless.fillerBytes = uint64_t{1} << 40;
    server.Route("/endless", endless);
    std::string body;
    // DownloadToUtf8 uses the text cap: a body exactly at the cap passes, one byte more fails.
    EXPECT_TRUE(fetcher.DownloadToUtf8(Wide(server.Url("/at-cap")), body));
    EXPECT_EQ(body.size(), HttpFetcher::kMaxTextBodySize);
    body = "untouched";
    EXPECT_FALSE(fetcher.DownloadToUtf8(Wide(server.Url("/over-cap")), body));
    EXPECT_FALSE(fetcher.DownloadToUtf8(Wide(server.Url("/endless")), body));
    EXPECT_EQ(body, "untouched");

    // One set value applies to both kinds, and zero brings back the defaults.
    fetcher.SetMaxBodySize(10);
    EXPECT_EQ(fetcher.MaxBodySize(false), 10u);
    EXPECT_EQ(fetcher.MaxBodySize(true), 10u);
    fetcher.SetMaxBodySize(0);
    EXPECT_EQ(fetcher.MaxBodySize(true), HttpFetcher::kMaxFileBodySize);
}

// The file is made before anything is asked, and a link in its place is
// never followed.
TEST(HttpFetcher, FileThatCannotBeMadeFailsBeforeAnyRequest)
{
    LoopbackHttpServer server;
    server.Route("/setup", LoopbackHttpServer::Ok("#!/bin/sh\n"));
    TempDir dir;
    HttpFetcher fetcher;
    // The parent folder "no" does not exist, so the file cannot be made.
    EXPECT_FALSE(fetcher.DownloadToFile(Wide(server.Url("/setup")), (dir.path / "no" / "x").wstring()));
    // The link points at a target that does not exist; the target staying absent shows nothing was
    // written through the link.
    std::filesystem::create_symlink(dir.path / "target", dir.path / "link");
    EXPECT_FALSE(fetcher.DownloadToFile(Wide(server.Url("/setup")), (dir.path / "link").wstring()));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "target"));
    // No request at all shows the file is opened before the server is asked.
    EXPECT_EQ(server.RequestCount(), 0u);
}

// Each address a redirect leads to is put to the fetcher's check before it is
// asked; a redirect's own body never becomes the answer.
TEST(HttpFetcher, EveryRedirectHopIsCheckedBeforeItIsAsked)
{
    LoopbackHttpServer server;
    LoopbackHttpServer::Response first = LoopbackHttpServer::Redirect("/second");
    first.body = "first hop's body";
    server.Route("/first", first);
    server.Route("/second", LoopbackHttpServer::Redirect("/final"));
    server.Route("/final", LoopbackHttpServer::Ok("the answer"));
    TempDir dir;
    // Three rounds: nothing refused, then the first redirect target refused, then the second.
    for (const std::string refused : {"", "/second", "/final"}) {
        SCOPED_TRACE(refused);
        const size_t before = server.RequestCount();
        HttpFetcher fetcher;
        std::vector<std::string> asked;
        // The check gets each redirect target as a wide string, and returning false refuses it.
        fetcher.SetRedirectCheck([&](const std::wstring& url) {
            asked.push_back(StringToUtf8(url));
            return refused.empty() || StringToUtf8(url) != server.Url(refused);
        });
        std::wstring text;
        const std::filesystem::path file = dir.path / "file";
        EXPECT_EQ(fetcher.DownloadToString(Wide(server.Url("/first")), text), refused.empty());
        EXPECT_EQ(fetcher.DownloadToFile(Wide(server.Url("/first")), file.wstring()), refused.empty());
        EXPECT_EQ(std::filesystem::exists(file), refused.empty());
        if (refused.empty()) {
            EXPECT_EQ(text, L"the answer");
            EXPECT_EQ(ReadBytes(file), "the answer");
            // The starting address is never put to the check; each of the two fetches checks
            // "/second" and "/final", four entries in all.
            EXPECT_EQ(asked, (std::vector<std::string>{server.Url("/second"), server.Url("/final"),
                                                       server.Url("/second"), server.Url("/final")}));
        }
        std::filesystem::remove(file);
        // The refused address was never asked.
        const std::vector<LoopbackHttpServer::Request> requests = server.Requests();
        // Only this round's requests, from index before onward, are looked at.
        for (size_t i = before; i < requests.size(); ++i) EXPECT_NE(requests[i].path, refused);
    }
}

// A file body is written as it arrives: an endless answer ends at the cap
// without the process growing by it.
TEST(HttpFetcher, EndlessFileBodyIsCappedWithFlatMemory)
{
    // VmHWM in /proc/self/status is the peak resident memory in kB; 0 is returned if the line is
    // absent.
    auto peakKb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0L;
    };
    LoopbackHttpServer server;
    LoopbackHttpServer::Response endless = LoopbackHttpServer::Ok("#!/bin/sh\n");
    endless.fillerBytes = uint64_t{1} << 40;
    server.Route("/endless", endless);
    TempDir dir;
    HttpFetcher fetcher;
    // A 96 MiB cap with growth held under 24 MiB shows the body is not kept in memory while
    // written.
    const size_t cap = size_t{96} << 20;
    fetcher.SetMaxBodySize(cap);
    const long before = peakKb();
    EXPECT_FALSE(fetcher.DownloadToFile(Wide(server.Url("/endless")), (dir.path / "setup").wstring()));
    // Passing the cap fails the fetch and removes the partly written file.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "setup"));
    // Under AddressSanitizer freed buffers wait in quarantine.
    if (kPeakMemoryIsMeaningful) {
        EXPECT_LT(peakKb() - before, 24L << 10);
    }
}

TEST(HttpFetcher, ClosedPortFailsQuickly)
{
    uint16_t port;
    {
        LoopbackHttpServer server;
        // The server is destroyed after its port is read, so the fetch below targets a port where
        // nothing listens.
        port = server.Port();
    }
    HttpFetcher fetcher;
    std::wstring text;
    EXPECT_FALSE(fetcher.DownloadToString(L"http://127.0.0.1:" + std::to_wstring(port) + L"/", text));
}

TEST(HttpFetcher, SilentServerTimesOut)
{
    LoopbackHttpServer server;
    LoopbackHttpServer::Response silent;
    silent.neverAnswer = true;
    server.Route("/silent", silent);
    TempDir dir;
    HttpFetcher fetcher;
    // Connect and total limits of 1 and 2 seconds for both kinds: two silent fetches each ending
    // near their 2 s total give at least 3.5 s, under 10 s.
    fetcher.SetTimeoutsForTesting({1, 2}, {1, 2});
    auto start = std::chrono::steady_clock::now();
    std::wstring text;
    EXPECT_FALSE(fetcher.DownloadToString(Wide(server.Url("/silent")), text));
    EXPECT_FALSE(fetcher.DownloadToFile(Wide(server.Url("/silent")), (dir.path / "x").wstring()));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 3500ms);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "x"));
}

// The total limit holds for the whole fetch: a chain of redirects, each
// slow but within the limit on its own, fails once the limit is spent.
TEST(HttpFetcher, TotalLimitHoldsAcrossSlowRedirects)
{
    LoopbackHttpServer server;
    server.Route("/ok", LoopbackHttpServer::Ok("body"));
    for (int i = 1; i <= 5; ++i) {
        LoopbackHttpServer::Response hop = LoopbackHttpServer::Redirect(i == 1 ? "/ok" : "/hop" + std::to_string(i - 1));
        // Five hops of 1.5 s each need 7.5 s, far over the 2 s total, so the fetch must fail near
        // 2 s, before "/ok" is reached.
        hop.delay = 1500ms;
        server.Route("/hop" + std::to_string(i), hop);
    }
    TempDir dir;
    HttpFetcher fetcher;
    fetcher.SetTimeoutsForTesting({1, 2}, {1, 2});
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "file" : "text");
        const auto start = std::chrono::steady_clock::now();
        std::wstring text;
        const bool ok = toFile ? fetcher.DownloadToFile(Wide(server.Url("/hop5")), (dir.path / "x").wstring())
                               : fetcher.DownloadToString(Wide(server.Url("/hop5")), text);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(ok);
        EXPECT_GE(took, 1900ms);
        // Hop by hop with the full limit each, it would take 7.5 s and succeed.
        EXPECT_LT(took, 5s);
        EXPECT_FALSE(std::filesystem::exists(dir.path / "x"));
    }
}

TEST(HttpFetcher, FetchersOnManyThreadsAtOnce)
{
    LoopbackHttpServer server;
    server.Route("/a", LoopbackHttpServer::Ok(std::string(200000, 'a')));
    std::vector<std::thread> workers;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] {
            // Each thread has its own fetcher, and all eight must get the whole 200000-character
            // body.
            HttpFetcher fetcher;
            std::wstring text;
            if (fetcher.DownloadToString(Wide(server.Url("/a")), text) && text.size() == 200000) ++good;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(good.load(), 8);
}

TEST(HttpFetcher, TraceAndLogLinesAreAllKeptAcrossFetches)
{
    TempDir program;
    // The log file must exist in the overridden program folder before Open, or logging stays off.
    OverrideProgramFolder(Wide(program.path.string()));
    // Logging is on while the file exists.
    { std::ofstream(program.path / "OrvoTelm.log"); }
    Logger logger;
    logger.Open();
    LoopbackHttpServer server;
    server.Route("/a", LoopbackHttpServer::Ok("first"));
    server.Route("/b", LoopbackHttpServer::Ok("second"));

    HttpFetcher fetcher;
    std::wstring text;
    logger.Write(L"before any fetch", LogError, L"./Test", 1);
    ASSERT_TRUE(fetcher.DownloadToString(Wide(server.Url("/a")), text));
    logger.Write(L"between the fetches", LogError, L"./Test", 2);
    ASSERT_TRUE(fetcher.DownloadToString(Wide(server.Url("/b")), text));
    logger.Write(L"after the fetches", LogError, L"./Test", 3);
    // Closing before reading, and restoring the real folder, precede the check of the file's
    // content.
    logger.Close();
    OverrideProgramFolder(L"");

    const std::string log = ReadBytes(program.path / "OrvoTelm.log");
    size_t at = 0;
    // In the order written, each whole, with both requests' traces between them.
    for (const std::string& piece : {std::string("Line 1 before any fetch\n"), std::string("GET /a "),
                                     std::string("Line 2 between the fetches\n"), std::string("GET /b "),
                                     std::string("Line 3 after the fetches\n")}) {
        // Each piece is sought after the end of the one before, so the order is checked along with
        // presence.
        const size_t found = log.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << " missing after " << at << " in:\n" << log;
        at = found + piece.size();
    }
}
