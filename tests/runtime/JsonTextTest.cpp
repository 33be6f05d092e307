#include "runtime/JsonText.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonText, ValueCountIsAnUpperBoundThatPassesOverStringsAndComments)
{
    const struct {
        const char* text;
        size_t count;
    } cases[] = {
        {"0", 1},
        {"[1,2,3]", 4},
        {R"({"a":1,"b":[2]})", 6},  // the root, two names, 1, the array, 2
        {R"("a,b:[{")", 1},
        {R"(["x\",[", 1])", 3},
        {"/* \" , [ */ [1]", 2},
        {"// , \" {\n[1,2]", 3},
        {"[1] /* never closed , , ,", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(CountJsonValuesUpTo(c.text, 100), c.count) << c.text;
    // Counting stops past the limit.
    EXPECT_EQ(CountJsonValuesUpTo("[" + std::string(1000000, ',') + "]", 10), 11u);
}

TEST(JsonText, MoreValuesThanAllowedAreRefusedBeforeReading)
{
    Json::Value root = "untouched";
    EXPECT_TRUE(ParseJsonText("[1,2,3]", root, 256, 4));
    EXPECT_EQ(root.size(), 3u);
    root = "untouched";
    EXPECT_FALSE(ParseJsonText("[1,2,3]", root, 256, 3));
    EXPECT_EQ(root, "untouched");
    EXPECT_TRUE(ParseJsonText("[1,2,3]", root, 256, 0)) << "0: no bound";
}

}  // namespace
