/*
 * Reads a picture's kind and declared size from its first bytes, refuses anything too large, then
 * decodes it with gdk-pixbuf, scales it to fit 130 by 130 and re-encodes it as PNG.
 * MakePngThumbnail drives the whole path: it reads the file's bytes, runs CheckPicture, feeds a
 * loader of the kind found, calls FitThumbnailSize, then scales and saves. MakePngDataUrl turns
 * that PNG into page text. No state is kept between calls.
 */
#include "media/Thumbnail.h"

#include "runtime/Files.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <fstream>

void FitThumbnailSize(uint32_t width, uint32_t height, uint32_t& fittedWidth, uint32_t& fittedHeight)
{
    // 64-bit products: the truncating quotients are those of 32-bit
    // arithmetic, without its overflow for sides past 33 million pixels.
    if (width >= height) {
        fittedWidth = kThumbnailSide;
        // For example, 400 x 300 gives 130 x 97, since 39000 / 400 is 97.5 truncated. 0 x 0 gives
        // 130 x 0, and 1000 x 1 gives 130 x 0.
        fittedHeight = width == 0 ? 0 : static_cast<uint32_t>(uint64_t{height} * kThumbnailSide / width);
    } else {
        fittedHeight = kThumbnailSide;
        // Here height is greater than width, so it is at least 1 and the division is defined.
        fittedWidth = static_cast<uint32_t>(uint64_t{width} * kThumbnailSide / height);
    }
}

namespace {

// Each reader takes an unsigned field at p; every caller has already checked that the 2 or 4 bytes
// lie inside the buffer.
uint32_t BigEndian16(const unsigned char* p)
{
    return uint32_t{p[0]} << 8 | p[1];
}

uint32_t BigEndian32(const unsigned char* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t LittleEndian16(const unsigned char* p)
{
    return uint32_t{p[1]} << 8 | p[0];
}

uint32_t LittleEndian32(const unsigned char* p)
{
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// The size in a JPEG's first frame header (SOF0 to SOF15), found by walking
// the segments in front of it; false when the scan data or the end of the
// bytes comes first.
bool JpegSize(const unsigned char* bytes, size_t size, uint32_t& width, uint32_t& height)
{
    // Starts past the two-byte start marker that CheckPicture has already matched.
    size_t at = 2;
    // Each segment needs its two marker bytes and a two-byte length in reach.
    while (at + 4 <= size) {
        if (bytes[at] != 0xFF) return false;
        const unsigned char marker = bytes[at + 1];
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return false;  // end, or scan data before any frame header
        // The length counts its own two bytes but not the marker's, hence the minimum of 2 and the
        // step of 2 + length below.
        const size_t length = BigEndian16(bytes + at + 2);
        if (length < 2) return false;
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            // Height sits at at + 5 and width at at + 7, so at + 9 bounds the width's last byte.
            if (at + 9 > size || length < 7) return false;
            height = BigEndian16(bytes + at + 5);
            width = BigEndian16(bytes + at + 7);
            return true;
        }
        // For example, a segment at 2 with length 16 moves the walk to 20.
        at += 2 + length;
    }
    return false;
}

}  // namespace

const char* CheckPicture(const unsigned char* bytes, size_t size, uint32_t& width, uint32_t& height)
{
    width = 0;
    height = 0;
    // Null bytes give null with both sides left at 0.
    if (!bytes) return nullptr;
    const char* kind = nullptr;
    static const unsigned char kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The IHDR chunk must directly follow the 8-byte signature and its 4-byte length, which puts
    // width and height at 16 and 20.
    if (size >= 24 && std::memcmp(bytes, kPngMagic, 8) == 0 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
        kind = "png";
        width = BigEndian32(bytes + 16);
        height = BigEndian32(bytes + 20);
    } else if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
        // A JPEG counts only when its segments lead to a frame header.
        if (JpegSize(bytes, size, width, height)) kind = "jpeg";
    } else if (size >= 10 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)) {
        kind = "gif";
        width = LittleEndian16(bytes + 6);
        height = LittleEndian16(bytes + 8);
    } else if (size >= 26 && bytes[0] == 'B' && bytes[1] == 'M') {
        // A header size of 12 gives 16-bit sides at 18 and 20. A size of 40 or more gives signed
        // 32-bit sides at 18 and 22. Any other size leaves kind null.
        const uint32_t headerSize = LittleEndian32(bytes + 14);
        if (headerSize == 12) {
            kind = "bmp";
            width = LittleEndian16(bytes + 18);
            height = LittleEndian16(bytes + 20);
        } else if (headerSize >= 40) {
            // Signed; a negative height is a picture stored top row first.
            const int64_t w = static_cast<int32_t>(LittleEndian32(bytes + 18));
            const int64_t h = static_cast<int32_t>(LittleEndian32(bytes + 22));
            kind = "bmp";
            // Widening to 64 bits first lets the magnitude of INT32_MIN, 2147483648, still fit
            // before the cast.
            width = static_cast<uint32_t>(w < 0 ? -w : w);
            height = static_cast<uint32_t>(h < 0 ? -h : h);
        }
    }
    // The product is taken in 64 bits, so 65535 x 65535 cannot wrap. For example, 5000 x 4000 is
    // 20,000,000, which is over 16,777,216 and is refused.
    if (!kind || width == 0 || height == 0 || uint64_t{width} * height > kMaxPicturePixels) {
        width = 0;
        height = 0;
        return nullptr;
    }
    return kind;
}

void MakePngThumbnail(const std::wstring& path, uint32_t& width, uint32_t& height, std::vector<unsigned char>& png)
{
    // Emptied first, so every early return leaves png empty.
    png.clear();
    std::vector<unsigned char> bytes;
    {
        // Opening at the end lets tellg give the file size directly.
        std::ifstream in(ToNativePath(path), std::ios::binary | std::ios::ate);
        if (!in) return;
        const std::streamoff size = in.tellg();
        if (size <= 0 || static_cast<uint64_t>(size) > kMaxPictureFileSize) return;
        bytes.resize(static_cast<size_t>(size));
        in.seekg(0);
        if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return;
    }
    uint32_t declaredWidth = 0;
    uint32_t declaredHeight = 0;
    // The declared size only decides whether to decode; the thumbnail's size comes from the
    // decoded image.
    const char* kind = CheckPicture(bytes.data(), bytes.size(), declaredWidth, declaredHeight);
    if (!kind) return;

    // The loader of that kind only: the bytes are not sniffed again.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(kind, nullptr);
    if (!loader) return;
    const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr);
    // Close runs even after a failed write, so the loader is always finished before it is
    // released.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    std::vector<unsigned char>().swap(bytes);
    GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The pixbuf belongs to the loader, so it takes its own reference before the loader goes.
    if (image) g_object_ref(image);
    g_object_unref(loader);
    if (!image) return;
    const int imageWidth = gdk_pixbuf_get_width(image);
    const int imageHeight = gdk_pixbuf_get_height(image);
    if (imageWidth <= 0 || imageHeight <= 0) {
        g_object_unref(image);
        return;
    }
    // The sizes are set here, before scaling or saving can still fail.
    FitThumbnailSize(static_cast<uint32_t>(imageWidth), static_cast<uint32_t>(imageHeight), width, height);
    GdkPixbuf* scaled = nullptr;
    if (width > 0 && height > 0) {
        scaled = gdk_pixbuf_scale_simple(image, static_cast<int>(width), static_cast<int>(height), GDK_INTERP_BILINEAR);
    }
    g_object_unref(image);
    if (!scaled) return;

    gchar* buffer = nullptr;
    gsize size = 0;
    // A success with no bytes is treated as a failure.
    if (gdk_pixbuf_save_to_buffer(scaled, &buffer, &size, "png", nullptr, nullptr) && buffer && size > 0) {
        png.assign(reinterpret_cast<unsigned char*>(buffer), reinterpret_cast<unsigned char*>(buffer) + size);
    }
    // g_free accepts null, so the buffer is released on every path.
    g_free(buffer);
    g_object_unref(scaled);
}

std::string MakePngDataUrl(const std::vector<unsigned char>& png)
{
    if (png.empty()) return {};
    gchar* encoded = g_base64_encode(png.data(), png.size());
    if (!encoded) return {};
    // The prefix is 22 characters. For example, 3 PNG bytes add 4 Base64 characters, for 26 in
    // all.
    std::string url = "data:image/png;base64,";
    url += encoded;
    g_free(encoded);
    return url;
}
