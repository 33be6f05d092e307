/*
 * Builds and serves the page side of window.external. ExternalBridgeScript makes the injected
 * script with its token; a prompt message is checked by TakeBridgeMessage, its JSON text is parsed
 * by ParseBridgeRequest into a name lookup or a numbered call, and the three answer functions
 * write the JSON that the script's cross() reads back as the prompt's text. Arguments arrive
 * packed as {t, v} pairs and are turned into ScriptValues by Unpack.
 */
#include "host/ExternalBridge.h"

#include "runtime/Text.h"

#include <json/json.h>

#include <cmath>
#include <memory>
#include <sstream>

namespace {

// Kept in one piece so the page cannot reach the token or replace prompt
// underneath it. Names are looked up on every access that is not yet known, so
// an unknown name is reported each time the page uses it.
const char* const kBridgeScript = R"JS((function () {
  'use strict';
  var token = '@TOKEN@';
  var ask = window.prompt.bind(window);
  var parse = JSON.parse, stringify = JSON.stringify;
  var known = Object.create(null);
  function cross(request) {
    var answer = ask(token + stringify(request), '');
    if (typeof answer !== 'string') throw new Error('window.external is not available');
    return parse(answer);
  }
  function pack(a) {
    switch (typeof a) {
    case 'string': return {t: 's', v: typeof a.toWellFormed === 'function' ? a.toWellFormed() : a};
    case 'number': return {t: 'n', v: a};
    case 'boolean': return {t: 'b', v: a};
    case 'undefined': return {t: 'u'};
    default: return a === null ? {t: 'z'} : {t: 'o'};
    }
  }
  function method(name) {
    var id = known[name];
    if (id === undefined) {
      var found = cross({op: 'id', name: name});
      if (typeof found.id !== 'number' || found.id < 0)
        throw new TypeError("Object doesn't support property or method '" + name + "'");
      id = known[name] = found.id;
    }
    return function () {
      var args = [];
      for (var i = 0; i < arguments.length; i++) args.push(pack(arguments[i]));
      var answer = cross({op: 'call', id: id, args: args});
      if (typeof answer.e === 'string') throw new Error(answer.e);
      return answer.r === 's' || answer.r === 'b' ? answer.v : undefined;
    };
  }
  var external = new Proxy(Object.create(null), {
    get: function (target, name) { return typeof name === 'string' ? method(name) : undefined; },
    has: function (target, name) {
      return typeof name === 'string' && cross({op: 'id', name: name}).id >= 0;
    },
    set: function () { return false; },
    defineProperty: function () { return false; },
    deleteProperty: function () { return false; }
  });
  try {
    Object.defineProperty(window, 'external', {value: external, configurable: false, enumerable: true, writable: false});
  } catch (e) {
    window.external = external;
  }
})();
)JS";

std::string Write(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// Reads one {t, v} pair from pack() in the script. An "s" or "b" whose v has the wrong JSON type,
// a missing t, or an unknown t gives a default ScriptValue, and "z" and "o" carry only their type:
// an object's contents never cross.
ScriptValue Unpack(const Json::Value& packed)
{
    if (!packed.isObject()) return ScriptValue();
    const Json::Value& type = packed["t"];
    const Json::Value& value = packed["v"];
    std::string t = type.isString() ? type.asString() : std::string();
    if (t == "s" && value.isString()) return ScriptValue::FromString(Utf8ToString(value.asString()));
    // JSON has no NaN or infinity: the page's script sends null for them.
    if (t == "n") return ScriptValue::FromNumber(value.isNumeric() ? value.asDouble() : std::nan(""));
    if (t == "b" && value.isBool()) return ScriptValue::FromBoolean(value.asBool());
    ScriptValue result;
    if (t == "z") result.type = ScriptValueType::Null;
    if (t == "o") result.type = ScriptValueType::Object;
    return result;
}

}  // namespace

bool IsPageDocument(const char* documentUri, const std::string& pageAddress)
{
    if (!documentUri || pageAddress.empty()) return false;
    const std::string uri(documentUri);
    return uri.compare(0, uri.find('#'), pageAddress) == 0;
}

// Replaces the placeholder's one occurrence; 7 is the length of "@TOKEN@".
std::string ExternalBridgeScript(const std::string& token)
{
    std::string script = kBridgeScript;
    script.replace(script.find("@TOKEN@"), 7, token);
    return script;
}

// An empty token matches nothing, so no plain prompt is taken as a call. A message shorter than
// the token fails the compare.
bool TakeBridgeMessage(const std::string& message, const std::string& token, std::string& request)
{
    if (token.empty() || message.compare(0, token.size(), token) != 0) return false;
    request = message.substr(token.size());
    return true;
}

// Anything not understood gives Kind::Invalid, which HandleBridgeCall answers with an error: text
// that does not parse, a root that is not an object, a missing or unknown op, a lookup without a
// string name, or a call whose id is not an int or whose args is not an array.
BridgeRequest ParseBridgeRequest(const std::string& text)
{
    BridgeRequest request;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return request;
    const Json::Value& op = root["op"];
    if (!op.isString()) return request;
    if (op.asString() == "id" && root["name"].isString()) {
        request.kind = BridgeRequest::Kind::Lookup;
        request.name = Utf8ToString(root["name"].asString());
    } else if (op.asString() == "call" && root["id"].isInt() && root["args"].isArray()) {
        request.kind = BridgeRequest::Kind::Call;
        request.dispId = root["id"].asInt();
        std::vector<ScriptValue> values;
        for (const Json::Value& packed : root["args"]) values.push_back(Unpack(packed));
        request.arguments = ScriptArguments(std::move(values));
    }
    return request;
}

// A negative id tells the script the name is unknown; method() then throws a TypeError and has()
// answers false.
std::string BridgeLookupAnswer(int32_t dispId)
{
    Json::Value answer(Json::objectValue);
    answer["id"] = dispId;
    return Write(answer);
}

// The script returns v only for "s" and "b"; "u" makes the call return undefined, so numbers are
// not passed back.
std::string BridgeResultAnswer(const ScriptResult& result)
{
    Json::Value answer(Json::objectValue);
    if (result.IsString()) {
        answer["r"] = "s";
        answer["v"] = StringToUtf8(result.String());
    } else if (result.IsBool()) {
        answer["r"] = "b";
        answer["v"] = result.Bool();
    } else {
        answer["r"] = "u";
    }
    return Write(answer);
}

// Any string in "e" makes the script throw an Error with that message instead of returning.
std::string BridgeErrorAnswer(const std::string& message)
{
    Json::Value answer(Json::objectValue);
    answer["e"] = message;
    return Write(answer);
}
