// Where the program and its files are.
#pragma once

#include <string>

// Folder of the running executable, no trailing slash ("/" for the root).
std::wstring GetProgramFolder();
// Full path of the running executable.
std::wstring GetProgramPath();
// The user's Downloads folder, else Documents, followed by "/Orvo Telm".
std::wstring GetDefaultDownloadFolderPath();
// The version text stored in an executable ("1.3.0.3"); empty when it has none.
std::wstring GetFileVersionString(const std::wstring& path);
// The folder of temporary files ($TMPDIR or /tmp), no trailing slash.
std::wstring GetTempFolder();
// The user's own folder for the instance lock, its socket and the tray
// icon's files: $XDG_RUNTIME_DIR when set to an absolute path; else
// "orvotelm-<uid>" in the temporary folder, made 0700 and used only while it
// is a real folder (no link) of this user that no one else may enter. Empty,
// with the reason in `why`, when there is none.
std::string GetPrivateRuntimeFolder(std::string& why);

// Tests run several programs' worth of files from one test binary: this
// replaces the folder GetProgramFolder reports (empty restores the real one).
void OverrideProgramFolder(const std::wstring& folder);
