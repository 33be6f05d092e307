/*
 * Builds the typed values that carry call arguments between script and native code, and the result
 * slot. Numbers are sorted into Integer or Number when made, so ScriptArguments readers look only
 * at the type, and positions past the end read as one shared Undefined value.
 */
#include "host/ScriptValues.h"

#include <cmath>
#include <limits>

ScriptValue ScriptValue::FromString(std::wstring text)
{
    ScriptValue value;
    value.type = ScriptValueType::String;
    value.text = std::move(text);
    return value;
}

ScriptValue ScriptValue::FromNumber(double number)
{
    ScriptValue value;
    value.number = number;
    // isfinite rules out NaN and infinities before the other tests; 3.0 becomes Integer 3, while
    // 3.5 and 2147483648 stay Number.
    if (std::isfinite(number) && number == std::trunc(number) &&
        number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
        value.type = ScriptValueType::Integer;
        value.integer = static_cast<int32_t>(number);
    } else {
        value.type = ScriptValueType::Number;
    }
    return value;
}

ScriptValue ScriptValue::FromBoolean(bool flag)
{
    ScriptValue value;
    value.type = ScriptValueType::Boolean;
    value.boolean = flag;
    return value;
}

ScriptArguments::ScriptArguments(std::vector<ScriptValue> v) : values(std::move(v)) {}

ScriptArguments ScriptArguments::One(std::wstring text)
{
    return ScriptArguments({ScriptValue::FromString(std::move(text))});
}

size_t ScriptArguments::Count() const
{
    return values.size();
}

const ScriptValue& ScriptArguments::At(size_t position) const
{
    // A function-local static, so the returned reference stays valid after the call for any
    // position past the end.
    static const ScriptValue undefined;
    return position < values.size() ? values[position] : undefined;
}

bool ScriptArguments::IsString(size_t position) const
{
    return At(position).type == ScriptValueType::String;
}

std::wstring ScriptArguments::String(size_t position) const
{
    return IsString(position) ? At(position).text : std::wstring();
}

bool ScriptArguments::IsNumber(size_t position) const
{
    auto type = At(position).type;
    return type == ScriptValueType::Integer || type == ScriptValueType::Number;
}

int32_t ScriptArguments::Integer(size_t position) const
{
    const ScriptValue& value = At(position);
    if (value.type == ScriptValueType::Integer) return value.integer;
    // Only fractional, infinite or out-of-range numbers reach here: -3.7 truncates to -3 and 1e10
    // saturates to INT32_MAX, so the cast never overflows.
    if (value.type != ScriptValueType::Number || std::isnan(value.number)) return 0;
    double n = std::trunc(value.number);
    if (n <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (n >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(n);
}

void ScriptResult::SetString(std::wstring value)
{
    // Each setter resets the fields of the other kinds, so a slot reused between calls carries no
    // stale text or flag.
    kind = Kind::String;
    text = std::move(value);
    boolean = false;
}

void ScriptResult::SetBool(bool value)
{
    kind = Kind::Bool;
    text.clear();
    boolean = value;
}

void ScriptResult::Clear()
{
    kind = Kind::Empty;
    text.clear();
    boolean = false;
}
