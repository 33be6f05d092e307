#include "services/TorrentSearch.h"

#include "runtime/JsonText.h"
#include "runtime/Text.h"
#include "services/HttpFetcher.h"
#include "services/ServiceConfig.h"

#include <json/json.h>

#include <exception>
#include <memory>
#include <sstream>
#include <utility>

namespace {

// Ids longer than this are not ids.
constexpr size_t kMaxIdLength = 1024;

// The search id and engine ids go into the URL exactly as the service sent
// them, so an id must be something a URL query carries unescaped and that
// cannot end the query or add a member to it.
bool IsUrlSafeId(const std::string& id)
{
    if (id.empty() || id.size() > kMaxIdLength) return false;
    for (unsigned char c : id) {
        if (c <= 0x20 || c >= 0x7F) return false;
        switch (c) {
        case '#': case '&': case '"': case '<': case '>': case '\\':
        case '^': case '`': case '{': case '|': case '}':
            return false;
        default:
            break;
        }
    }
    return true;
}

// Removes U+0020 only, trailing first; tabs and other white space stay.
std::wstring TrimBlanks(const std::wstring& text)
{
    size_t end = text.find_last_not_of(L' ');
    if (end == std::wstring::npos) return std::wstring();
    size_t begin = text.find_first_not_of(L' ');
    return text.substr(begin, end - begin + 1);
}

void PostResults(WindowHandle window, Json::Value answer)
{
    std::string text = WriteCompactJson(answer);
    answer = Json::Value();
    std::wstring wide = Utf8ToString(text);
    std::string().swap(text);
    PostPageCall(window, PageCallShowResult, std::move(wide));
}

}  // namespace

ThreadEngines::ThreadEngines() : Thread(ThreadKindEngines) {}

ThreadEngines::~ThreadEngines() = default;

ThreadSearch::ThreadSearch() : Thread(ThreadKindSearch) {}

ThreadSearch::~ThreadSearch() = default;

void QuerySearchEngines(HttpFetcher& fetcher, const std::wstring& keyword, std::string& sid,
                        std::vector<std::string>& engineIds)
{
    const std::wstring url = L"http://" + GetSearchServiceHost() + L"/psearch/search?q=" +
                             EscapeUrl(keyword) + L"&mature=false&format=json";
    // The answer is untrusted: the fetcher caps its size, the reader its nesting.
    std::string body;
    fetcher.DownloadToUtf8(url, body);

    Json::Value root;
    const bool parsed = ParseJsonText(body, root, kMaxJsonNesting, kMaxJsonValues);
    std::string().swap(body);
    if (!parsed || !root.isObject()) return;

    const Json::Value& sidValue = root["sid"];
    if (!sidValue.isString() || !IsUrlSafeId(sidValue.asString())) return;
    sid = sidValue.asString();

    const Json::Value& engines = root["engines"];
    if (!engines.isArray()) return;
    for (const Json::Value& engine : engines) {
        if (engineIds.size() >= kMaxSearchEngines) break;
        if (!engine.isObject()) continue;
        const Json::Value& id = engine["id"];
        if (!id.isString() || !IsUrlSafeId(id.asString())) continue;
        engineIds.push_back(id.asString());
    }
}

uint32_t ThreadEngines::Run()
{
    if (IsStopRequested()) return 0;
    if (timestamp.empty() || window == 0 || threadManager == nullptr) return 0;

    std::string sid;
    std::vector<std::string> engineIds;
    HttpFetcher fetcher;
    QuerySearchEngines(fetcher, keyword, sid, engineIds);

    if (engineIds.empty() || sid.empty()) {
        Json::Value answer(Json::objectValue);
        answer["engines"] = "";
        answer["searchResults"] = "";
        answer["timestamp"] = StringToUtf8(timestamp);
        PostResults(window, std::move(answer));
        return 0;
    }

    // The page learns how many answers to wait for: one per engine.
    {
        Json::Value count(Json::objectValue);
        count["engines"] = static_cast<Json::UInt>(engineIds.size());
        count["searchResults"] = "";
        count["timestamp"] = StringToUtf8(timestamp);
        PostResults(window, std::move(count));
    }
    for (const std::string& engineId : engineIds) {
        // A shutdown that began during the engine-list request starts no more
        // threads, so the manager's wait is not prolonged by fresh requests.
        if (IsStopRequested()) break;
        auto* search = new ThreadSearch();
        search->engineId = engineId;
        search->sid = sid;
        search->timestamp = timestamp;
        search->window = window;
        if (IThreadObserver* observer = Observer())
            observer->Observe(search, L"Engines " + std::to_wstring(reinterpret_cast<intptr_t>(search)));
        if (!threadManager->AddThread(search)) delete search;
    }
    return 0;
}

uint32_t ThreadSearch::Run()
{
    if (IsStopRequested()) return 0;
    if (timestamp.empty() || window == 0) return 0;

    const std::string path = "/psearch/get-results?sid=" + sid + "&eid=" + engineId + "&format=json";
    const std::wstring url = L"http://" + GetSearchServiceHost() + AnsiToString(path);
    // One form of the answer at a time: the body the fetcher capped, then
    // the parsed value, then the text for the page.
    std::string body;
    {
        HttpFetcher fetcher;
        fetcher.DownloadToUtf8(url, body);
    }

    Json::Value answer(Json::objectValue);
    answer["timestamp"] = StringToUtf8(timestamp);
    if (body.empty()) {
        answer["searchResults"] = "";
    } else {
        Json::Value results;
        const bool parsed = ParseJsonText(body, results, kMaxJsonNesting, kMaxJsonValues);
        std::string().swap(body);
        // An answer that does not parse still counts as the engine's answer,
        // so the page's search ends.
        if (parsed) {
            answer["searchResults"].swap(results);
        } else {
            answer["searchResults"] = "";
        }
    }
    PostResults(window, std::move(answer));
    return 0;
}

bool StartSearch(const std::wstring& requestText, WindowHandle window, ThreadManager* threadManager,
                 IThreadObserver* observer)
{
    if (requestText.empty() || window == 0 || threadManager == nullptr) return false;

    Json::Value request;
    if (!ParseJsonText(StringToUtf8(requestText), request, kMaxJsonNesting) || !request.isObject()) return false;

    // The page always sends two strings; anything else is refused.
    const Json::Value& keywordValue = request["keyword"];
    if (!keywordValue.isString()) return false;
    const std::wstring keyword = TrimBlanks(Utf8ToString(keywordValue.asString()));
    if (keyword.empty()) return false;

    const Json::Value& timestampValue = request["timestamp"];
    if (!timestampValue.isString()) return false;
    const std::wstring timestamp = Utf8ToString(timestampValue.asString());
    if (timestamp.empty()) return false;

    auto* engines = new ThreadEngines();
    engines->keyword = keyword;
    engines->timestamp = timestamp;
    engines->threadManager = threadManager;
    engines->window = window;
    if (observer) observer->Observe(engines, L"Engines");
    if (!threadManager->AddThread(engines)) {
        delete engines;
        return false;
    }
    return true;
}
