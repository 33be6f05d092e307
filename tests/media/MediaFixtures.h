// Fixtures shared by the media tests: a private temporary folder (set as
// TMPDIR so the library's own temporary files land there too), small files,
// images written with gdk-pixbuf and media made with the ffmpeg command.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::string& Path() const { return path; }
    std::string File(const std::string& name) const { return path + "/" + name; }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> List() const;

private:
    std::string path;
    std::string oldTmpdir;
    bool hadTmpdir = false;
};

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);
// A PNG of the given size, written with gdk-pixbuf.
void WritePngImage(const std::string& path, int width, int height);
std::vector<unsigned char> PngBytes(int width, int height);
// The same picture in another format gdk-pixbuf writes ("jpeg", "bmp").
std::vector<unsigned char> ImageBytes(int width, int height, const char* type);
// Runs the ffmpeg command with `arguments`; true when it succeeded.
bool RunFfmpeg(const std::string& arguments);

// Parses a play item and checks it is one compact JSON line.
Json::Value ParseItem(const std::wstring& item);
// The object's keys in the order the text holds them; `compact` false when
// a blank or line break stands outside a string (the final line feed aside).
std::vector<std::string> KeysInTextOrder(const std::wstring& item, bool& compact);
// Decodes a "data:image/png;base64," URL and reads the PNG's size.
bool DecodePngDataUrl(const std::string& url, int& width, int& height);
