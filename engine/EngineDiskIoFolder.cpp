/*
 * Reaches a torrent's files from a save-folder descriptor one path element at a time, following no
 * link below that folder. Split rejects elements that could leave the folder. OpenParent
 * duplicates the folder descriptor and descends to the folder holding the last element, closing
 * each level as it goes. The callers then open, stat or unlink that last element relative to the
 * parent and close the parent. Deletion spares files whose device and inode are in a keep list,
 * and empty folders are removed deepest first.
 */
#include "engine/EngineDiskIoFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace savefolder {

namespace {

// O_NOFOLLOW makes openat fail when the last element is a link, and O_DIRECTORY refuses anything
// that is not a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// close may overwrite errno, so callers still report the errno of the call that failed before it.
void CloseKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// A folder below `at`, never through a link; made when asked.
int OpenSubfolder(int at, const std::string& name, bool make)
{
    int fd = ::openat(at, name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && make) {
        // EEXIST is accepted because the folder may appear between openat and mkdirat; the second
        // openat still refuses a link put there.
        if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        fd = ::openat(at, name.c_str(), kFolderFlags);
    }
    return fd;
}

int MakeFolders(const std::string& path)
{
    if (path.empty()) return -1;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return 0;
}

}  // namespace

bool Split(const std::string& relative, std::vector<std::string>& parts)
{
    parts.clear();
    if (relative.empty() || relative[0] == '/') return false;
    size_t begin = 0;
    // Using <= lets a trailing slash produce a final empty part, which is refused: "a/" gives "a",
    // then "" at begin 2, so the result is false.
    while (begin <= relative.size()) {
        size_t end = relative.find('/', begin);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(begin, end - begin);
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(std::move(part));
        begin = end + 1;
    }
    return !parts.empty();
}

int OpenFolder(const std::string& path, bool make)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make && MakeFolders(path) == 0) {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

int OpenParent(int folder, const std::vector<std::string>& parts, size_t count, bool make)
{
    // The descriptor is duplicated so that the caller owns and closes the result, even when no
    // descent happens.
    int at = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    // i + 1 < count stops before the last element. For {a, b, c} with count 3, it opens a and then
    // a/b.
    for (size_t i = 0; at >= 0 && i + 1 < count; ++i) {
        const int next = OpenSubfolder(at, parts[i], make);
        CloseKeepingErrno(at);
        at = next;
    }
    return at;
}

int OpenFile(int folder, const std::string& relative, bool write)
{
    std::vector<std::string> parts;
    if (!Split(relative, parts)) {
        errno = EINVAL;
        return -1;
    }
    const int parent = OpenParent(folder, parts, parts.size(), write);
    if (parent < 0) return -1;
    // Not blocking: a FIFO put in the file's place opens at once, and is
    // then refused as what it is.
    const int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // The mode 0644 only matters when O_CREAT makes the file.
    const int fd = ::openat(parent, parts.back().c_str(), flags, 0644);
    CloseKeepingErrno(parent);
    if (fd < 0) return -1;
    struct stat info {};
    // fstat inspects the object that was actually opened, so a name swapped after openat cannot
    // pass the check.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        CloseKeepingErrno(fd);
        errno = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
        return -1;
    }
    return fd;
}

int Check(int folder, const std::string& relative)
{
    std::vector<std::string> parts;
    if (!Split(relative, parts)) return EINVAL;
    const int parent = OpenParent(folder, parts, parts.size(), false);
    if (parent < 0) return errno == ENOENT ? 0 : errno;
    struct stat info {};
    const int result = ::fstatat(parent, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW);
    const int error = result != 0 ? errno : 0;
    ::close(parent);
    if (result != 0) return error == ENOENT ? 0 : error;
    if (S_ISREG(info.st_mode)) return 0;
    // fstatat does not follow the last element, so a link shows up as a link here and is reported
    // as ELOOP.
    return S_ISLNK(info.st_mode) ? ELOOP : S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
}

bool IdentityOf(int folder, const std::string& relative, Identity& identity)
{
    std::vector<std::string> parts;
    if (!Split(relative, parts)) return false;
    const int parent = OpenParent(folder, parts, parts.size(), false);
    if (parent < 0) return false;
    struct stat info {};
    const bool found = ::fstatat(parent, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    ::close(parent);
    if (found) identity = {info.st_dev, info.st_ino};
    return found;
}

void DeleteFile(int folder, const std::string& relative, const std::vector<Identity>& keep, bool linkOnly)
{
    std::vector<std::string> parts;
    if (!Split(relative, parts)) return;
    const int parent = OpenParent(folder, parts, parts.size(), false);
    if (parent < 0) return;
    struct stat info {};
    if (::fstatat(parent, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // Matching on device and inode spares a file that is in the keep list under another name.
        const bool kept = std::find(keep.begin(), keep.end(), Identity{info.st_dev, info.st_ino}) != keep.end();
        // Removing a name never touches what a link points at; a name that
        // became a folder meanwhile is refused by unlinkat itself.
        if (linkOnly ? S_ISLNK(info.st_mode) : (S_ISREG(info.st_mode) && !kept)) {
            ::unlinkat(parent, parts.back().c_str(), 0);
        }
    }
    ::close(parent);
}

void DeleteEmptyFolders(int folder, const std::vector<std::string>& relatives)
{
    // Every folder on the way, deepest (longest) first.
    std::set<std::vector<std::string>, std::function<bool(const std::vector<std::string>&,
                                                          const std::vector<std::string>&)>>
        folders([](const std::vector<std::string>& a, const std::vector<std::string>& b) {
            // Longer paths sort first, so a child folder is removed before its parent is tried.
            // Equal lengths are ordered by their parts, so that distinct paths of the same depth
            // are all kept.
            return a.size() != b.size() ? a.size() > b.size() : a < b;
        });
    std::vector<std::string> parts;
    for (const std::string& relative : relatives) {
        if (!Split(relative, parts)) continue;
        // count stays below parts.size(), so the file's own name is never added: "a/b/f" adds {a}
        // and {a, b}.
        for (size_t count = 1; count < parts.size(); ++count) folders.insert({parts.begin(), parts.begin() + count});
    }
    for (const std::vector<std::string>& path : folders) {
        const int parent = OpenParent(folder, path, path.size(), false);
        if (parent < 0) continue;
        // AT_REMOVEDIR refuses a link, and any folder not empty.
        ::unlinkat(parent, path.back().c_str(), AT_REMOVEDIR);
        ::close(parent);
    }
}

}  // namespace savefolder
