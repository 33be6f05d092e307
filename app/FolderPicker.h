// The folder picker of the desktop, shown on the UI thread for a worker that
// waits for the user's choice.
#pragma once

#include "engine/ThreadSetDownloadFolder.h"

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

// Any thread but the UI thread: asks the UI thread (the default main
// context) to show a folder chooser and waits for the answer. The chooser
// opens on `startFolder` when that is a folder, and belongs to `parent` while
// that window is shown; without one it is kept above other windows. When
// `abandon` turns true while waiting, the chooser is closed and the answer is
// "nothing chosen".
FolderPickerAnswer ShowFolderPicker(const std::wstring& title, const std::function<bool()>& abandon,
                                    const std::wstring& startFolder = std::wstring(), GtkWidget* parent = nullptr);
