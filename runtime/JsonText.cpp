#include "runtime/JsonText.h"

#include <exception>
#include <memory>
#include <sstream>
#include <utility>

bool ParseJsonText(const std::string& utf8, Json::Value& root, int maxNesting)
{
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
