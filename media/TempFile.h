// A uniquely named, initially empty file in the temporary folder, removed
// when the object goes away, whatever happened in between.
#pragma once

#include <string>

class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Creates the file; false when the folder is unusable.
    bool Create();
    // Removes the file now (also done by the destructor).
    void Remove();
    bool Exists() const { return !path.empty(); }
    const std::wstring& Path() const { return path; }
    std::string NativePath() const;

private:
    std::wstring path;
};
