// The current user's handler for torrent files and magnet links, and the
// start at log-on, kept where freedesktop desktops look for them:
//  - a desktop entry per handler in $XDG_DATA_HOME/applications/
//    (Exec: the program path, quoted where needed, /add, %u; the program's
//    icon), which offers the program for its type; scripts/install writes
//    the same entries,
//  - the defaults in [Default Applications] of $XDG_CONFIG_HOME/mimeapps.list,
//  - an autostart entry in $XDG_CONFIG_HOME/autostart/.
// The folders are looked up at every call ($XDG_DATA_HOME, else
// ~/.local/share; $XDG_CONFIG_HOME, else ~/.config), so tests can point them
// at a folder of their own. Every file is replaced atomically; mimeapps.list
// keeps every line that is not one of our associations.
//
// Whether the program is the default is asked of GIO, which reads the
// desktop's own lists as launchers do.
//
// Results: 0 success, -1 failure where an integer is returned. A failing
// register step leaves what the steps before it wrote.
#pragma once

#include <string>
#include <vector>

// The MIME type of torrent files and the scheme handler type of magnet links.
inline constexpr const char* kTorrentMimeType = "application/x-bittorrent";
inline constexpr const char* kMagnetSchemeType = "x-scheme-handler/magnet";
// The desktop entry that handles magnet links. Like the file type's entry it
// is ours by its name, whichever program path it holds.
inline constexpr const char* kMagnetDesktopId = "orvo-telm-magnet.desktop";

// The application's id: its launcher entry is "<id>.desktop" and its
// AppStream file "<id>.metainfo.xml"; its windows carry it as program name
// (the Wayland app id, the instance part of X11's WM_CLASS).
inline constexpr const char* kApplicationId = "com.orvotelm.OrvoTelm";
// The class part of the windows' WM_CLASS, which the launcher names as its
// StartupWMClass so that docks group the window with the launcher.
inline constexpr const char* kWindowClass = "OrvoTelm";

// The icon name the entries give, installed into the user's icon theme.
inline constexpr const char* kProgramIconName = "orvo-telm";

// The desktop file name for a display name ("Orvo Telm" -> "orvo-telm.desktop"):
// ASCII letters lower-cased, digits, '-', '_' and '.' kept, runs of anything
// else become one '-'. Empty when nothing usable is left.
std::string DesktopIdForName(const std::wstring& name);

// Whether a desktop entry can start the program at this path: an absolute
// path of UTF-8 text without control characters or '%' (which launchers take
// for a field code, however it is escaped).
bool IsLaunchableProgramPath(const std::wstring& programPath);

// Puts the program's icon (PNG bytes, square) into the user's icon theme,
// $XDG_DATA_HOME/icons/hicolor/<size>x<size>/apps/, under kProgramIconName.
int InstallProgramIcon(const std::string& pngBytes);

// Writes the file type's desktop entry (named after the ProgID) and makes it
// the default for torrent files. -1 also for a path that no entry could
// start (IsLaunchableProgramPath).
int RegisterTorrentFileType(const std::wstring& programPath, const std::wstring& progId);
// Writes the magnet handler's desktop entry and makes it the default for
// magnet links.
int RegisterMagnetProtocol(const std::wstring& programPath);
// Takes the ProgID's entry out of the torrent default (other programs' entries
// stay). The desktop entry stays, still offering the program for the type.
void UnregisterTorrentFileType(const std::wstring& progId);
// Takes the default magnet handler away when it is our magnet entry or its
// command names the program file. Another program's handler stays, and so
// does our entry.
void UnregisterMagnetProtocol(const std::wstring& programFileName);
// True when the desktop's default for torrent files (as GIO finds it, with
// the desktop's own lists) is the ProgID's entry (any letter case) and its
// default magnet handler's command contains the program path, each set as a
// default in the user's lists (GIO's pick among the entries that merely
// declare a type is no default).
bool IsDefaultTorrentApp(const std::wstring& programPath, const std::wstring& progId);

// Writes the autostart entry named after valueName; its Exec is the quoted
// program path, then a blank and the arguments when there are any.
int AddRunAtLogon(const std::wstring& programPath, const std::wstring& valueName, const std::wstring& arguments);
// True when the autostart entry of that name is enabled and its command
// contains the program path, whatever its arguments.
bool IsRunAtLogon(const std::wstring& programPath, const std::wstring& valueName);
// Deletes the autostart entry of that name, whatever it holds; -1 when there
// is none or it cannot be deleted.
int RemoveRunAtLogon(const std::wstring& valueName);

// Exec text helpers, shared with the tests. QuoteExecArgument quotes one
// argument per the Desktop Entry rules (", `, $ and \ escaped, % doubled);
// ParseExecLine takes an Exec value as stored in the file, undoes the string
// escapes and the quoting and gives the arguments ("%%" becomes "%", field
// codes stay); false on an unterminated quote or a dangling escape.
std::string QuoteExecArgument(const std::string& argument);
// The argument as an Exec line needs it: quoted only when it holds a
// character the Desktop Entry rules reserve ('%' doubled in any case), so that
// launchers that split on blanks (xdg-open without a desktop) can run it.
std::string ExecArgument(const std::string& argument);
bool ParseExecLine(const std::string& storedValue, std::vector<std::string>& arguments);
