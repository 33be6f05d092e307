/*
 * Checks that the page's files are compiled into GIO resources and can be found by path after
 * OrvoPageResourcesRegister. Lookup copies a resource's bytes into a string, and the tests check
 * the expected paths, the image folder's size and the main page's start and references.
 */
#include "page/PageResources.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string Lookup(const char *path)
{
    // Returns null for an unknown path. The error argument is null, so a missing resource simply
    // becomes an empty string.
    GBytes *bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) {
        return {};
    }
    gsize size = 0;
    const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    // The text is copied first, because the data pointer is only valid while the GBytes reference
    // is held.
    g_bytes_unref(bytes);
    return text;
}

TEST(PageResources, EveryFileUnderItsLowerCaseTypeAndName)
{
    OrvoPageResourcesRegister();
    // Registering twice must not fail or duplicate anything. The lookups below still succeed.
    OrvoPageResourcesRegister();  // a second call changes nothing
    const char *paths[] = {
        "/orvo/page/js/main.js", "/orvo/page/js/download.js", "/orvo/page/js/find.js",
        "/orvo/page/js/play.js", "/orvo/page/js/settings.js", "/orvo/page/js/jquery_min.js",
        "/orvo/page/js/json3.min.js", "/orvo/page/js/websearch.js", "/orvo/page/html/websearch.html",
        "/orvo/page/css/main.css", "/orvo/page/css/orvo.css",
        "/orvo/page/img/orvo-telm-sprite.png", "/orvo/page/img/orvo-bg.jpg", "/orvo/page/img/file-types.png",
        "/orvo/page/img/no-thumb-audio.png", "/orvo/page/img/no-thumb-video.png", "/orvo/page/img/play-icon.png",
        "/orvo/page/img/play-icon.gif", "/orvo/page/img/pause-icon.gif", "/orvo/page/img/open-icon.gif",
        "/orvo/page/img/delete-icon.gif", "/orvo/page/img/top-arrow.png", "/orvo/page/img/input-loader.gif",
        "/orvo/page/img/update-loader.gif",
    };
    for (const char *path : paths) {
        EXPECT_FALSE(Lookup(path).empty()) << path;
    }
    char **images = g_resources_enumerate_children("/orvo/page/img/", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(images, nullptr);
    // The count covers the whole image folder, including entries not looked up by name above.
    EXPECT_EQ(g_strv_length(images), 17u);
    g_strfreev(images);
}

TEST(PageResources, PageIsTypeTwentyThreeWithByteOrderMark)
{
    OrvoPageResourcesRegister();
    const std::string page = Lookup("/orvo/page/23/main.html");
    ASSERT_GT(page.size(), 3u);
    // The page must start with the UTF-8 byte order mark EF BB BF.
    EXPECT_EQ(page.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(page.find("<title>Orvo Telm</title>"), std::string::npos);
    // Scripts are referenced by relative path, so they resolve against the page's own resource
    // folder.
    EXPECT_NE(page.find("src=\"js/jquery_min.js\""), std::string::npos);
    EXPECT_NE(Lookup("/orvo/page/js/jquery_min.js").find("jQuery v1.11.0"), std::string::npos);
    EXPECT_NE(Lookup("/orvo/page/js/json3.min.js").find("JSON v3.2.5"), std::string::npos);
}

}  // namespace
