#include "platform/ShellIntegration.h"

#include "runtime/Files.h"
#include "runtime/Text.h"

#include <gio/gio.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <map>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr const char* kDefaultGroup = "Default Applications";
constexpr const char* kEntryGroup = "Desktop Entry";
constexpr const char* kMagnetEntryName = "Orvo Telm";
constexpr const char* kMagnetEntryComment = "Magnet URI";

// ---- Where the files are ----------------------------------------------------

std::string HomeFolder()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd entry{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// A base folder: the variable when it holds an absolute path (relative values
// are to be ignored), else the fallback under the home folder.
std::string BaseFolder(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    std::string home = HomeFolder();
    if (home.empty()) return {};
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + "/" + fallback;
}

std::string DataHome() { return BaseFolder("XDG_DATA_HOME", ".local/share"); }
std::string ConfigHome() { return BaseFolder("XDG_CONFIG_HOME", ".config"); }

std::string Under(const std::string& folder, const std::string& name)
{
    return folder.empty() ? std::string() : folder + "/" + name;
}

std::string ApplicationsFolder() { return Under(DataHome(), "applications"); }
std::string AutostartFolder() { return Under(ConfigHome(), "autostart"); }
std::string MimeAppsPath() { return Under(ConfigHome(), "mimeapps.list"); }

// The items of a colon-separated list, empty ones included.
std::vector<std::string> SplitColons(const std::string& list)
{
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Where desktop entries are looked up: the data home first, then the system
// data folders.
std::vector<std::string> ApplicationFolders()
{
    std::vector<std::string> folders;
    std::string home = ApplicationsFolder();
    if (!home.empty()) folders.push_back(home);
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    for (std::string folder : SplitColons(dirs && *dirs ? dirs : "/usr/local/share/:/usr/share/")) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (!folder.empty() && folder[0] == '/') folders.push_back(folder + "/applications");
    }
    return folders;
}

// A desktop id names a file in an applications folder, nothing else.
bool IsPlainDesktopId(const std::string& id)
{
    return !id.empty() && id[0] != '.' && id.find('/') == std::string::npos;
}

// ---- Files ------------------------------------------------------------------

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadBytes(const std::string& path, std::string& bytes)
{
    bytes.clear();
    if (path.empty()) return ReadResult::Failed;
    std::vector<char> data;
    std::error_code error;
    int32_t result = LoadFile(path, data, error);
    if (result == 0) {
        bytes.assign(data.begin(), data.end());
        return ReadResult::Ok;
    }
    if (result == -1 && error.value() == ENOENT) return ReadResult::Missing;
    return ReadResult::Failed;
}

// Replaces the file atomically. A symbolic link is followed, so that a file
// kept elsewhere by the user stays linked, and the old file's permissions stay.
bool ReplaceFile(const std::string& path, const std::string& bytes)
{
    struct stat st{};
    // A link to an existing file.
    const bool linked = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0;
    if (!AtomicWriteFile(path, bytes.data(), bytes.size())) return false;
    // Watchers of the link's folder (GIO's, in this process too) see no
    // change when only the target changed: touch the link itself.
    if (linked) ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return true;
}

bool MakeFolder(const std::string& folder)
{
    return !folder.empty() && CreateDirectoryPath(FromNativePath(folder)) == FileOk;
}

bool RemovePath(const std::string& path)
{
    return !path.empty() && RemoveFile(FromNativePath(path));
}

// ---- Desktop entry text -----------------------------------------------------

// A string value as the file stores it.
std::string EscapeValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    if (!out.empty() && out[0] == ' ') out.replace(0, 1, "\\s");
    return out;
}

// Undoes the string escapes. Unknown escapes stay as they stand, so that the
// Exec quoting can still read a \" written without the doubled backslash.
std::string UnescapeValue(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[i + 1];
        switch (next) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += next; break;
        }
        ++i;
    }
    return out;
}

std::string TrimBlanks(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

struct Line {
    std::string text;  // without the line feed
    bool lineFeed = false;
};

std::vector<Line> SplitLines(const std::string& bytes)
{
    std::vector<Line> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back({bytes.substr(start), false});
            break;
        }
        lines.push_back({bytes.substr(start, end - start), true});
        start = end + 1;
    }
    return lines;
}

std::string JoinLines(const std::vector<Line>& lines)
{
    std::string bytes;
    for (const Line& line : lines) {
        bytes += line.text;
        if (line.lineFeed) bytes += '\n';
    }
    return bytes;
}

bool GroupHeader(const std::string& text, std::string& name)
{
    std::string trimmed = TrimBlanks(text);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') return false;
    name = trimmed.substr(1, trimmed.size() - 2);
    return true;
}

// A "key=value" line: the key, and where its value starts and ends (blanks
// after '=' and a trailing carriage return are not part of it).
struct KeyLine {
    std::string key;
    size_t valueBegin = 0;
    size_t valueEnd = 0;
};

bool ParseKeyLine(const std::string& text, KeyLine& result)
{
    std::string trimmed = TrimBlanks(text);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == '[') return false;
    size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    result.key = TrimBlanks(text.substr(0, equals));
    size_t begin = equals + 1;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    size_t end = text.size();
    if (end > begin && text[end - 1] == '\r') --end;
    result.valueBegin = begin;
    result.valueEnd = end;
    return !result.key.empty();
}

// The keys of the [Desktop Entry] group, first occurrence of each; false when
// the file has no such group.
bool ReadEntryKeys(const std::string& bytes, std::map<std::string, std::string>& keys)
{
    keys.clear();
    bool inEntry = false;
    bool seen = false;
    for (const Line& line : SplitLines(bytes)) {
        std::string group;
        if (GroupHeader(line.text, group)) {
            inEntry = group == kEntryGroup;
            seen = seen || inEntry;
            continue;
        }
        KeyLine key;
        if (inEntry && ParseKeyLine(line.text, key))
            keys.emplace(key.key, line.text.substr(key.valueBegin, key.valueEnd - key.valueBegin));
    }
    return seen;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

std::wstring LowerCase(std::wstring text)
{
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

bool ContainsNoCase(const std::string& utf8Text, const std::wstring& part)
{
    return LowerCase(Utf8ToString(utf8Text)).find(LowerCase(part)) != std::wstring::npos;
}

// The command line an entry starts: its Exec arguments joined by blanks.
bool EntryCommand(const std::map<std::string, std::string>& keys, std::string& command)
{
    auto exec = keys.find("Exec");
    std::vector<std::string> arguments;
    if (exec == keys.end() || !ParseExecLine(exec->second, arguments) || arguments.empty()) return false;
    command.clear();
    for (const std::string& argument : arguments) {
        if (!command.empty()) command += ' ';
        command += argument;
    }
    return true;
}

// The command of the installed desktop entry with that id, looked up as the
// desktop tools do (data home first); false when there is none to read.
bool InstalledEntryCommand(const std::string& id, std::string& command)
{
    if (!IsPlainDesktopId(id)) return false;
    for (const std::string& folder : ApplicationFolders()) {
        std::string bytes;
        ReadResult read = ReadBytes(folder + "/" + id, bytes);
        if (read == ReadResult::Missing) continue;
        std::map<std::string, std::string> keys;
        return read == ReadResult::Ok && ReadEntryKeys(bytes, keys) && EntryCommand(keys, command);
    }
    return false;
}

std::string HandlerEntry(const std::string& name, const std::string& comment, const std::string& programPath,
                         const std::string& exec, const char* mimeType)
{
    std::string text = "[Desktop Entry]\nType=Application\nName=" + EscapeValue(name) + "\n";
    if (!comment.empty()) text += "Comment=" + EscapeValue(comment) + "\n";
    text += std::string("Icon=") + kProgramIconName + "\n";
    // TryExec takes the path as it is: an entry whose program is gone is
    // passed over instead of offered.
    text += "TryExec=" + EscapeValue(programPath) + "\n";
    // Hidden from menus: started without a file or link it would have nothing to do.
    text += "Exec=" + EscapeValue(exec) + "\nMimeType=" + std::string(mimeType) +
            ";\nNoDisplay=true\nTerminal=false\n";
    return text;
}

std::string OpenCommand(const std::string& programPath)
{
    return ExecArgument(programPath) + " /add %u";
}

// ---- What the desktop launches ------------------------------------------------

// The desktop id GIO launches for a content type (with the desktop's own
// lists, as launchers read them); empty when there is none.
std::string DesktopDefaultForType(const char* type)
{
    GAppInfo* info = g_app_info_get_default_for_type(type, FALSE);
    if (!info) return {};
    const char* id = g_app_info_get_id(info);
    std::string result = id ? id : "";
    g_object_unref(info);
    return result;
}

std::string DesktopMagnetHandler()
{
    return DesktopDefaultForType(kMagnetSchemeType);
}

// GIO notices changed lists through file monitors: a short, bounded wait
// until it sees what was just written, so that a test right after a
// registration answers from the new lists. A desktop list that overrides
// ours is not waited out: the answer stays "not the default".
void AwaitDesktopDefault(const std::function<bool()>& seen)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    while (!seen() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// ---- mimeapps.list ----------------------------------------------------------

// The file's bytes; a missing file is empty. False when it exists but cannot
// be read, so that it is never replaced by a file without the user's lines.
bool LoadMimeApps(std::string& bytes)
{
    ReadResult read = ReadBytes(MimeAppsPath(), bytes);
    return read != ReadResult::Failed;
}

bool SaveMimeApps(const std::string& bytes)
{
    return MakeFolder(ConfigHome()) && ReplaceFile(MimeAppsPath(), bytes);
}

std::vector<std::string> SplitList(const std::string& value)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t end = value.find(';', start);
        items.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return items;
}

std::string JoinList(const std::vector<std::string>& items)
{
    std::string value;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) value += ';';
        value += items[i];
    }
    return value;
}

// The desktop ids of the default list for a type, blanks trimmed and empty
// items left out; none when the list has no line for the type.
std::vector<std::string> DefaultIds(const std::string& bytes, const std::string& type)
{
    std::vector<std::string> ids;
    bool inGroup = false;
    for (const Line& line : SplitLines(bytes)) {
        std::string group;
        if (GroupHeader(line.text, group)) {
            inGroup = group == kDefaultGroup;
            continue;
        }
        KeyLine key;
        if (!inGroup || !ParseKeyLine(line.text, key) || key.key != type) continue;
        for (const std::string& item : SplitList(line.text.substr(key.valueBegin, key.valueEnd - key.valueBegin))) {
            std::string id = TrimBlanks(item);
            if (!id.empty()) ids.push_back(std::move(id));
        }
        break;
    }
    return ids;
}

// The first desktop id of the default list for a type; empty when none.
std::string DefaultHandler(const std::string& bytes, const std::string& type)
{
    std::vector<std::string> ids = DefaultIds(bytes, type);
    return ids.empty() ? std::string() : ids.front();
}

// Whether one of the user's default lists names the id (any letter case) for
// the type: the desktops' own lists and the common one, as GIO reads them.
// GIO also offers any entry that declares the type when no list names one;
// such a pick is not a default anybody set.
bool UserListNamesDefault(const std::string& type, const std::string& id)
{
    std::vector<std::string> lists;
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    for (const std::string& desktop : SplitColons(desktops ? desktops : "")) {
        std::string lower;
        for (char c : desktop) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (!lower.empty() && lower.find('/') == std::string::npos) lists.push_back(Under(ConfigHome(), lower + "-mimeapps.list"));
    }
    lists.push_back(MimeAppsPath());
    for (const std::string& list : lists) {
        std::string bytes;
        if (ReadBytes(list, bytes) != ReadResult::Ok) continue;
        for (const std::string& named : DefaultIds(bytes, type))
            if (EqualNoCase(named, id)) return true;
    }
    return false;
}

// Puts id first in the type's default list, keeping the other entries after
// it; adds the line, or the group, when missing. False when nothing changed.
bool SetDefaultHandler(std::string& bytes, const std::string& type, const std::string& id)
{
    std::vector<Line> lines = SplitLines(bytes);
    size_t groupStart = lines.size();
    size_t lastInGroup = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string group;
        if (GroupHeader(lines[i].text, group)) {
            if (groupStart != lines.size()) break;
            if (group == kDefaultGroup) groupStart = lastInGroup = i;
            continue;
        }
        if (groupStart == lines.size()) continue;
        if (!TrimBlanks(lines[i].text).empty()) lastInGroup = i;
        KeyLine key;
        if (!ParseKeyLine(lines[i].text, key) || key.key != type) continue;
        std::string& text = lines[i].text;
        std::vector<std::string> others;
        for (const std::string& item : SplitList(text.substr(key.valueBegin, key.valueEnd - key.valueBegin)))
            if (!EqualNoCase(TrimBlanks(item), id)) others.push_back(item);
        std::string value = id + ";" + JoinList(others);
        std::string updated = text.substr(0, key.valueBegin) + value + text.substr(key.valueEnd);
        if (updated == text) return false;
        text = updated;
        bytes = JoinLines(lines);
        return true;
    }
    Line added{type + "=" + id + ";", true};
    if (groupStart == lines.size()) {
        if (!lines.empty()) lines.back().lineFeed = true;
        lines.push_back({std::string("[") + kDefaultGroup + "]", true});
        lines.push_back(added);
    } else {
        lines[lastInGroup].lineFeed = true;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastInGroup + 1), added);
    }
    bytes = JoinLines(lines);
    return true;
}

// Takes the ids that isOurs names out of the type's default lists; a list left
// empty goes with its line, and a default group left with no line at all (as
// when we added it) with its header. False when nothing changed.
bool RemoveDefaultHandlers(std::string& bytes, const std::string& type,
                           const std::function<bool(const std::string&)>& isOurs)
{
    std::vector<Line> lines = SplitLines(bytes);
    std::vector<Line> kept;
    bool changed = false;
    bool inGroup = false;
    size_t header = 0;          // index in kept of the current default group's header
    bool groupEmptied = false;  // a line of this group was removed
    auto closeGroup = [&]() {
        if (inGroup && groupEmptied && kept.size() == header + 1) kept.pop_back();
    };
    for (Line& line : lines) {
        std::string group;
        if (GroupHeader(line.text, group)) {
            closeGroup();
            inGroup = group == kDefaultGroup;
            groupEmptied = false;
            header = kept.size();
            kept.push_back(line);
            continue;
        }
        KeyLine key;
        if (inGroup && ParseKeyLine(line.text, key) && key.key == type) {
            std::vector<std::string> others;
            bool removed = false;
            bool anyLeft = false;
            for (const std::string& item : SplitList(line.text.substr(key.valueBegin, key.valueEnd - key.valueBegin))) {
                std::string id = TrimBlanks(item);
                if (!id.empty() && isOurs(id)) {
                    removed = true;
                    continue;
                }
                anyLeft = anyLeft || !id.empty();
                others.push_back(item);
            }
            if (removed) {
                changed = true;
                if (!anyLeft) {
                    groupEmptied = true;
                    continue;
                }
                line.text = line.text.substr(0, key.valueBegin) + JoinList(others) + line.text.substr(key.valueEnd);
            }
        }
        kept.push_back(line);
    }
    closeGroup();
    if (changed) bytes = JoinLines(kept);
    return changed;
}

}  // namespace

// ---- Public helpers ---------------------------------------------------------

std::string DesktopIdForName(const std::wstring& name)
{
    std::string id;
    bool pendingDash = false;
    for (wchar_t c : name) {
        bool keep = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                    c == L'_' || c == L'.';
        if (!keep) {
            pendingDash = !id.empty();
            continue;
        }
        if (pendingDash) id += '-';
        pendingDash = false;
        id += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
    }
    if (id.empty() || id[0] == '.') return {};
    return id + ".desktop";
}

std::string ExecArgument(const std::string& argument)
{
    static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
    if (!argument.empty() && argument.find_first_of(kReserved) == std::string::npos) {
        std::string out;
        for (char c : argument) {
            if (c == '%') out += '%';
            out += c;
        }
        return out;
    }
    return QuoteExecArgument(argument);
}

bool IsLaunchableProgramPath(const std::wstring& programPath)
{
    if (programPath.empty() || programPath[0] != L'/') return false;
    for (wchar_t c : programPath)
        if (c < 0x20 || c == 0x7F || c == L'%' || c == 0xFFFD) return false;
    return true;
}

int InstallProgramIcon(const std::string& png)
{
    // The size is the PNG header's width; the theme keeps square icons.
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return -1;
    auto field = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    const uint32_t width = field(16), height = field(20);
    if (width == 0 || width != height || width > 1024) return -1;
    const std::string size = std::to_string(width) + "x" + std::to_string(width);
    const std::string folder = Under(DataHome(), "icons/hicolor/" + size + "/apps");
    if (!MakeFolder(folder)) return -1;
    return ReplaceFile(folder + "/" + kProgramIconName + ".png", png) ? 0 : -1;
}

std::string QuoteExecArgument(const std::string& argument)
{
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

bool ParseExecLine(const std::string& storedValue, std::vector<std::string>& arguments)
{
    arguments.clear();
    const std::string text = UnescapeValue(storedValue);
    std::string current;
    bool inArgument = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else current += c;
            continue;
        }
        if (c == '\\') {
            if (i + 1 == text.size()) return false;
            current += text[++i];
            inArgument = true;
            continue;
        }
        if (quote == '"') {
            if (c == '"') quote = 0;
            else current += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument) arguments.push_back(current);
            current.clear();
            inArgument = false;
            continue;
        }
        if (c == '"' || c == '\'') quote = c;
        else current += c;
        inArgument = true;
    }
    if (quote != 0) return false;
    if (inArgument) arguments.push_back(current);
    // Field codes are expanded after the quoting is removed; "%%" is a plain "%".
    for (std::string& argument : arguments) {
        std::string plain;
        for (size_t i = 0; i < argument.size(); ++i) {
            plain += argument[i];
            if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') ++i;
        }
        argument = plain;
    }
    return true;
}

// ---- The operations ---------------------------------------------------------

int RegisterTorrentFileType(const std::wstring& programPath, const std::wstring& progId)
{
    const std::string id = DesktopIdForName(progId);
    if (!IsLaunchableProgramPath(programPath) || id.empty()) return -1;
    // The entry first, so that the default never names a missing entry.
    const std::string folder = ApplicationsFolder();
    if (!MakeFolder(folder)) return -1;
    const std::string program = StringToUtf8(programPath);
    std::string entry = HandlerEntry(StringToUtf8(progId), {}, program, OpenCommand(program), kTorrentMimeType);
    if (!ReplaceFile(folder + "/" + id, entry)) return -1;

    std::string bytes;
    if (!LoadMimeApps(bytes)) return -1;
    if (SetDefaultHandler(bytes, kTorrentMimeType, id) && !SaveMimeApps(bytes)) return -1;
    AwaitDesktopDefault([&] { return EqualNoCase(DesktopDefaultForType(kTorrentMimeType), id); });
    return 0;
}

int RegisterMagnetProtocol(const std::wstring& programPath)
{
    if (!IsLaunchableProgramPath(programPath)) return -1;
    const std::string folder = ApplicationsFolder();
    if (!MakeFolder(folder)) return -1;
    const std::string program = StringToUtf8(programPath);
    std::string entry =
        HandlerEntry(kMagnetEntryName, kMagnetEntryComment, program, OpenCommand(program), kMagnetSchemeType);
    if (!ReplaceFile(folder + "/" + kMagnetDesktopId, entry)) return -1;

    std::string bytes;
    if (!LoadMimeApps(bytes)) return -1;
    if (SetDefaultHandler(bytes, kMagnetSchemeType, kMagnetDesktopId) && !SaveMimeApps(bytes)) return -1;
    AwaitDesktopDefault([&] { return EqualNoCase(DesktopMagnetHandler(), kMagnetDesktopId); });
    return 0;
}

void UnregisterTorrentFileType(const std::wstring& progId)
{
    const std::string id = DesktopIdForName(progId);
    if (id.empty()) return;
    // Only the ProgID's own entry leaves the default list; another program's
    // default stays, and becomes the default again when ours was in front.
    std::string bytes;
    if (!LoadMimeApps(bytes)) return;
    auto isOurs = [&](const std::string& item) { return EqualNoCase(item, id); };
    // The entry stays: it keeps offering the program for the type ("Open
    // With"), as the install made it; only the default goes.
    if (RemoveDefaultHandlers(bytes, kTorrentMimeType, isOurs)) SaveMimeApps(bytes);
}

void UnregisterMagnetProtocol(const std::wstring& programFileName)
{
    std::string bytes;
    if (!LoadMimeApps(bytes)) return;
    // The default handler is ours when its command names our program file,
    // wherever that file lies; an empty name names no program.
    const std::string current = DefaultHandler(bytes, kMagnetSchemeType);
    std::string command;
    const bool currentIsOurs = !programFileName.empty() && !current.empty() &&
                               InstalledEntryCommand(current, command) && ContainsNoCase(command, programFileName);
    auto isOurs = [&](const std::string& item) {
        return EqualNoCase(item, kMagnetDesktopId) || (currentIsOurs && item == current);
    };
    if (RemoveDefaultHandlers(bytes, kMagnetSchemeType, isOurs)) SaveMimeApps(bytes);
}

bool IsDefaultTorrentApp(const std::wstring& programPath, const std::wstring& progId)
{
    const std::string id = DesktopIdForName(progId);
    if (programPath.empty() || id.empty()) return false;
    // What the desktop launches, and a default somebody set for it.
    if (!EqualNoCase(DesktopDefaultForType(kTorrentMimeType), id) || !UserListNamesDefault(kTorrentMimeType, id))
        return false;
    const std::string magnet = DesktopMagnetHandler();
    std::string command;
    return UserListNamesDefault(kMagnetSchemeType, magnet) && InstalledEntryCommand(magnet, command) &&
           ContainsNoCase(command, programPath);
}

int AddRunAtLogon(const std::wstring& programPath, const std::wstring& valueName, const std::wstring& arguments)
{
    const std::string id = DesktopIdForName(valueName);
    if (programPath.empty() || id.empty()) return -1;
    std::string exec = QuoteExecArgument(StringToUtf8(programPath));
    if (!arguments.empty()) exec += " " + StringToUtf8(arguments);
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + EscapeValue(StringToUtf8(valueName)) +
                        "\nExec=" + EscapeValue(exec) + "\nTerminal=false\n";
    const std::string folder = AutostartFolder();
    if (!MakeFolder(folder)) return -1;
    return ReplaceFile(folder + "/" + id, entry) ? 0 : -1;
}

bool IsRunAtLogon(const std::wstring& programPath, const std::wstring& valueName)
{
    const std::string id = DesktopIdForName(valueName);
    if (programPath.empty() || id.empty()) return false;
    std::string bytes;
    std::map<std::string, std::string> keys;
    if (ReadBytes(Under(AutostartFolder(), id), bytes) != ReadResult::Ok || !ReadEntryKeys(bytes, keys)) return false;
    // An entry switched off in the desktop's start-up settings does not start.
    auto hidden = keys.find("Hidden");
    if (hidden != keys.end() && hidden->second == "true") return false;
    auto enabled = keys.find("X-GNOME-Autostart-enabled");
    if (enabled != keys.end() && enabled->second == "false") return false;
    std::string command;
    return EntryCommand(keys, command) && ContainsNoCase(command, programPath);
}

int RemoveRunAtLogon(const std::wstring& valueName)
{
    const std::string id = DesktopIdForName(valueName);
    if (id.empty()) return -1;
    return RemovePath(Under(AutostartFolder(), id)) ? 0 : -1;
}
