#include "runtime/JsonText.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <utility>

namespace {

constexpr size_t kHasComment = SIZE_MAX;

// The count of CountJsonValuesUpTo; with `refuseComments`, kHasComment as
// soon as a comment starts outside a string.
size_t CountValues(const std::string& utf8, size_t limit, bool refuseComments)
{
    // Every value but a container's first follows a ',' or a ':', and a
    // container's first follows its '[' or '{'; strings and comments are
    // passed over as the reader passes over them.
    size_t count = 1;
    const size_t size = utf8.size();
    for (size_t i = 0; i < size && count <= limit; ++i) {
        const char c = utf8[i];
        if (c == '"') {
            for (++i; i < size && utf8[i] != '"'; ++i) {
                if (utf8[i] == '\\') ++i;
            }
        } else if (c == '/' && refuseComments) {
            return kHasComment;
        } else if (c == '/' && i + 1 < size && utf8[i + 1] == '/') {
            // The reader ends a line comment at either line break.
            while (i < size && utf8[i] != '\n' && utf8[i] != '\r') ++i;
        } else if (c == '/' && i + 1 < size && utf8[i + 1] == '*') {
            const size_t end = utf8.find("*/", i + 2);
            i = end == std::string::npos ? size : end + 1;
        } else if (c == ',' || c == ':' || c == '[' || c == '{') {
            ++count;
        }
    }
    return count;
}

}  // namespace

size_t CountJsonValuesUpTo(const std::string& utf8, size_t limit)
{
    return CountValues(utf8, limit, false);
}

bool ParseJsonText(const std::string& utf8, Json::Value& root, int maxNesting, size_t maxValues)
{
    // The reader passes over a comment behind an array's or object's value
    // even with comments refused, so counted text with one is refused here.
    if (maxValues > 0 && CountValues(utf8, maxValues, true) > maxValues) return false;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = maxValues == 0;
    builder["strictRoot"] = false;
    builder["stackLimit"] = maxNesting;
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string errors;
        if (!reader->parse(utf8.data(), utf8.data() + utf8.size(), &value, &errors)) return false;
        root.swap(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string WriteCompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    std::ostringstream out;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(value, &out);
    out << '\n';
    return std::move(out).str();
}
