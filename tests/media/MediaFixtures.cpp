/*
 * Gives the media tests a private scratch folder, file and image writers, an ffmpeg runner and
 * checks for JSON play items and PNG data URLs. ScratchFolder makes a unique folder with mkdtemp
 * and, while it lives, points TMPDIR at a tmp subfolder of it; its destructor restores or unsets
 * TMPDIR and deletes the folder. Images are a gradient drawn by PatternImage and saved by
 * gdk-pixbuf, to a file or to memory.
 */
#include "MediaFixtures.h"

#include "runtime/Text.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>

ScratchFolder::ScratchFolder()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable,
    // NUL-terminated buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvo-media-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path = name.data();
    // The earlier TMPDIR, or its absence, is kept so the destructor can put back exactly that
    // state.
    const char* old = std::getenv("TMPDIR");
    hadTmpdir = old != nullptr;
    if (old) oldTmpdir = old;
    ::setenv("TMPDIR", (path + "/tmp").c_str(), 1);
    std::filesystem::create_directory(path + "/tmp");
}

ScratchFolder::~ScratchFolder()
{
    if (hadTmpdir) ::setenv("TMPDIR", oldTmpdir.c_str(), 1);
    else ::unsetenv("TMPDIR");
    // The error_code form keeps remove_all from throwing out of a destructor.
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

std::vector<std::string> ScratchFolder::List() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no set order, so the names are sorted for stable comparisons.
    std::sort(names.begin(), names.end());
    return names;
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    // trunc drops any earlier content; a failed open or write throws.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

static GdkPixbuf* PatternImage(int width, int height)
{
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    // Rows may be padded past width × 3 bytes, so each pixel is addressed through the rowstride.
    const int stride = gdk_pixbuf_get_rowstride(image);
    guchar* pixels = gdk_pixbuf_get_pixels(image);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            guchar* p = pixels + y * stride + x * 3;
            // Red rises with x and green with y, from 0 to below 255: x = 2 of width 4 gives 127;
            // blue stays 90.
            p[0] = static_cast<guchar>(x * 255 / width);
            p[1] = static_cast<guchar>(y * 255 / height);
            p[2] = 90;
        }
    }
    return image;
}

void WritePngImage(const std::string& path, int width, int height)
{
    GdkPixbuf* image = PatternImage(width, height);
    const gboolean saved = gdk_pixbuf_save(image, path.c_str(), "png", nullptr, nullptr);
    // The pixbuf is released before a failed save throws.
    g_object_unref(image);
    if (!saved) throw std::runtime_error("cannot save " + path);
}

std::vector<unsigned char> PngBytes(int width, int height)
{
    return ImageBytes(width, height, "png");
}

std::vector<unsigned char> ImageBytes(int width, int height, const char* type)
{
    GdkPixbuf* image = PatternImage(width, height);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(image, &buffer, &size, type, nullptr, nullptr);
    // The bytes are copied out so the gdk-pixbuf buffer can be freed with g_free.
    std::vector<unsigned char> bytes(reinterpret_cast<unsigned char*>(buffer), reinterpret_cast<unsigned char*>(buffer) + size);
    g_free(buffer);
    g_object_unref(image);
    return bytes;
}

bool RunFfmpeg(const std::string& arguments)
{
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
    // -y overwrites outputs and -nostdin keeps ffmpeg off the terminal's input; only exit status 0
    // counts as success.
    return std::system(command.c_str()) == 0;
}

Json::Value ParseItem(const std::wstring& item)
{
    const std::string text = StringToUtf8(item);
    EXPECT_FALSE(text.empty());
    // A play item must be one line: its only line feed is its last character.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
    EXPECT_TRUE(root.isObject());
    return root;
}

std::vector<std::string> KeysInTextOrder(const std::wstring& item, bool& compact)
{
    // A small scanner of our own, so the order is read from the text itself
    // and not from a parser that sorts. Play items hold only strings and
    // numbers, so depth never passes 1.
    const std::string text = StringToUtf8(item);
    std::vector<std::string> keys;
    compact = true;
    bool expectKey = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside a string a backslash skips to the next character, which is kept without the
        // backslash, so \" does not end the string.
        if (c == '"') {
            std::string value;
            size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                if (text[j] == '\\') ++j;
                if (j < text.size()) value.push_back(text[j]);
            }
            // A string counts as a key only right after { or ,; the colon leaves expectKey false,
            // so string values are skipped.
            if (expectKey) keys.push_back(value);
            expectKey = false;
            i = j;
        } else if (c == '{' || c == ',') {
            expectKey = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && i + 1 != text.size())) {
            compact = false;
        }
    }
    return keys;
}

bool DecodePngDataUrl(const std::string& url, int& width, int& height)
{
    const std::string prefix = "data:image/png;base64,";
    // Comparing only the first prefix.size() characters rejects any other kind of data URL.
    if (url.compare(0, prefix.size(), prefix) != 0) return false;
    gsize size = 0;
    guchar* bytes = g_base64_decode(url.c_str() + prefix.size(), &size);
    if (!bytes) return false;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // The loader has to be closed before its pixbuf is complete; each step is skipped once one
    // fails.
    bool ok = loader && gdk_pixbuf_loader_write(loader, bytes, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
        // The pixbuf belongs to the loader, so only the loader is unreferenced.
        GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
        ok = image != nullptr;
        if (ok) {
            width = gdk_pixbuf_get_width(image);
            height = gdk_pixbuf_get_height(image);
        }
    }
    // The loader and the decoded bytes are both freed on every path past the decode.
    if (loader) g_object_unref(loader);
    g_free(bytes);
    return ok;
}
