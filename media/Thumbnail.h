// Thumbnails: a PNG, JPEG, GIF or BMP picture fitted into 130 by 130 pixels
// and encoded as PNG, and the data URL the page shows it through. Pictures
// come from downloaded files and are untrusted: their kind and size are read
// from their first bytes and checked before anything is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kThumbnailSide = 130;

// Fits width x height into 130 x 130 keeping the aspect ratio, truncating:
// the longer side becomes 130 (the width when both are equal). Smaller
// images are scaled up. A side may come out 0 for extreme shapes.
void FitThumbnailSize(uint32_t width, uint32_t height, uint32_t& fittedWidth, uint32_t& fittedHeight);

// Pictures with more pixels than this are not decoded.
constexpr uint64_t kMaxPicturePixels = 4096 * 4096;
// Picture files larger than this are not read.
constexpr uint64_t kMaxPictureFileSize = 64 << 20;

// The gdk-pixbuf loader name ("png", "jpeg", "gif" or "bmp") of the picture
// in `bytes` by its magic, with the size its header declares; null for any
// other kind, a header that does not say its size, a side of 0 or more than
// kMaxPicturePixels pixels.
const char* CheckPicture(const unsigned char* bytes, size_t size, uint32_t& width, uint32_t& height);

// Loads the image at `path` and encodes it, fitted, as PNG into `png`.
// Only pictures that CheckPicture accepts are decoded.
// `width` and `height` receive the fitted size as soon as the image loaded
// with a non-zero size, even when a later step fails; `png` stays empty on
// any failure. The caller sets width and height to 0 and png empty before.
void MakePngThumbnail(const std::wstring& path, uint32_t& width, uint32_t& height, std::vector<unsigned char>& png);

// "data:image/png;base64," and the standard Base64 of `png` in one unbroken
// run; empty when `png` is empty.
std::string MakePngDataUrl(const std::vector<unsigned char>& png);
