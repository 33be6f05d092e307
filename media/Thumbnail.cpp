#include "media/Thumbnail.h"

#include "runtime/Files.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

void FitThumbnailSize(uint32_t width, uint32_t height, uint32_t& fittedWidth, uint32_t& fittedHeight)
{
    // 64-bit products: the truncating quotients are those of 32-bit
    // arithmetic, without its overflow for sides past 33 million pixels.
    if (width >= height) {
        fittedWidth = kThumbnailSide;
        fittedHeight = width == 0 ? 0 : static_cast<uint32_t>(uint64_t{height} * kThumbnailSide / width);
    } else {
        fittedHeight = kThumbnailSide;
        fittedWidth = static_cast<uint32_t>(uint64_t{width} * kThumbnailSide / height);
    }
}

void MakePngThumbnail(const std::wstring& path, uint32_t& width, uint32_t& height, std::vector<unsigned char>& png)
{
    png.clear();
    GdkPixbuf* image = gdk_pixbuf_new_from_file(ToNativePath(path).c_str(), nullptr);
    if (!image) return;
    const int imageWidth = gdk_pixbuf_get_width(image);
    const int imageHeight = gdk_pixbuf_get_height(image);
    if (imageWidth <= 0 || imageHeight <= 0) {
        g_object_unref(image);
        return;
    }
    FitThumbnailSize(static_cast<uint32_t>(imageWidth), static_cast<uint32_t>(imageHeight), width, height);
    GdkPixbuf* scaled = nullptr;
    if (width > 0 && height > 0) {
        scaled = gdk_pixbuf_scale_simple(image, static_cast<int>(width), static_cast<int>(height), GDK_INTERP_BILINEAR);
    }
    g_object_unref(image);
    if (!scaled) return;

    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(scaled, &buffer, &size, "png", nullptr, nullptr) && buffer && size > 0) {
        png.assign(reinterpret_cast<unsigned char*>(buffer), reinterpret_cast<unsigned char*>(buffer) + size);
    }
    g_free(buffer);
    g_object_unref(scaled);
}

std::string MakePngDataUrl(const std::vector<unsigned char>& png)
{
    if (png.empty()) return {};
    gchar* encoded = g_base64_encode(png.data(), png.size());
    if (!encoded) return {};
    std::string url = "data:image/png;base64,";
    url += encoded;
    g_free(encoded);
    return url;
}
