// Whole-file reading and writing, folders and file facts. Failures are
// reported only by the result; nothing here throws or logs.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

// Encodings of WriteTextFile.
enum TextEncoding : int32_t {
    TextEncodingAnsi = 1,   // the locale's bytes, no mark
    TextEncodingUtf8 = 2,   // EF BB BF, then UTF-8
    TextEncodingUtf16 = 3,  // UTF-16LE code units, no mark
};

// Result codes of the text and folder functions.
enum FileResult : int32_t {
    FileOk = 0,
    FileEmptyPath = 1,
    FileCannotOpen = 2,
    FileFirstReadFailed = 3,
    FileLaterReadFailed = 4,
    FileBadEncoding = 5,
    FileCannotCreateFolder = 7,
    FileCannotCreate = 9,
    FileWriteFailed = 10,
};

// Largest file LoadFile reads.
constexpr uint64_t kMaxLoadFileSize = 8000000;

int32_t ReadTextFile(const std::wstring& path, std::wstring& text);
// When an atomic write makes its file durable.
enum class WriteSync {
    Durable,   // the file and the folder entry are synced before the call returns
    Deferred,  // not synced: the caller syncs a whole batch (SyncBatch)
};
// Replaces the file atomically (temporary file, fsync, rename); deferred, the
// syncs are left to the caller.
int32_t WriteTextFile(const std::wstring& path, const std::wstring& text, int32_t encoding,
                      WriteSync sync = WriteSync::Durable);

// Writes all bytes to `fd`, resuming after short writes and signals; false
// on the first failed write.
bool WriteAll(int fd, const char* data, size_t size);

// Opens a file to read only when it is a regular file: a FIFO, a device or a
// folder is refused without blocking and without being opened (EINVAL, or
// EISDIR for a folder). The descriptor, or -1 with `error` set.
int OpenRegularFile(const std::string& nativePath, std::error_code& error);

// 0 whole file read; -1 cannot open, not a regular file or size unknown
// (error set); -2 larger
// than `maxBytes`, nothing read; -3 short read (error set when a read failed).
int32_t LoadFile(const std::string& utf8Path, std::vector<char>& data, std::error_code& error,
                 uint64_t maxBytes = kMaxLoadFileSize);
// 0 when every byte reached the file, else -1. The file is replaced
// atomically, so a crash leaves either the old or the new file whole.
int32_t SaveFile(const std::wstring& path, const std::vector<char>& data);

// Writes bytes to a temporary file beside path and renames it over path. A
// symbolic link at path is written through to the file it names; the file
// keeps the mode it had (a new one gets 0666 less the umask). On failure
// errno says why.
bool AtomicWriteFile(const std::string& nativePath, const char* data, size_t size,
                     WriteSync sync = WriteSync::Durable);
// Deletes the temporary files that AtomicWriteFile left in `folder` when the
// process was killed mid-write (its own temporary names only). Returns how
// many were deleted.
int RemoveAtomicWriteLeftovers(const std::string& nativeFolder);
// Whether a file can be made in `folder` now (a read-only mount cannot); on
// false, errno says why. The probe, named as AtomicWriteFile's temporary
// files are, is gone again when this returns.
bool CanCreateFilesIn(const std::string& nativeFolder);
// The name AtomicWriteFile gives its temporary files, whatever the target's
// name: short enough for any folder's name limit.
bool IsAtomicWriteTemporaryName(const std::string& name);

int32_t CreateDirectoryPath(const std::wstring& path);
bool RemoveFile(const std::wstring& path);
// The low 32 bits of the size; 0 when the file cannot be read.
uint32_t QueryFileSize(const std::wstring& path);

struct FileInformation {
    int64_t creationTime = 0;  // seconds since 1970: birth time, else change time
    int64_t lastWriteTime = 0;
    uint64_t size = 0;
    bool isDirectory = false;
    bool isRegular = false;  // not a folder, pipe, device or socket
};
bool QueryFileInformation(const std::wstring& path, FileInformation& info);

// Path text <-> the file system's bytes.
std::string ToNativePath(const std::wstring& path);
std::wstring FromNativePath(const std::string& path);
