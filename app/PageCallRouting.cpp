// From posted worker results to page functions, and from commands and
// dropped files to add requests.
#include "app/MainDlg.h"
#include "app/QuitConfirmation.h"
#include "runtime/JsonText.h"
#include "runtime/Text.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>

std::atomic<WindowHandle> g_mainWindow{0};

namespace {

// Page functions by PageCallCode; null where no page function is called.
const wchar_t* const kPageFunctions[] = {
    L"ShowResult",           L"ShowDownload",    L"ShowTotalSpeeds",       L"PlayItemAdded",
    L"PlayItemDeleted",      L"PlayItemUpdateThumbnail", L"ShowDownloadTab", nullptr,
    L"SetDownloadFolder",    L"DownloadInstallFinished", L"ShowVPNWarning",
};

const wchar_t* const kVpnOffBalloon = L"Your VPN connection is off: Orvo Telm has stopped all torrent traffic.";

// The totals are the one object the status callback sends; the items come as
// an array. Only the parsed top-level keys tell them apart: names and links
// inside the items may hold any words.
bool IsTotalSpeeds(const char* utf8Json)
{
    const char* start = utf8Json + std::strspn(utf8Json, " \t\r\n");
    if (*start != '{') return false;
    Json::Value value;
    if (!ParseJsonText(start, value)) return false;
    return value.isObject() && value.isMember("totalDownloadSpeed") && value.isMember("totalUploadSpeed");
}

}  // namespace

int CMainDlg::PostTorrentsJson(const char* utf8Json)
{
    WindowHandle window = g_mainWindow.load();
    if (!window) return 0;
    if (!utf8Json) return -1;
    PageCallCode code = IsTotalSpeeds(utf8Json) ? PageCallShowTotalSpeeds : PageCallShowDownload;
    std::wstring text = Utf8ToString(utf8Json);
    if (text.empty()) return -1;
    if (IsWindow(window)) PostPageCall(window, code, std::move(text));
    return 0;
}

intptr_t CMainDlg::OnCallPage(WindowMessage& message, bool& handled)
{
    handled = true;
    const uint32_t code = static_cast<uint32_t>(message.lParam);
    switch (code) {
    case PageCallShowDownload:
    case PageCallShowTotalSpeeds: {
        // An idle seeder's passes repeat themselves; the page is called only
        // for what it has not been shown.
        CallScriptOnChange(kPageFunctions[code], message.text ? *message.text : std::wstring(),
                           shownStatus[code == PageCallShowDownload ? 0 : 1]);
        break;
    }
    case PageCallPlayItemAdded:
    case PageCallPlayItemDeleted:
        RememberPlayItem(code == PageCallPlayItemAdded, message.text ? *message.text : std::wstring());
        CallScript(kPageFunctions[code], ScriptArguments::One(message.text ? *message.text : std::wstring()), nullptr);
        break;
    case PageCallShowResult:
    case PageCallPlayItemUpdateThumbnail:
    case PageCallSetDownloadFolder:
        CallScript(kPageFunctions[code], ScriptArguments::One(message.text ? *message.text : std::wstring()), nullptr);
        break;
    case PageCallShowDownloadTab:
        // Before the document is complete the call fails; the tab is shown
        // once the page has loaded.
        if (!CallScript(kPageFunctions[code], ScriptArguments(), nullptr))
            pendingScriptCalls.push_back(L"ShowDownloadTab");
        break;
    case PageCallDownloadInstallFinished:
        // With a text when the update came to nothing.
        CallScript(kPageFunctions[code], message.text ? ScriptArguments::One(*message.text) : ScriptArguments(), nullptr);
        break;
    case PageCallShowVPNWarning:
        AskAboutVpn();
        break;
    case PageCallSetMainWindow:
        g_mainWindow.store(static_cast<WindowHandle>(message.wParam));
        return 1;
    default:
        return 1;
    }
    message.text.reset();
    return 1;
}

void CMainDlg::RememberPlayItem(bool added, const std::wstring& text)
{
    std::wstring file = text;
    if (added) {
        Json::Value item;
        if (!ParseJsonText(StringToUtf8(text), item) || !item.isObject() || !item["file"].isString()) return;
        file = Utf8ToString(item["file"].asString());
    }
    std::erase_if(playItems, [&](const auto& entry) { return entry.first == file; });
    if (added) playItems.emplace_back(file, text);
}

void CMainDlg::OnPageLoaded()
{
    for (const auto& [file, item] : playItems)
        CallScript(kPageFunctions[PageCallPlayItemAdded], ScriptArguments::One(item), nullptr);
    // Asked once per load: a question queued for this load was asked already.
    if (vpnQuestionOpen && !vpnQuestionQueued)
        CallScript(kPageFunctions[PageCallShowVPNWarning], ScriptArguments(), nullptr);
    vpnQuestionQueued = std::find(pendingScriptCalls.begin(), pendingScriptCalls.end(),
                                  kPageFunctions[PageCallShowVPNWarning]) != pendingScriptCalls.end();
}

void CMainDlg::AskAboutVpn()
{
    vpnQuestionOpen = true;
    // The traffic is already stopped; the user learns it whatever the
    // window's state: hidden at start, closed to the tray or out of sight.
    if (HasTrayIcon() && static_cast<TrayIcon*>(trayData)->IsAdded()) {
        balloons.ShowBalloon(kVpnOffBalloon);
    } else {
        ShowDesktopNotification(kVpnOffBalloon);
    }
    BringWindowUp(std::string());
    // A page still loading (or loading again after its process died) gets
    // the question once it has loaded; one queued question is enough.
    if (CallScript(kPageFunctions[PageCallShowVPNWarning], ScriptArguments(), nullptr)) return;
    for (const std::wstring& queued : pendingScriptCalls)
        if (queued == kPageFunctions[PageCallShowVPNWarning]) return;
    pendingScriptCalls.push_back(kPageFunctions[PageCallShowVPNWarning]);
    vpnQuestionQueued = true;
}

bool CMainDlg::CallAddTorrent(const std::wstring& id, const char* category)
{
    const ExternalMethodMap& methods = GetExternalMethodMap();
    auto entry = methods.find(L"AddTorrent");
    if (entry == methods.end()) return false;

    Json::Value request(Json::objectValue);
    request["id"] = StringToUtf8(id);
    request["category"] = category;
    request["folder"] = "";
    Json::FastWriter writer;
    ScriptResult result;
    entry->second.handler(ScriptArguments::One(Utf8ToString(writer.write(request))), &result);
    return true;
}

void CMainDlg::RequestQuit()
{
    // An open quit question is answered by this.
    QuitConfirmation::Dismiss();
    quitting.store(1);
    PostToWindow(GetWindow(), WM_CLOSE, 0, 0);
}

intptr_t CMainDlg::OnOpenArguments(WindowMessage& message, bool& handled)
{
    handled = true;
    const bool own = message.wParam != 0;
    // Quitting: a later start's message is left untaken, so that its sender
    // waits for this instance to end and then starts afresh with it.
    if (!own && IsQuitting()) {
        handled = false;
        return 0;
    }
    // Each handed-over text travels with its own message.
    std::wstring command = own ? GetStartupCommand()
                               : message.text ? *message.text : GetInstancePipe().GetReceivedText();

    std::string activationToken;
    if (!own && InstancePipe::IsActivationRequest(command, activationToken)) {
        BringWindowUp(activationToken);
        return 0;
    }
    if (command == L"/u") {
        RequestQuit();
        return 0;
    }
    // The sender hears "taken" once the add is done, not when it starts:
    // its torrent is in the engine and its copy in the store, or, when the
    // store refuses the copy, its row says why it is not kept (the copy is
    // written once the store takes it). A kill right after the answer must
    // not lose what was handed over.
    if (!own) handOffTicket = message.lParam;
    const bool called = CallAddTorrent(command, own ? "startup" : "outside");
    if (!own && handOffTicket == 0) message.lParam = 0;
    handOffTicket = 0;
    if (!called) return 0;
    PostToWindow(GetWindow(), WM_CALL_PAGE, 0, PageCallShowDownloadTab);
    return 0;
}

intptr_t CMainDlg::OnDropFiles(WindowMessage& message, bool& handled)
{
    handled = true;
    if (!GetWindow()) return 0;
    RecordMainWindow();
    for (const std::wstring& file : DroppedFiles(message)) {
        // Whatever the name, the add tells what the file is: a file that is no
        // torrent gets a row that says so rather than nothing at all.
        if (file.empty()) continue;
        if (!CallAddTorrent(file, "ondrop")) continue;
        PostToWindow(GetWindow(), WM_CALL_PAGE, 0, PageCallShowDownloadTab);
    }
    return 0;
}
