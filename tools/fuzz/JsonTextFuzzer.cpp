// libFuzzer target for the JSON reader that reads the search service's
// answers, the page's requests and the stored lists: any input is refused or
// read; what is read is written as text that reads again; and the count of
// values that bounds a service answer never falls short of what is read.
#include "runtime/JsonText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Values as CountJsonValuesUpTo counts them: each value and member name.
size_t CountValues(const Json::Value& value)
{
    size_t count = 1;
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) count += 1 + CountValues(value[name]);
    } else if (value.isArray()) {
        for (const Json::Value& element : value) count += CountValues(element);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value root;
    // Read as a service answer is read: counted first.
    if (ParseJsonText(text, root, 256, SIZE_MAX) && CountValues(root) > CountJsonValuesUpTo(text, SIZE_MAX))
        std::abort();
    root = Json::Value();
    if (!ParseJsonText(text, root)) return 0;
    if (CountValues(root) > CountJsonValuesUpTo(text, SIZE_MAX)) std::abort();
    const std::string written = WriteCompactJson(root);
    Json::Value again;
    if (!ParseJsonText(written, again)) std::abort();
    return 0;
}
