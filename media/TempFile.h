// An initially empty file with no name in any folder: it lives in memory
// and is gone when the object goes away or the process ends, however it
// ends (a kill at a limit included), so nothing is ever left behind.
#pragma once

#include <cstddef>
#include <string>

class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates the file; false when the system would not.
    bool Create();
    // Appends `size` bytes; false unless every byte was written.
    bool Write(const void* data, size_t size);
    // Closes the file, which frees it (also done by the destructor).
    void Remove();
    bool Exists() const { return fd >= 0; }
    // A path that opens the file for reading while it exists.
    const std::wstring& Path() const { return path; }
    std::string NativePath() const;

private:
    int fd = -1;
    std::wstring path;
};
