// The page methods that keep the page's own files and open files, folders
// and web addresses.
#include "app/MainDlg.h"

#include "app/PageMethodArguments.h"
#include "engine/FolderOpening.h"
#include "runtime/FailureLog.h"
#include "runtime/Files.h"
#include "runtime/Paths.h"

namespace {

std::wstring ProgramFile(const wchar_t* name)
{
    return GetProgramFolder() + L"/" + name;
}

// The page's text as it stored it; "" when the file cannot be read.
std::wstring ReadPageFile(const wchar_t* name)
{
    std::wstring text;
    if (ReadTextFile(ProgramFile(name), text) != FileOk) text.clear();
    return text;
}

// Stores the page's text verbatim (whether or not it is JSON), replaced
// atomically. The window's thread only writes and renames; the syncs, which
// a slow disk makes take long, run on `syncs`' thread.
void WritePageFile(const wchar_t* name, const char* kind, const ScriptArguments& arguments, ScriptResult* result,
                   BackgroundSync& syncs)
{
    std::wstring text;
    if (!OneText(arguments, text)) return;
    const std::wstring path = ProgramFile(name);
    const bool saved =
        ReportWrite(kind, ToNativePath(path), WriteTextFile(path, text, TextEncodingUtf8, WriteSync::Deferred) == FileOk);
    if (saved) syncs.Add(ToNativePath(path));
    SetString(result, saved ? L"saved" : L"");
}

}  // namespace

void CMainDlg::OpenContainingFolder(const ScriptArguments& arguments, ScriptResult*)
{
    std::wstring path;
    if (!OneText(arguments, path)) return;
    OpenFolderInShell(path);
}

void CMainDlg::OpenFileDefault(const ScriptArguments& arguments, ScriptResult*)
{
    std::wstring target;
    if (!OneText(arguments, target)) return;
    OpenWithDefaultApp(target);
}

void CMainDlg::GetTorrentsList(const ScriptArguments&, ScriptResult* result)
{
    SetString(result, ReadPageFile(L"torrents.json"));
}

void CMainDlg::SetTorrentsList(const ScriptArguments& arguments, ScriptResult* result)
{
    WritePageFile(L"torrents.json", "list", arguments, result, pageFileSyncs);
}

void CMainDlg::GetLocalNotifications(const ScriptArguments&, ScriptResult* result)
{
    SetString(result, ReadPageFile(L"notifications.json"));
}

void CMainDlg::SetLocalNotifications(const ScriptArguments& arguments, ScriptResult* result)
{
    WritePageFile(L"notifications.json", "notifications", arguments, result, pageFileSyncs);
}

void CMainDlg::GetPlayItems(const ScriptArguments&, ScriptResult* result)
{
    SetBool(result, true);
}
