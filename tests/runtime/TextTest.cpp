/*
 * Checks the conversions between UTF-8 and wide strings, URL escaping and GUID text. Invalid UTF-8
 * is expected to turn into one U+FFFD per rejected byte, the input to stop at the first NUL byte,
 * and a lone surrogate to encode as the three-byte replacement character.
 */
#include "runtime/Text.h"

#include <gtest/gtest.h>

#include <set>

TEST(Text, Utf8RoundTripsNonAscii)
{
    const std::string utf8 = "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5";
    const std::wstring text = Utf8ToString(utf8);
    EXPECT_EQ(text, std::wstring(L"Caf\u00E9 \u20AC \U0001F3B5"));
    EXPECT_EQ(StringToUtf8(text), utf8);
}

TEST(Text, InvalidUtf8BecomesReplacementCharacter)
{
    struct Case {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"a\xFF" "b", L"a\uFFFDb"},
        {"\xC3", L"\uFFFD"},                       // cut sequence at the end
        {"\xE2\x82" "x", L"\uFFFDx"},              // cut sequence in the middle
        {"\xC0\xAF", L"\uFFFD\uFFFD"},             // overlong
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},   // encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {std::string("ab\0cd", 5), L"ab"},         // ends at the first NUL
    };
    // The overlong, surrogate and out-of-range cases give one replacement per byte, not one per
    // sequence.
    for (const auto& c : cases) EXPECT_EQ(Utf8ToString(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(StringToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, EscapeUrl)
{
    // Space, ampersand, percent and plus are escaped with lowercase hex digits, while the
    // characters checked on the next line pass unchanged; non-ASCII text is escaped byte by byte
    // of its UTF-8.
    EXPECT_EQ(EscapeUrl(L"a b&c%d+e"), L"a%20b%26c%25d%2be");
    EXPECT_EQ(EscapeUrl(L"Az09./!'()*-:_~"), L"Az09./!'()*-:_~");
    EXPECT_EQ(EscapeUrl(L"\u00E9"), L"%c3%a9");
    EXPECT_EQ(EscapeUrl(L""), L"");
}

TEST(Text, Guids)
{
    const std::wstring guid = NewGuidString();
    ASSERT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), L'{');
    EXPECT_EQ(guid.back(), L'}');
    std::set<std::wstring> seen;
    for (int i = 0; i < 100; ++i) {
        const std::wstring compact = NewCompactGuid();
        ASSERT_EQ(compact.size(), 32u);
        // Only digits and uppercase A to F are allowed, with no braces or separators.
        for (wchar_t c : compact) EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F')) << compact;
        seen.insert(compact);
    }
    // A hundred distinct entries in the set means no compact GUID repeated in this run.
    EXPECT_EQ(seen.size(), 100u);
}
