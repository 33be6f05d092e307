// A torrent's files reached from its save folder through folder descriptors:
// the save folder is opened as the user set it (it may be a link), and
// nothing below it is followed. Whatever else lies in the folder (links,
// FIFOs, devices, sockets) is refused before a byte of it is read, written or
// deleted, however the folders change meanwhile.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace savefolder {

// A file's identity on disk: the same file under two names is one.
using Identity = std::pair<dev_t, ino_t>;

// The elements of a path inside a torrent; false when one of them could
// leave the folder ("", ".", ".." or an absolute path).
bool Split(const std::string& relative, std::vector<std::string>& parts);

// Opens the save folder, following a link as the user may have set one,
// making it (and its parents) when `make`. A descriptor, else -1 with errno.
int OpenFolder(const std::string& path, bool make);

// Opens the folder that holds the last of `parts` below `folder`, following
// no link; missing folders are made when `make`. A descriptor (owned by the
// caller, even when it is `folder`'s duplicate), else -1 with errno.
int OpenParent(int folder, const std::vector<std::string>& parts, size_t count, bool make);

// Opens the regular file at `relative` below `folder` for reading, or for
// reading and writing (made when missing). Anything but a regular file is
// refused: ELOOP for a link, ENXIO for a FIFO, device or socket.
int OpenFile(int folder, const std::string& relative, bool write);

// Whether what lies at `relative` is either absent or a regular file reached
// through folders alone (0), else the errno that tells why not. For the
// library's own back-end, which opens files by their paths.
int Check(int folder, const std::string& relative);

// The identity of the regular file at `relative`, reached as above.
bool IdentityOf(int folder, const std::string& relative, Identity& identity);

// Deletes what is at `relative` below `folder` when it is a regular file not
// in `keep` (or, with `linkOnly`, only when it is a link), reaching it
// through folders alone.
void DeleteFile(int folder, const std::string& relative, const std::vector<Identity>& keep, bool linkOnly);

// Removes the folders of `relative` paths that are empty, deepest first,
// reached through folders alone.
void DeleteEmptyFolders(int folder, const std::vector<std::string>& relatives);

}  // namespace savefolder
