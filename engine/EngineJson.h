// JSON as the engine reads and writes it.
#pragma once

#include <json/json.h>

#include <string>

// Comments allowed, any value as the root; false on a parse error.
bool ParseEngineJson(const std::string& utf8, Json::Value& root);
// Compact: no blanks, members in ascending byte order of their keys, then a line feed.
std::string WriteEngineJson(const Json::Value& value);
// A JSON number without fraction or exponent that fits a signed 32-bit integer.
bool IsJsonInteger(const Json::Value& value);
