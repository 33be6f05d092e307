// The argument checks every page method of the main window makes: a bad
// argument makes the method do nothing at all, silently.
#pragma once

#include "engine/EngineJson.h"
#include "host/ScriptValues.h"
#include "runtime/Text.h"

#include <json/json.h>

#include <string>

// Exactly one argument, a string that is not empty.
inline bool OneText(const ScriptArguments& arguments, std::wstring& text)
{
    if (arguments.Count() != 1 || !arguments.IsString(0)) return false;
    text = arguments.String(0);
    return !text.empty();
}

// One text that parses (comments allowed) to a JSON object.
inline bool OneJsonObject(const ScriptArguments& arguments, Json::Value& root)
{
    std::wstring text;
    if (!OneText(arguments, text)) return false;
    Json::Value parsed;
    if (!ParseEngineJson(StringToUtf8(text), parsed) || !parsed.isObject()) return false;
    root.swap(parsed);
    return true;
}

inline void SetString(ScriptResult* result, const std::wstring& text)
{
    if (result) result->SetString(text);
}

inline void SetBool(ScriptResult* result, bool value)
{
    if (result) result->SetBool(value);
}
