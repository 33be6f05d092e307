/*
 * Runs the folder picker on this worker and reduces its answer to a path, "Cancel" or "invalid".
 * It then wraps that as {"ret","value"} JSON and posts it to the page window. The order is
 * BrowseDownloadFolder, then MakeFolderChoice, then Utf8ToString, then PostPageCall; a cancel
 * stops the chain before anything is posted.
 */
#include "engine/ThreadSetDownloadFolder.h"

#include "engine/EngineJson.h"
#include "runtime/Files.h"
#include "runtime/Text.h"

#include <json/json.h>

#include <utility>

const wchar_t* const kFolderPickerTitle = L"Select download folder";
const char* const kInvalidFolderText = "Invalid download location. Please select another path.";

std::wstring BrowseDownloadFolder(const FolderPicker& picker, const std::function<bool()>& abandon)
{
    // Without a picker this counts as a cancel, so the page gets no answer at all.
    if (!picker) return L"Cancel";
    const FolderPickerAnswer answer = picker(kFolderPickerTitle, abandon);
    if (!answer.chosen) return L"Cancel";
    // A choice with no file-system path, such as a virtual location, is not a cancel; it becomes
    // the error answer.
    if (answer.path.empty()) return L"invalid";
    // The folder may have gone while the picker was open.
    FileInformation info;
    if (!QueryFileInformation(answer.path, info)) return L"invalid";
    return answer.path;
}

std::string MakeFolderChoice(const std::wstring& browseResult)
{
    // The empty result is how Run knows to post nothing.
    if (browseResult == L"Cancel") return std::string();
    Json::Value choice(Json::objectValue);
    if (browseResult == L"invalid") {
        choice["ret"] = "error";
        choice["value"] = kInvalidFolderText;
    } else {
        choice["ret"] = "success";
        choice["value"] = StringToUtf8(browseResult);
    }
    return WriteEngineJson(choice);
}

ThreadSetDownloadFolder::ThreadSetDownloadFolder(TorrentEngine* engine, WindowHandle window, FolderPicker picker)
    : Thread(ThreadKindSetDownloadFolder), engine(engine), window(window), picker(std::move(picker))
{
}

uint32_t ThreadSetDownloadFolder::Run()
{
    if (!engine || window == 0) return 0;
    // Giving up at shutdown stands in for the worker being terminated there.
    const std::wstring result = BrowseDownloadFolder(picker, [this] { return IsStopRequested(); });
    const std::string choice = MakeFolderChoice(result);
    if (choice.empty()) return 0;
    const std::wstring text = Utf8ToString(choice);
    // The window may have closed while the picker was open, so it is checked again right before
    // the post.
    if (text.empty() || !IsWindow(window)) return 0;
    PostPageCall(window, PageCallSetDownloadFolder, text);
    return 0;
}
