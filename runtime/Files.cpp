#include "runtime/Files.h"

#include "runtime/Text.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes all bytes, resuming after short writes and signals.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool IsDirectory(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string ToNativePath(const std::wstring& path)
{
    return StringToUtf8(path);
}

std::wstring FromNativePath(const std::string& path)
{
    return Utf8ToString(path);
}

bool AtomicWriteFile(const std::string& target, const char* data, size_t size)
{
    if (target.empty()) return false;
    std::string tmp = target + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    // mkstemp makes the file 0600; the program's files are ordinary user files.
    ::fchmod(fd, 0644);
    bool ok = WriteAll(fd, data, size) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(name.data(), target.c_str()) == 0) return true;
    ::unlink(name.data());
    return false;
}

int RemoveAtomicWriteLeftovers(const std::string& folder, const std::vector<std::string>& endings)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // mkstemp replaces the six X's with letters and digits.
        if (name.size() < 8 || name[name.size() - 7] != '.') continue;
        bool random = true;
        for (size_t i = name.size() - 6; i < name.size(); ++i)
            random = random && std::isalnum(static_cast<unsigned char>(name[i]));
        if (!random) continue;
        const std::string target = name.substr(0, name.size() - 7);
        bool ours = false;
        for (const std::string& ending : endings)
            ours = ours || (target.size() >= ending.size() &&
                            target.compare(target.size() - ending.size(), ending.size(), ending) == 0);
        if (!ours) continue;
        const std::string path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

int32_t ReadTextFile(const std::wstring& path, std::wstring& text)
{
    text.clear();
    int fd = ::open(ToNativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileCannotOpen;
    unsigned char mark[3] = {0, 0, 0};
    ssize_t first;
    do {
        first = ::read(fd, mark, 3);
    } while (first < 0 && errno == EINTR);
    if (first < 0) {
        ::close(fd);
        return FileFirstReadFailed;
    }
    std::string bytes;
    const bool utf8 = first == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF;
    if (!utf8) bytes.assign(reinterpret_cast<char*>(mark), static_cast<size_t>(first));
    int32_t result = FileOk;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = FileLaterReadFailed;
            break;
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    text = utf8 ? Utf8ToString(bytes) : AnsiToString(bytes);
    return result;
}

int32_t WriteTextFile(const std::wstring& path, const std::wstring& text, int32_t encoding)
{
    if (path.empty()) return FileEmptyPath;
    std::string bytes;
    switch (encoding) {
    case TextEncodingAnsi:
        bytes = StringToAnsi(text);
        break;
    case TextEncodingUtf8:
        bytes = "\xEF\xBB\xBF" + StringToUtf8(text);
        break;
    case TextEncodingUtf16:
        for (wchar_t wc : text) {
            uint32_t cp = static_cast<uint32_t>(wc);
            auto unit = [&bytes](uint32_t u) {
                bytes.push_back(static_cast<char>(u & 0xFF));
                bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
            };
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                cp -= 0x10000;
                unit(0xD800 | (cp >> 10));
                unit(0xDC00 | (cp & 0x3FF));
            } else {
                unit(cp > 0x10FFFF ? 0xFFFD : cp);
            }
        }
        break;
    default:
        // Refused before anything is touched: the old file stays whole.
        return FileBadEncoding;
    }
    const std::string native = ToNativePath(path);
    // The folder must exist and be writable for the file to be created.
    std::string folder = native.substr(0, native.find_last_of('/') == std::string::npos ? 0 : native.find_last_of('/'));
    if (folder.empty() && !native.empty() && native[0] == '/') folder = "/";
    if (folder.empty()) folder = ".";
    if (!IsDirectory(folder) || ::access(folder.c_str(), W_OK) != 0) return FileCannotCreate;
    if (IsDirectory(native)) return FileCannotCreate;
    return AtomicWriteFile(native, bytes.data(), bytes.size()) ? FileOk : FileWriteFailed;
}

int32_t LoadFile(const std::string& utf8Path, std::vector<char>& data, std::error_code& error)
{
    data.clear();
    int fd = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        error.assign(S_ISDIR(st.st_mode) ? EISDIR : errno, std::generic_category());
        ::close(fd);
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxLoadFileSize) {
        ::close(fd);
        return -2;
    }
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != data.size()) {
        data.resize(got);
        return -3;
    }
    return 0;
}

int32_t SaveFile(const std::wstring& path, const std::vector<char>& data)
{
    return AtomicWriteFile(ToNativePath(path), data.data(), data.size()) ? 0 : -1;
}

int32_t CreateDirectoryPath(const std::wstring& path)
{
    if (path.empty()) return FileOk;
    const std::string native = ToNativePath(path);
    if (IsDirectory(native)) return FileOk;
    for (size_t pos = native.find('/', 1); ; pos = native.find('/', pos + 1)) {
        std::string prefix = pos == std::string::npos ? native : native.substr(0, pos);
        if (!prefix.empty() && !IsDirectory(prefix)) {
            if (::mkdir(prefix.c_str(), 0755) != 0 && !(errno == EEXIST && IsDirectory(prefix)))
                return FileCannotCreateFolder;
        }
        if (pos == std::string::npos) break;
    }
    return FileOk;
}

bool RemoveFile(const std::wstring& path)
{
    if (path.empty()) return false;
    const std::string native = ToNativePath(path);
    if (IsDirectory(native)) return false;
    return ::unlink(native.c_str()) == 0;
}

uint32_t QueryFileSize(const std::wstring& path)
{
    struct stat st{};
    if (::stat(ToNativePath(path).c_str(), &st) != 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
}

bool QueryFileInformation(const std::wstring& path, FileInformation& info)
{
    const std::string native = ToNativePath(path);
    struct statx sx{};
    if (::statx(AT_FDCWD, native.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    info.creationTime = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
    info.lastWriteTime = sx.stx_mtime.tv_sec;
    info.size = sx.stx_size;
    info.isDirectory = S_ISDIR(sx.stx_mode);
    return true;
}
