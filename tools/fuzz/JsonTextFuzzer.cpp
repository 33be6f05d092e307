// libFuzzer target for the JSON reader that reads the search service's
// answers, the page's requests and the stored lists: any input is refused or
// read, and what is read is written as text that reads again.
#include "runtime/JsonText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Json::Value root;
    if (!ParseJsonText(std::string(reinterpret_cast<const char*>(data), size), root)) return 0;
    const std::string written = WriteCompactJson(root);
    Json::Value again;
    if (!ParseJsonText(written, again)) std::abort();
    return 0;
}
