/*
 * Maps a request path below the program's own path to a GResource path under a prefix, and chooses
 * a content type by extension. MapResourcePath splits the rest at slashes, rejects unsafe
 * segments, adds the default type to a lone name and lowercases each segment.
 */
#include "host/ResourceScheme.h"

#include <glib.h>

#include <utility>
#include <vector>

namespace {

std::string Lower(const std::string& text)
{
    // g_ascii_strdown folds ASCII letters only and returns a new buffer that must be freed with
    // g_free.
    gchar* lower = g_ascii_strdown(text.c_str(), static_cast<gssize>(text.size()));
    std::string result(lower);
    g_free(lower);
    return result;
}

}  // namespace

std::string MapResourcePath(const std::string& requestPath, const std::string& programPath,
                            const std::string& prefix)
{
    const std::string head = programPath + "/";
    // The path must run on past programPath plus a slash, so the rest is never empty; an empty
    // programPath maps nothing.
    if (programPath.empty() || requestPath.size() <= head.size() || requestPath.compare(0, head.size(), head) != 0)
        return std::string();
    std::string rest = requestPath.substr(head.size());

    std::vector<std::string> segments;
    size_t start = 0;
    for (;;) {
        size_t slash = rest.find('/', start);
        std::string segment = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // No empty, "." or ".." segments: a request stays inside the prefix.
        if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string::npos)
            return std::string();
        segments.push_back(std::move(segment));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // One segment is a bare name: "<programPath>/Page.HTML" becomes prefix + "/" + the default
    // type + "/page.html"; longer paths keep their first segment as the type.
    if (segments.size() == 1) segments.insert(segments.begin(), kDefaultResourceType);

    std::string path = prefix;
    for (const std::string& segment : segments) path += "/" + Lower(segment);
    return path;
}

std::string ResourceContentType(const std::string& resourcePath)
{
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"ico", "image/x-icon"},
    };
    size_t slash = resourcePath.rfind('/');
    size_t dot = resourcePath.rfind('.');
    // Only a dot after the last slash starts an extension, so "a.b/c" has none and gets
    // application/octet-stream, while "X.PNG" matches "png".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string extension = Lower(resourcePath.substr(dot + 1));
        for (const auto& [name, type] : kTypes)
            if (extension == name) return type;
    }
    return "application/octet-stream";
}
