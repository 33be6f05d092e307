#include "engine/EngineJson.h"

#include "runtime/JsonText.h"

// Deeper nesting than any engine file has is refused rather than recursed into.
bool ParseEngineJson(const std::string& utf8, Json::Value& root)
{
    return ParseJsonText(utf8, root, 100);
}

std::string WriteEngineJson(const Json::Value& value)
{
    return WriteCompactJson(value);
}

bool IsJsonInteger(const Json::Value& value)
{
    // Literals with a fraction or an exponent parse as reals; true and false as booleans.
    if (value.type() != Json::intValue && value.type() != Json::uintValue) return false;
    return value.isInt();
}
