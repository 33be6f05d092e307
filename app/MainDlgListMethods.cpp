// The page methods that keep the page's own files and open files, folders
// and web addresses.
#include "app/MainDlg.h"

#include "app/PageMethodArguments.h"
#include "engine/FolderOpening.h"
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

// Stores the page's text verbatim (whether or not it is JSON).
void WritePageFile(const wchar_t* name, const ScriptArguments& arguments, ScriptResult* result)
{
    std::wstring text;
    if (!OneText(arguments, text)) return;
    SetString(result, WriteTextFile(ProgramFile(name), text, TextEncodingUtf8) == FileOk ? L"saved" : L"");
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
    WritePageFile(L"torrents.json", arguments, result);
}

void CMainDlg::GetLocalNotifications(const ScriptArguments&, ScriptResult* result)
{
    SetString(result, ReadPageFile(L"notifications.json"));
}

void CMainDlg::SetLocalNotifications(const ScriptArguments& arguments, ScriptResult* result)
{
    WritePageFile(L"notifications.json", arguments, result);
}

void CMainDlg::GetPlayItems(const ScriptArguments&, ScriptResult* result)
{
    SetBool(result, true);
}
