// The page's window.external: a script injected before the page's own turns
// every property of window.external into a synchronous call to the UI thread.
// The call travels as a prompt() whose message starts with a token known only
// to the injected script; the answer is the prompt's text.
#pragma once

#include "host/ScriptValues.h"

#include <cstdint>
#include <string>

struct BridgeRequest {
    enum class Kind { Invalid, Lookup, Call };
    Kind kind = Kind::Invalid;
    // Lookup: the property name the page asked for.
    std::wstring name;
    // Call: the dispatch identifier and the arguments in script order.
    int32_t dispId = -1;
    ScriptArguments arguments;
};

// Whether the web view's current top-level address is the program's own
// page: the only document the bridge serves. A fragment is part of the same
// document; anything else (another path, a query, another scheme) is not.
bool IsPageDocument(const char* documentUri, const std::string& pageAddress);

// The script for a page whose bridge uses this token.
std::string ExternalBridgeScript(const std::string& token);
// Whether a prompt message is a bridge call of this token; gives the request text.
bool TakeBridgeMessage(const std::string& message, const std::string& token, std::string& request);
BridgeRequest ParseBridgeRequest(const std::string& request);

// Answers, as the injected script reads them.
std::string BridgeLookupAnswer(int32_t dispId);
std::string BridgeResultAnswer(const ScriptResult& result);
std::string BridgeErrorAnswer(const std::string& message);
