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
        {"[1,// c\r2,3]", 4},  // a line comment ends at either line break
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

// The reader passes over a comment behind a value even with comments off; a
// counted answer with one would read as many more values than counted.
TEST(JsonText, CountedTextWithACommentIsRefusedSettingsKeepTheirComments)
{
    std::string bomb = "[0//\r";
    for (int i = 0; i < 1000; ++i) bomb += ",0";
    bomb += "]";
    const char* const withComments[] = {bomb.c_str(), "[1,// c\r2,3]", "[1 /* a */, 2]", "{\"a\"://x\n1}"};
    for (const char* text : withComments) {
        Json::Value root = "untouched";
        EXPECT_FALSE(ParseJsonText(text, root, 256, 100000)) << text;
        EXPECT_EQ(root, "untouched");
        EXPECT_TRUE(ParseJsonText(text, root)) << "uncounted text keeps its comments: " << text;
    }
    Json::Value root;
    EXPECT_FALSE(ParseJsonText(bomb, root, 256, 10)) << "too many values";
    ASSERT_TRUE(ParseJsonText(R"(["a//b","/*"])", root, 256, 10)) << "slashes inside strings are text";
    EXPECT_EQ(root[0], "a//b");
}

}  // namespace
