// Lets the user pick a download folder and answers the page's
// SetDownloadFolder function with the choice. The engine and the settings
// file are not changed here: the page stores the folder itself.
#pragma once

#include "engine/TorrentEngine.h"
#include "platform/WindowMessaging.h"
#include "runtime/Thread.h"

#include <functional>
#include <string>

// What the folder picker gave back.
struct FolderPickerAnswer {
    // False when the user closed the picker without a choice.
    bool chosen = false;
    // The chosen folder's file-system path; empty when the choice has none
    // (a virtual location).
    std::wstring path;
};

// Shows the folder picker and waits for the user. The picker belongs to the
// UI thread, so this is called on the worker and hands the work over;
// `abandon` tells the waiting worker to give up (the program is ending),
// which counts as a cancel.
using FolderPicker = std::function<FolderPickerAnswer(const std::wstring& title, const std::function<bool()>& abandon)>;

// The picker's title.
extern const wchar_t* const kFolderPickerTitle;
// The answer's value when the choice is no usable folder.
extern const char* const kInvalidFolderText;

// The chosen folder's path, "Cancel" when nothing was chosen, or "invalid"
// when the choice has no file-system path or that path does not exist.
std::wstring BrowseDownloadFolder(const FolderPicker& picker, const std::function<bool()>& abandon);
// The FolderChoice JSON for a BrowseDownloadFolder result: {"ret","value"}
// compactly with a line feed; empty for "Cancel" (nothing is sent then).
std::string MakeFolderChoice(const std::wstring& browseResult);

class ThreadSetDownloadFolder : public Thread {
public:
    ThreadSetDownloadFolder(TorrentEngine* engine, WindowHandle window, FolderPicker picker);

    uint32_t Run() override;

private:
    TorrentEngine* engine;
    WindowHandle window;
    FolderPicker picker;
};
