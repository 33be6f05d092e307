// Opening folders, files and web addresses with the programs the user's
// desktop associates with them. Nothing here waits for what it starts.
#pragma once

#include <string>

// The folder to show for a path: the path itself when it is a folder, else
// the part before its last slash (the whole path when it has none). False
// when the path does not exist.
bool FolderToOpen(const std::wstring& path, std::wstring& folder);
// Opens the folder of a path in the file browser: -1 when the path does not
// exist (nothing is opened), 0 otherwise, also when no program could be started.
int OpenFolderInShell(const std::wstring& path);
// Opens a file path (absolute, or relative to the working folder) or an
// address with a scheme ("https://...") with its default program. False when
// nothing could be started.
bool OpenWithDefaultApp(const std::wstring& target);
