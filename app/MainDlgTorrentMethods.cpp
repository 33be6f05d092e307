// The page methods that put torrent requests into the engine, and the search.
#include "app/MainDlg.h"

#include "app/PageMethodArguments.h"
#include "engine/ThreadAddTorrent.h"
#include "services/TorrentSearch.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The page's row identifier of a download: this prefix and the request number.
const std::string kRowPrefix = "download_torrent_";

}  // namespace

void CMainDlg::Search(const ScriptArguments& arguments, ScriptResult*)
{
    if (GetWindow() == 0) return;
    RecordMainWindow();
    std::wstring text;
    if (!OneText(arguments, text)) return;
    StartSearch(text, g_mainWindow.load(), &threads, this);
}

void CMainDlg::AddTorrent(const ScriptArguments& arguments, ScriptResult* result)
{
    std::lock_guard<std::mutex> guard(lock);
    if (GetWindow() == 0) return;
    RecordMainWindow();

    Json::Value root;
    if (!OneJsonObject(arguments, root)) return;
    const Json::Value& id = root["id"];
    const Json::Value& category = root["category"];
    const Json::Value& folder = root["folder"];
    if (!id.isString() || id.asString().empty()) return;
    if (!category.isString() || category.asString().empty()) return;
    // An empty folder means the engine's download folder.
    if (!folder.isString()) return;

    auto request = std::make_shared<AddRequest>();
    const Json::Value& completedAtInit = root["completedAtInit"];
    request->completedAtInit = completedAtInit.isBool() && completedAtInit.asBool();
    request->id = id.asString();
    request->category = category.asString();
    request->folder = folder.asString();
    request->number = std::to_string(++requestCounter);
    pendingAdds.push_back(request);

    // The thread shares the request, so removing it from the list while the
    // add still runs frees nothing under the thread.
    std::function<void()> finished;
    if (const intptr_t ticket = std::exchange(handOffTicket, 0)) {
        InstancePipe* pipe = &GetInstancePipe();
        finished = [pipe, ticket] { pipe->Acknowledge(ticket); };
    }
    Thread* thread = new ThreadAddTorrent(request, &engine, &CMainDlg::PostTorrentsJson, Balloons(), std::move(finished));
    Observe(thread, L"AddTorrent");
    threads.AddThread(thread);

    SetString(result, Utf8ToString(request->number));
}

void CMainDlg::StopTorrent(const ScriptArguments& arguments, ScriptResult*)
{
    std::wstring text;
    if (!OneText(arguments, text)) return;
    engine.StopTorrent(StringToUtf8(text).c_str());
}

void CMainDlg::ResumeTorrent(const ScriptArguments& arguments, ScriptResult*)
{
    std::wstring text;
    if (!OneText(arguments, text)) return;
    engine.ResumeTorrent(StringToUtf8(text).c_str());
}

void CMainDlg::RemoveTorrent(const ScriptArguments& arguments, ScriptResult*)
{
    if (arguments.Count() < 1 || arguments.Count() > 2) return;
    const std::wstring identifier = arguments.String(0);
    if (identifier.empty()) return;

    std::string key = StringToUtf8(identifier);
    const size_t prefixAt = key.find(kRowPrefix);
    if (prefixAt == 0) {
        // The page drops a duplicate row: forget the record its request made;
        // the torrent itself stays in the engine.
        key.erase(0, kRowPrefix.size());
        engine.EraseRecordByNumber(key);
    }

    {
        std::lock_guard<std::mutex> guard(lock);
        std::shared_ptr<AddRequest> found;
        for (const std::shared_ptr<AddRequest>& request : pendingAdds) {
            if (request->number == key) {
                found = request;
                break;
            }
        }
        if (!found) return;
        DeleteAddRequest(found);
    }

    if (prefixAt != std::string::npos) return;
    std::vector<std::wstring> texts;
    for (size_t i = 0; i < arguments.Count(); ++i) texts.push_back(arguments.String(i));
    engine.RemoveTorrent(texts);
}
