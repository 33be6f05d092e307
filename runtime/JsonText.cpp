#include "runtime/JsonText.h"

#include <exception>
#include <memory>
#include <sstream>
#include <utility>

size_t CountJsonValuesUpTo(const std::string& utf8, size_t limit)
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
        } else if (c == '/' && i + 1 < size && utf8[i + 1] == '/') {
            while (i < size && utf8[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < size && utf8[i + 1] == '*') {
            const size_t end = utf8.find("*/", i + 2);
            i = end == std::string::npos ? size : end + 1;
        } else if (c == ',' || c == ':' || c == '[' || c == '{') {
            ++count;
        }
    }
    return count;
}

bool ParseJsonText(const std::string& utf8, Json::Value& root, int maxNesting, size_t maxValues)
{
    if (maxValues > 0 && CountJsonValuesUpTo(utf8, maxValues) > maxValues) return false;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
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
