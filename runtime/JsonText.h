// JSON text as the program reads and writes it, in one place.
#pragma once

#include <json/json.h>

#include <string>

// Comments allowed, any value as the root, nesting bounded so untrusted text
// cannot exhaust the stack; false (root untouched) on any error.
bool ParseJsonText(const std::string& utf8, Json::Value& root, int maxNesting = 256);
// Compact: no blanks, members in ascending byte order of their keys, text as
// UTF-8 rather than \u escapes, then one line feed.
std::string WriteCompactJson(const Json::Value& value);
