// The folder picker of the desktop, shown on the UI thread for a worker that
// waits for the user's choice.
#pragma once

#include "engine/ThreadSetDownloadFolder.h"

#include <functional>
#include <string>

// Any thread but the UI thread: asks the UI thread (the default main
// context) to show a folder chooser kept above other windows and waits for
// the answer. When `abandon` turns true while waiting, the chooser is closed
// and the answer is "nothing chosen".
FolderPickerAnswer ShowFolderPicker(const std::wstring& title, const std::function<bool()>& abandon);
