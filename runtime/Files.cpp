#include "runtime/Files.h"

#include "runtime/Text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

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

namespace {

constexpr char kTemporaryPrefix[] = ".orvotmp.";
constexpr size_t kTemporaryRandomLength = 10;

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a chain of symbolic links at `path` ends in (which need not exist
// yet); `path` itself when it is no link.
std::string FollowLinks(const std::string& path)
{
    std::string current = path;
    // As many hops as the kernel allows before it gives up with ELOOP.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
        if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return current;
        const std::string link(buffer.data(), static_cast<size_t>(n));
        current = link[0] == '/' ? link : FolderOf(current) + "/" + link;
    }
    return current;
}

// Creates a fresh temporary file in `folder`, close-on-exec, with the mode
// the umask gives a new file; -1 when none can be made.
int CreateTemporary(const std::string& folder, std::string& name)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[kTemporaryRandomLength];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        name = folder + "/" + kTemporaryPrefix;
        for (unsigned char byte : random) name += alphabet[byte % (sizeof alphabet - 1)];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// fsync of a folder; false when it cannot be opened or the call fails.
bool SyncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int cause = errno;
    ::close(fd);
    errno = cause;
    return ok;
}

}  // namespace

bool IsAtomicWriteTemporaryName(const std::string& name)
{
    const size_t prefix = sizeof kTemporaryPrefix - 1;
    if (name.size() != prefix + kTemporaryRandomLength || name.compare(0, prefix, kTemporaryPrefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool AtomicWriteFile(const std::string& path, const char* data, size_t size, WriteSync sync)
{
    if (path.empty()) return false;
    // A link the user made (a list kept elsewhere) stays a link.
    const std::string target = FollowLinks(path);
    struct stat old{};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) {
        errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // The temporary name is short and fixed in form, so it fits beside a
    // target whose own name is as long as the folder allows.
    const std::string folder = FolderOf(target);
    std::string temporary;
    const int fd = CreateTemporary(folder, temporary);
    if (fd < 0) return false;
    // The replacement keeps the permissions the user gave the file.
    bool ok = !existed || ::fchmod(fd, old.st_mode & 07777) == 0;
    ok = ok && WriteAll(fd, data, size) && (sync == WriteSync::Deferred || ::fsync(fd) == 0);
    int cause = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) {
        // The rename itself survives a power loss only once the folder is synced.
        return sync == WriteSync::Deferred || SyncFolder(folder);
    }
    if (ok) cause = errno;
    ::unlink(temporary.c_str());
    // The caller reads the reason in errno.
    errno = cause;
    return false;
}

bool CanCreateFilesIn(const std::string& folder)
{
    std::string name;
    const int fd = CreateTemporary(folder, name);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(name.c_str());
    return true;
}

int RemoveAtomicWriteLeftovers(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        // Only the writer's own names: anything else may be the user's.
        const std::string name = entry->d_name;
        if (!IsAtomicWriteTemporaryName(name)) continue;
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
    std::error_code error;
    int fd = OpenRegularFile(ToNativePath(path), error);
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

int32_t WriteTextFile(const std::wstring& path, const std::wstring& text, int32_t encoding, WriteSync sync)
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
    // The folder of the file written (a link's target) must exist and be
    // writable for the file to be created.
    const std::string folder = FolderOf(FollowLinks(native));
    if (!IsDirectory(folder) || ::access(folder.c_str(), W_OK) != 0) return FileCannotCreate;
    if (IsDirectory(native)) return FileCannotCreate;
    return AtomicWriteFile(native, bytes.data(), bytes.size(), sync) ? FileOk : FileWriteFailed;
}

int OpenRegularFile(const std::string& nativePath, std::error_code& error)
{
    auto refuse = [&](const struct stat& info) {
        error.assign(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, std::generic_category());
        return -1;
    };
    struct stat named {};
    if (::stat(nativePath.c_str(), &named) != 0) {
        error.assign(errno, std::generic_category());
        return -1;
    }
    if (!S_ISREG(named.st_mode)) return refuse(named);
    // Not blocking, should a FIFO have taken the name meanwhile; the check
    // below sees what was opened.
    const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return refuse(opened);
    }
    return fd;
}

int32_t LoadFile(const std::string& utf8Path, std::vector<char>& data, std::error_code& error, uint64_t maxBytes)
{
    data.clear();
    int fd = OpenRegularFile(utf8Path, error);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        error.assign(errno, std::generic_category());
        ::close(fd);
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return -2;
    }
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error.assign(errno, std::generic_category());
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
            if (::mkdir(prefix.c_str(), 0755) != 0 && !(errno == EEXIST && IsDirectory(prefix))) {
                // A file where a folder belongs: say so, not that it exists.
                if (errno == EEXIST) errno = ENOTDIR;
                return FileCannotCreateFolder;
            }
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
    info.isRegular = S_ISREG(sx.stx_mode);
    return true;
}
