/*
 * Tests the torrent search. StartSearch parses a JSON request of keyword and timestamp. An
 * engine-list thread then asks the service for a session id and a list of engines, and one thread
 * per usable engine fetches that engine's results. Each reply reaches the page as JSON text that
 * carries the request's timestamp: first the number of engines, then one answer per engine. A
 * search whose list cannot be used sends a single empty answer instead. The fixture points the
 * service host at a loopback server whose routes shape each case. Tests compare the recorded page
 * texts, the targets the server saw, and the thread names the observer saw.
 */
#include "services/TorrentSearch.h"

#include "runtime/Text.h"
#include "services/ServiceConfig.h"
#include "tests/support/BoundedChild.h"
#include "tests/support/PageCallRecorder.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::wstring Wide(const std::string& text)
{
    return Utf8ToString(text);
}

std::string Narrow(const std::wstring& text)
{
    return StringToUtf8(text);
}

// Uses jsoncpp's default writer, so the text may contain indentation and newlines that StartSearch
// must parse.
std::wstring Request(const std::string& keyword, const std::string& timestamp)
{
    Json::Value request(Json::objectValue);
    request["keyword"] = keyword;
    request["timestamp"] = timestamp;
    return Wide(Json::writeString(Json::StreamWriterBuilder(), request));
}

// The keyword must already be percent-escaped. Routes match the whole target, query included, so
// the parameter order must be exact.
std::string EngineListTarget(const std::string& escapedKeyword)
{
    return "/psearch/search?q=" + escapedKeyword + "&mature=false&format=json";
}

std::string ResultsTarget(const std::string& sid, const std::string& engine)
{
    return "/psearch/get-results?sid=" + sid + "&eid=" + engine + "&format=json";
}

// The single answer for a search whose engine list is unusable: both fields are empty strings.
std::string EmptyAnswer(const std::string& timestamp)
{
    return "{\"engines\":\"\",\"searchResults\":\"\",\"timestamp\":\"" + timestamp + "\"}\n";
}

// The first answer of a search: how many engine answers follow.
std::string CountAnswer(int engines, const std::string& timestamp)
{
    return "{\"engines\":" + std::to_string(engines) + ",\"searchResults\":\"\",\"timestamp\":\"" + timestamp + "\"}\n";
}

// resultsJson is spliced in as raw text, so expectations use the compact form the search writes
// back. For example, a reply of { "results" : [ ], "id" : "e2" } is expected as
// {"id":"e2","results":[]}.
std::string EngineAnswer(const std::string& resultsJson, const std::string& timestamp)
{
    return "{\"searchResults\":" + resultsJson + ",\"timestamp\":\"" + timestamp + "\"}\n";
}

// Every call in these tests must show a result with text. A call of another kind fails here, but
// its text is still collected.
std::vector<std::string> Texts(const std::vector<PageCall>& calls)
{
    std::vector<std::string> texts;
    for (const PageCall& call : calls) {
        EXPECT_EQ(call.code, PageCallShowResult);
        EXPECT_TRUE(call.hasText);
        texts.push_back(Narrow(call.text));
    }
    return texts;
}

// Engines finish in any order, so answer lists are compared sorted.
std::vector<std::string> Sorted(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    return texts;
}

class TorrentSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Proxy variables are cleared so requests go straight to the loopback server.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
        SetSearchServiceHost(Wide(server.HostAndPort()));
    }
    void TearDown() override
    {
        // Workers are stopped before the service host is reset, so none reads the host while it
        // changes.
        manager.StopAll();
        SetSearchServiceHost(L"");
    }

    // Starts the search and waits until every thread it started has ended.
    void SearchAndSettle(const std::wstring& request)
    {
        ASSERT_TRUE(StartSearch(request, page.Window(), &manager, &observer));
        ASSERT_TRUE(page.Settle(manager, 30s));
    }

    // Destroyed in reverse: the manager stops its workers before the rest goes.
    LoopbackHttpServer server;
    NameRecorder observer;
    PageCallRecorder page;
    ThreadManager manager;
};

TEST_F(TorrentSearch, ThreeEnginesGiveThreeAnswersInTheOrderTheyFinish)
{
    // The keyword is trimmed to "ubuntu iso", and its inner blank is escaped as %20.
    server.Route(EngineListTarget("ubuntu%20iso"),
                 LoopbackHttpServer::Ok(R"({"sid":"S1","engines":[{"id":"e1","name":"One"},{"id":"e2"},{"id":"e3"}]})"));
    server.Route(ResultsTarget("S1", "e1"), LoopbackHttpServer::Ok(R"({"name":"One","results":[{"n":"a","r":0.5}]})"));
    server.Route(ResultsTarget("S1", "e2"), LoopbackHttpServer::Ok(R"({ "results" : [ ], "id" : "e2" })"));
    LoopbackHttpServer::Response slow = LoopbackHttpServer::Ok(R"({"name":"Slow","results":[]})");
    // The 800 ms delay makes e3's answer surely the last. e1 and e2 may arrive in either order.
    slow.delay = 800ms;
    server.Route(ResultsTarget("S1", "e3"), slow);

    SearchAndSettle(Request("  ubuntu iso  ", "1700000000123"));

    std::vector<std::string> texts = Texts(page.calls);
    ASSERT_EQ(texts.size(), 4u);
    // The count answer always comes before any engine answer.
    EXPECT_EQ(texts[0], CountAnswer(3, "1700000000123"));
    texts.erase(texts.begin());
    EXPECT_EQ(Sorted({texts[0], texts[1]}),
              Sorted({EngineAnswer(R"({"name":"One","results":[{"n":"a","r":0.5}]})", "1700000000123"),
                      EngineAnswer(R"({"id":"e2","results":[]})", "1700000000123")}));
    EXPECT_EQ(texts[2], EngineAnswer(R"({"name":"Slow","results":[]})", "1700000000123"));

    std::vector<std::string> targets;
    for (const auto& request : server.Requests()) targets.push_back(request.target);
    // Exactly one list request and one request per engine, with no retries.
    EXPECT_EQ(Sorted(targets), Sorted({EngineListTarget("ubuntu%20iso"), ResultsTarget("S1", "e1"),
                                       ResultsTarget("S1", "e2"), ResultsTarget("S1", "e3")}));

    // One engine-list thread and one thread per engine, named as the observer expects.
    const std::vector<std::wstring> names = observer.Names();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(std::count(names.begin(), names.end(), L"Engines"), 1);
    for (const std::wstring& name : names) {
        if (name == L"Engines") continue;
        // Engine threads are named "Engines " plus a number. The 8-character prefix is cut off and
        // the rest must parse as nonzero.
        ASSERT_EQ(name.rfind(L"Engines ", 0), 0u) << Narrow(name);
        EXPECT_NE(std::stoll(name.substr(8)), 0);
    }
}

TEST_F(TorrentSearch, UnusableEngineListsGiveExactlyOneEmptyAnswer)
{
    struct Case {
        const char* what;
        LoopbackHttpServer::Response response;
    };
    // An unterminated run of 100000 '[' must be refused without exhausting the parser.
    const std::string deep = R"({"sid":"S","engines":[)" + std::string(100000, '[');
    // Valid JSON whose unrelated key nests 300 arrays deep. It is still refused, because the depth
    // limit applies to the whole document.
    std::string deepButValid = R"({"sid":"S","engines":[{"id":"e1"}],"x":)";
    deepButValid += std::string(300, '[') + std::string(300, ']') + "}";
    const std::vector<Case> cases = {
        {"sid and no engines", LoopbackHttpServer::Ok(R"({"sid":"S","engines":[]})")},
        {"no sid", LoopbackHttpServer::Ok(R"({"engines":[{"id":"e1"}]})")},
        {"empty sid", LoopbackHttpServer::Ok(R"({"sid":"","engines":[{"id":"e1"}]})")},
        {"null sid", LoopbackHttpServer::Ok(R"({"sid":null,"engines":[{"id":"e1"}]})")},
        {"number sid", LoopbackHttpServer::Ok(R"({"sid":5,"engines":[{"id":"e1"}]})")},
        {"object sid", LoopbackHttpServer::Ok(R"({"sid":{"a":1},"engines":[{"id":"e1"}]})")},
        {"no engines", LoopbackHttpServer::Ok(R"({"sid":"S"})")},
        {"engines a string", LoopbackHttpServer::Ok(R"({"sid":"S","engines":"e1"})")},
        {"engines an object", LoopbackHttpServer::Ok(R"({"sid":"S","engines":{"a":{"id":"e1"}}})")},
        {"elements not objects", LoopbackHttpServer::Ok(R"({"sid":"S","engines":["e1",5,null,[{"id":"e1"}]]})")},
        {"ids not strings", LoopbackHttpServer::Ok(R"({"sid":"S","engines":[{"id":7},{"id":null},{"id":true},{"name":"x"}]})")},
        {"sid a URL cannot carry", LoopbackHttpServer::Ok(R"({"sid":"S&eid=x#","engines":[{"id":"e1"}]})")},
        {"ids a URL cannot carry", LoopbackHttpServer::Ok(R"({"sid":"S","engines":[{"id":"a b"},{"id":"e#1"},{"id":"\u00e9"},{"id":"x\r\ny"},{"id":""}]})")},
        {"root an array", LoopbackHttpServer::Ok(R"([{"sid":"S","engines":[{"id":"e1"}]}])")},
        {"root a string", LoopbackHttpServer::Ok(R"("S")")},
        {"root null", LoopbackHttpServer::Ok("null")},
        {"not JSON", LoopbackHttpServer::Ok("<html>busy</html>")},
        {"truncated JSON", LoopbackHttpServer::Ok(R"({"sid":"S","engines":[{"id":"e1")")},
        {"empty body", LoopbackHttpServer::Ok("")},
        {"status 404", LoopbackHttpServer::Status(404, R"({"sid":"S","engines":[{"id":"e1"}]})")},
        {"status 500", LoopbackHttpServer::Status(500, R"({"sid":"S","engines":[{"id":"e1"}]})")},
        {"deeply nested", LoopbackHttpServer::Ok(deep)},
        {"nested beyond the limit elsewhere", LoopbackHttpServer::Ok(deepButValid)},
        {"bytes that are not UTF-8 in the sid", LoopbackHttpServer::Ok("{\"sid\":\"S\xff\xfe\",\"engines\":[{\"id\":\"e1\"}]}")},
        {"huge but harmless", LoopbackHttpServer::Ok(R"({"pad":")" + std::string(4000000, 'x') + R"(","sid":"S","engines":[]})")},
    };

    // All searches start before any settles, so the cases run side by side. Answers are traced
    // back to cases by their timestamps, t0, t1 and so on.
    std::map<std::string, std::string> whatByTimestamp;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string keyword = "case" + std::to_string(i);
        const std::string timestamp = "t" + std::to_string(i);
        whatByTimestamp[timestamp] = cases[i].what;
        server.Route(EngineListTarget(keyword), cases[i].response);
        ASSERT_TRUE(StartSearch(Request(keyword, timestamp), page.Window(), &manager, &observer)) << cases[i].what;
    }
    ASSERT_TRUE(page.Settle(manager, 60s));

    std::map<std::string, int> answers;
    for (const std::string& text : Texts(page.calls)) {
        Json::Value value;
        ASSERT_TRUE(Json::Reader().parse(text, value)) << text;
        const std::string timestamp = value["timestamp"].asString();
        EXPECT_EQ(text, EmptyAnswer(timestamp)) << whatByTimestamp[timestamp];
        ++answers[timestamp];
    }
    // Exactly one answer per case: none missing and none doubled.
    for (const auto& entry : whatByTimestamp) EXPECT_EQ(answers[entry.first], 1) << entry.second;
    // Not one engine was asked.
    for (const auto& request : server.Requests()) EXPECT_EQ(request.path, "/psearch/search") << request.target;
    // One request per case, all for the engine list.
    EXPECT_EQ(server.RequestCount(), cases.size());
}

TEST_F(TorrentSearch, UnreachableServiceGivesOneEmptyAnswer)
{
    // A loopback port that nobody listens on.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // Binding to port 0 lets the system choose a free port, which getsockname reads back. After
    // close, nothing listens there, so connecting is refused.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    ::close(probe);
    SetSearchServiceHost(L"127.0.0.1:" + std::to_wstring(port));

    const auto start = std::chrono::steady_clock::now();
    SearchAndSettle(Request("anything", "42"));
    // The search must give up well within 20 seconds instead of hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(Texts(page.calls), std::vector<std::string>{EmptyAnswer("42")});
}

TEST_F(TorrentSearch, EachEngineAnswerIsPassedOnOrDroppedByItsOwnShape)
{
    struct Case {
        const char* engine;
        LoopbackHttpServer::Response response;
        // The "searchResults" written back; an answer that does not parse
        // still ends that engine's part of the search, as an empty one.
        std::optional<std::string> expected;
    };
    // 200 levels are passed on while 300 are refused (etoodeep), so the depth limit lies between
    // them.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Error statuses and empty bodies give an empty string directly. Replies that do not parse are
    // nullopt, which value_or also turns into an empty string below.
    const std::vector<Case> cases = {
        {"e404", LoopbackHttpServer::Status(404, R"({"results":[]})"), R"("")"},
        {"e500", LoopbackHttpServer::Status(500, ""), R"("")"},
        {"eempty", LoopbackHttpServer::Ok(""), R"("")"},
        {"ebroken", LoopbackHttpServer::Ok(R"({"results":[{"n":"x",)"), std::nullopt},
        {"ehtml", LoopbackHttpServer::Ok("<html></html>"), std::nullopt},
        {"etoodeep", LoopbackHttpServer::Ok(std::string(300, '[') + std::string(300, ']')), std::nullopt},
        {"everydeep", LoopbackHttpServer::Ok(std::string(200000, '[')), std::nullopt},
        {"edeep", LoopbackHttpServer::Ok(deep), deep},
        {"earray", LoopbackHttpServer::Ok(R"([1, "two", null])"), R"([1,"two",null])"},
        // A comment would let the value count and the reader read it apart.
        {"ecomments", LoopbackHttpServer::Ok("/* engine */ {\"b\":1,\"a\":2} // end"), std::nullopt},
        {"ecommentbehindvalue", LoopbackHttpServer::Ok("[0//\r,0,0]"), std::nullopt},
        {"elatin1", LoopbackHttpServer::Ok("{\"n\":\"caf\xe9\"}"), "{\"n\":\"caf\xef\xbf\xbd\"}"},
        {"eutf8", LoopbackHttpServer::Ok("{\"n\":\"\xe6\x97\xa5\xe6\x9c\xac \\u00e9\"}"),
         "{\"n\":\"\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9\"}"},
        {"eredirect", LoopbackHttpServer::Redirect(ResultsTarget("S", "earray")), R"([1,"two",null])"},
    };

    // The engine list is built from the cases, so every engine listed has a route.
    Json::Value list(Json::objectValue);
    list["sid"] = "S";
    list["engines"] = Json::Value(Json::arrayValue);
    for (const Case& c : cases) {
        server.Route(ResultsTarget("S", c.engine), c.response);
        Json::Value engine(Json::objectValue);
        engine["id"] = c.engine;
        list["engines"].append(engine);
    }
    server.Route(EngineListTarget("shapes"), LoopbackHttpServer::Ok(Json::writeString(Json::StreamWriterBuilder(), list)));

    SearchAndSettle(Request("shapes", "7"));

    // The count equals the number of cases, 14.
    std::vector<std::string> expected = {CountAnswer(static_cast<int>(cases.size()), "7")};
    for (const Case& c : cases) expected.push_back(EngineAnswer(c.expected.value_or(R"("")"), "7"));
    EXPECT_EQ(Sorted(Texts(page.calls)), Sorted(expected));
}

TEST_F(TorrentSearch, RequestsOfTheWrongShapeStartNothing)
{
    // Any target would return a usable list, so a search that did start would show up as requests.
    server.Fallback([](const LoopbackHttpServer::Request&) {
        return LoopbackHttpServer::Ok(R"({"sid":"S","engines":[{"id":"e1"}]})");
    });
    const std::vector<std::wstring> requests = {
        L"",
        Request("", "1"),
        Request("    ", "1"),
        Request("x", ""),
        L"not json",
        L"[\"x\",\"1\"]",
        L"\"keyword\"",
        L"null",
        L"{\"timestamp\":\"1\"}",
        L"{\"keyword\":\"x\"}",
        L"{\"keyword\":null,\"timestamp\":\"1\"}",
        L"{\"keyword\":\"x\",\"timestamp\":null}",
        L"{\"keyword\":true,\"timestamp\":\"1\"}",
        L"{\"keyword\":{\"a\":\"b\"},\"timestamp\":\"1\"}",
        L"{\"keyword\":\"x\",\"timestamp\":[1]}",
        L"{\"keyword\":\"x\",\"timestamp\":\"1\"",
        Wide(std::string(100000, '[')),
    };
    for (const std::wstring& request : requests)
        EXPECT_FALSE(StartSearch(request, page.Window(), &manager, &observer)) << Narrow(request);
    // A zero window and a null manager are refused even for a well-formed request.
    EXPECT_FALSE(StartSearch(Request("x", "1"), 0, &manager, &observer));
    EXPECT_FALSE(StartSearch(Request("x", "1"), page.Window(), nullptr, &observer));

    // A thread that finds the stop flag raised does nothing.
    auto* engines = new ThreadEngines();
    // Built directly with its fields set by hand and the stop flag raised before AddThread, so its
    // check of the flag at start is what runs.
    engines->keyword = L"x";
    engines->timestamp = L"1";
    engines->threadManager = &manager;
    engines->window = page.Window();
    engines->RequestStop();
    ASSERT_TRUE(manager.AddThread(engines));

    ASSERT_TRUE(page.Settle(manager, 10s));
    // Pumps 300 ms so that a late page call would still be caught.
    page.PumpUntil([] { return false; }, 300ms);
    EXPECT_TRUE(page.calls.empty());
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(TorrentSearch, KeywordIsTrimmedOfBlanksOnlyAndPercentEscaped)
{
    server.Fallback([](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::Ok(R"({"sid":"S","engines":[]})"); });
    // Only spaces are trimmed; tabs survive and become %09. Escapes use lowercase hex, and each
    // UTF-8 byte is escaped on its own. For example, '&' becomes %26, '+' becomes %2b and '%'
    // becomes %25.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Gr\xc3\xb6\xc3\x9f" "e \xc3\xbc  ", "Gr%c3%b6%c3%9fe%20%c3%bc"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "%e6%97%a5%e6%9c%ac"},
        {" \tabc\t ", "%09abc%09"},
        {"a&b+c%d=e?f#g", "a%26b%2bc%25d%3de%3ff%23g"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SearchAndSettle(Request(cases[i].first, std::to_string(i)));
        const auto requests = server.Requests();
        // No engines are listed, so each search adds exactly one request.
        ASSERT_EQ(requests.size(), i + 1);
        EXPECT_EQ(requests.back().target, EngineListTarget(cases[i].second));
    }
    // Each search ends in one empty answer, since its list names no engines.
    EXPECT_EQ(page.calls.size(), cases.size());
}

TEST_F(TorrentSearch, TwoSearchesKeepTheirOwnTimestamps)
{
    server.Route(EngineListTarget("first"), LoopbackHttpServer::Ok(R"({"sid":"A","engines":[{"id":"a1"},{"id":"a2"}]})"));
    server.Route(EngineListTarget("second"), LoopbackHttpServer::Ok(R"({"sid":"B","engines":[{"id":"b1"}]})"));
    for (const char* engine : {"a1", "a2"}) {
        LoopbackHttpServer::Response slow = LoopbackHttpServer::Ok(std::string("{\"from\":\"") + engine + "\"}");
        // Both of A's engines wait 400 ms, so b1's answer arrives before theirs.
        slow.delay = 400ms;
        server.Route(ResultsTarget("A", engine), slow);
    }
    server.Route(ResultsTarget("B", "b1"), LoopbackHttpServer::Ok(R"({"from":"b1"})"));

    ASSERT_TRUE(StartSearch(Request("first", "1700000000001"), page.Window(), &manager, &observer));
    ASSERT_TRUE(StartSearch(Request("second", "1700000000002"), page.Window(), &manager, &observer));
    ASSERT_TRUE(page.Settle(manager, 30s));

    std::vector<std::string> texts = Texts(page.calls);
    EXPECT_EQ(Sorted(texts), Sorted({CountAnswer(2, "1700000000001"), CountAnswer(1, "1700000000002"),
                                     EngineAnswer(R"({"from":"a1"})", "1700000000001"),
                                     EngineAnswer(R"({"from":"a2"})", "1700000000001"),
                                     EngineAnswer(R"({"from":"b1"})", "1700000000002")}));
    // The later search's answer came first; the earlier one's still arrived.
    std::erase_if(texts, [](const std::string& text) { return text.rfind("{\"engines\":", 0) == 0; });
    ASSERT_FALSE(texts.empty());
    // With the count answers removed, b1's answer is first even though search B started second.
    EXPECT_EQ(texts.front(), EngineAnswer(R"({"from":"b1"})", "1700000000002"));
}

TEST_F(TorrentSearch, AnEndlessEngineListAsksABoundedNumberOfEngines)
{
    std::string list = R"({"sid":"S","engines":[)";
    // Builds 5000 entries, e0 through e4999, joined by commas.
    for (int i = 0; i < 5000; ++i) list += (i ? ",{\"id\":\"e" : "{\"id\":\"e") + std::to_string(i) + "\"}";
    list += "]}";
    server.Route(EngineListTarget("many"), LoopbackHttpServer::Ok(list));
    // The fallback echoes the query, so each answer shows which engine was asked.
    server.Fallback([](const LoopbackHttpServer::Request& request) {
        return LoopbackHttpServer::Ok("{\"q\":\"" + request.query + "\"}");
    });

    SearchAndSettle(Request("many", "9"));

    // Only e0 up to kMaxSearchEngines - 1 are asked, and the count reports that cap rather than
    // 5000.
    std::vector<std::string> expected = {CountAnswer(static_cast<int>(kMaxSearchEngines), "9")};
    for (size_t i = 0; i < kMaxSearchEngines; ++i)
        expected.push_back(EngineAnswer("{\"q\":\"sid=S&eid=e" + std::to_string(i) + "&format=json\"}", "9"));
    EXPECT_EQ(Sorted(Texts(page.calls)), Sorted(expected));
}

// Four engines answering 100 MB each, an engine list of 100 MB, and four
// engines whose answers fit the size cap but pack a value into every two
// bytes: the search gives no results, and the process that searched stays
// small. The search runs in a child under an address-space limit, so a
// regression fails there rather than making the machine swap.
TEST_F(TorrentSearch, HugeAnswersGiveNoResultsInBoundedMemory)
{
    constexpr uint64_t kHundredMegabytes = 100'000'000;
    LoopbackHttpServer::Response huge = LoopbackHttpServer::Ok("{\"results\":[");
    huge.fillerBytes = kHundredMegabytes;
    // 1,500,001 zeros separated by commas, about 3,000,003 bytes, which packs one value into every
    // two bytes.
    std::string dense = "[";
    for (int i = 0; i < 1'500'000; ++i) dense += "0,";
    dense += "0]";
    for (const char* sid : {"S", "D"}) {
        server.Route(EngineListTarget(sid == std::string("S") ? "four" : "dense"),
                     LoopbackHttpServer::Ok(std::string(R"({"sid":")") + sid + R"(","engines":[{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"}]})"));
        for (const char* engine : {"a", "b", "c", "d"})
            server.Route(ResultsTarget(sid, engine), sid == std::string("S") ? huge : LoopbackHttpServer::Ok(dense));
    }
    // The engine list itself is the 100 MB reply, which gives a single empty answer.
    server.Route(EngineListTarget("list"), huge);

    struct Case {
        const char* keyword;
        std::vector<std::string> answers;
    } cases[] = {
        {"four", {CountAnswer(4, "5"), EngineAnswer("\"\"", "5"), EngineAnswer("\"\"", "5"), EngineAnswer("\"\"", "5"),
                  EngineAnswer("\"\"", "5")}},
        {"list", {EmptyAnswer("5")}},
        // Refused as it would be if it were not JSON: empty answers, so the search still ends.
        {"dense", {CountAnswer(4, "5"), EngineAnswer("\"\"", "5"), EngineAnswer("\"\"", "5"), EngineAnswer("\"\"", "5"),
                   EngineAnswer("\"\"", "5")}},
    };
    for (const Case& c : cases) {
        // Runs under a 1 GiB address-space limit (1 << 30). The child returns 0 only when its page
        // texts equal the case's answers in order. It returns 2 if StartSearch refuses, 3 if its
        // threads do not settle, and 4 on wrong texts.
        const ChildOutcome outcome = RunInBoundedChild(uint64_t{1} << 30, [&] {
            PageCallRecorder childPage;
            ThreadManager childManager;
            if (!StartSearch(Request(c.keyword, "5"), childPage.Window(), &childManager, nullptr)) return 2;
            if (!childPage.Settle(childManager, 60s)) return 3;
            std::vector<std::string> texts;
            for (const PageCall& call : childPage.calls) texts.push_back(Narrow(call.text));
            return texts == c.answers ? 0 : 4;
        });
        EXPECT_TRUE(outcome.exited) << c.keyword;
        EXPECT_EQ(outcome.status, 0) << c.keyword;
        // The peak is only checked where it is meaningful. The bound is 100 * 1024 KB, that is 100
        // MiB.
        if (kPeakMemoryIsMeaningful) {
            EXPECT_LT(outcome.peakKb, 100 * 1024) << c.keyword;
        }
    }
}

}  // namespace
