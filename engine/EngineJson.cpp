#include "engine/EngineJson.h"

#include <exception>
#include <memory>
#include <sstream>

namespace {
// Deeper nesting than any engine file has is refused rather than recursed into.
constexpr int kMaxNesting = 100;
}  // namespace

bool ParseEngineJson(const std::string& utf8, Json::Value& root)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    builder["strictRoot"] = false;
    builder["stackLimit"] = kMaxNesting;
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

std::string WriteEngineJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    std::ostringstream out;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(value, &out);
    out << '\n';
    return out.str();
}

bool IsJsonInteger(const Json::Value& value)
{
    // Literals with a fraction or an exponent parse as reals; true and false as booleans.
    if (value.type() != Json::intValue && value.type() != Json::uintValue) return false;
    return value.isInt();
}
