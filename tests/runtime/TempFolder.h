// A fresh folder under the temporary folder, removed with its content.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Each instance makes its own folder through mkdtemp; the destructor removes it and its content,
// with errors swallowed through the error_code.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvo-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // An empty name gives the folder itself; otherwise the named entry inside it, which need not
    // exist.
    std::wstring wide(const std::string& name = "") const
    {
        return (name.empty() ? path_ : path_ / name).wstring();
    }

private:
    std::filesystem::path path_;
};
