// What crosses between page script and the native side: the arguments of a
// page-method or page-function call and the value it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ScriptValueType {
    Undefined,
    Null,
    String,
    Integer,  // a whole number that fits 32 bits
    Number,   // any other number
    Boolean,
    Object,   // objects, arrays and functions: no handler reads them
};

struct ScriptValue {
    ScriptValueType type = ScriptValueType::Undefined;
    std::wstring text;
    int32_t integer = 0;
    double number = 0;
    bool boolean = false;

    static ScriptValue FromString(std::wstring text);
    // Whole numbers within 32 bits become Integer, the rest Number.
    static ScriptValue FromNumber(double number);
    static ScriptValue FromBoolean(bool value);
};

// The argument block of a call, read by position in script order: position 0
// is the first argument the script passed.
class ScriptArguments {
public:
    ScriptArguments() = default;
    explicit ScriptArguments(std::vector<ScriptValue> values);
    // A block of one string argument.
    static ScriptArguments One(std::wstring text);

    size_t Count() const;
    // An Undefined value past the end.
    const ScriptValue& At(size_t position) const;

    bool IsString(size_t position) const;
    // The string at that position; empty when it is not a string.
    std::wstring String(size_t position) const;
    // Integer or Number.
    bool IsNumber(size_t position) const;
    // The number as a 32-bit integer (truncated, saturated; NaN is 0); 0 when
    // it is not a number.
    int32_t Integer(size_t position) const;

    const std::vector<ScriptValue>& Values() const { return values; }

private:
    std::vector<ScriptValue> values;
};

// The result slot of a call: a string, a boolean, or nothing (which the page
// sees as undefined).
class ScriptResult {
public:
    void SetString(std::wstring text);
    void SetBool(bool value);
    void Clear();

    bool IsEmpty() const { return kind == Kind::Empty; }
    bool IsString() const { return kind == Kind::String; }
    bool IsBool() const { return kind == Kind::Bool; }
    const std::wstring& String() const { return text; }
    bool Bool() const { return boolean; }

private:
    enum class Kind { Empty, String, Bool };
    Kind kind = Kind::Empty;
    std::wstring text;
    bool boolean = false;
};
