// JSON text as the program reads and writes it, in one place.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

// Comments allowed, any value as the root, nesting bounded so untrusted text
// cannot exhaust the stack; false (root untouched) on any error. With
// `maxValues` above 0 (text from the network), a text holding more values
// (member names counted) is refused before anything is built: each costs the
// reader tens of bytes however few the text spends on it. Such text may hold
// no comment, so that the count and the reader never read it apart.
bool ParseJsonText(const std::string& utf8, Json::Value& root, int maxNesting = 256, size_t maxValues = 0);
// An upper bound of the values (member names counted) the text holds, found
// without reading it as JSON; counting stops past `limit`.
size_t CountJsonValuesUpTo(const std::string& utf8, size_t limit);
// Compact: no blanks, members in ascending byte order of their keys, text as
// UTF-8 rather than \u escapes, then one line feed.
std::string WriteCompactJson(const Json::Value& value);
