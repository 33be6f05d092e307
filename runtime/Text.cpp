/*
 * Converts between wide text and UTF-8 or the locale's bytes, and builds URL escapes, GUID text
 * and UTF-8 prefixes. Every conversion stops at the first NUL. Text that cannot be converted
 * becomes U+FFFD, or '?' in the locale's bytes. The Ansi functions hand over to the UTF-8 ones
 * when the locale's codeset is UTF-8 or ASCII. Otherwise they use mbrtowc and wcrtomb under the
 * current C locale.
 */
#include "runtime/Text.h"

#include <uuid/uuid.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>
#include <climits>

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

bool LocaleIsUtf8()
{
    const char* codeset = nl_langinfo(CODESET);
    // With no codeset reported, the text is treated as UTF-8.
    if (!codeset) return true;
    std::string name(codeset);
    // The "C" locale reports ASCII; its bytes are a subset of UTF-8.
    return name == "UTF-8" || name == "utf8" || name == "ANSI_X3.4-1968" || name == "ASCII";
}

}  // namespace

std::wstring Utf8ToString(const std::string& utf8)
{
    std::wstring out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        // A NUL byte ends the result even when more bytes follow it.
        if (c == 0) break;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int extra;
        uint32_t cp;
        uint32_t min;
        // C0, C1 and F5 to FF never start a sequence, and neither does a lone continuation byte
        // (80 to BF); each such byte gets its own U+FFFD.
        if (c >= 0xC2 && c <= 0xDF) { extra = 1; cp = c & 0x1F; min = 0x80; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; cp = c & 0x0F; min = 0x800; }
        else if (c >= 0xF0 && c <= 0xF4) { extra = 3; cp = c & 0x07; min = 0x10000; }
        else { out.push_back(kReplacement); ++i; continue; }
        // The second byte's range also rules out overlong forms, surrogates
        // and code points past U+10FFFF, so each bad byte run gets one U+FFFD.
        unsigned char low = 0x80, high = 0xBF;
        // For example, E0 80 80 would encode U+0000 overlong: with low at A0, the 80 is refused at
        // j = 1.
        if (c == 0xE0) low = 0xA0;
        else if (c == 0xED) high = 0x9F;
        else if (c == 0xF0) low = 0x90;
        else if (c == 0xF4) high = 0x8F;
        size_t j = 1;
        bool ok = true;
        for (; j <= static_cast<size_t>(extra); ++j) {
            const unsigned char lo = j == 1 ? low : 0x80, hi = j == 1 ? high : 0xBF;
            // A sequence cut off by the end of the input fails here too, since i + j reaches n.
            if (i + j >= n || p[i + j] < lo || p[i + j] > hi) { ok = false; break; }
            cp = (cp << 6) | (p[i + j] & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // One replacement per maximal invalid prefix, then go on after it.
            out.push_back(kReplacement);
            // Trace for E2 82 41: the 41 fails at j = 2, so one U+FFFD is pushed, i advances by 2,
            // and 'A' is then decoded on its own.
            i += ok ? extra + 1 : j;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

std::string StringToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t cp = static_cast<uint32_t>(wc);
        if (cp == 0) break;
        // A lone surrogate such as 0xD800 is written as U+FFFD, that is EF BF BD.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // For example, U+00E9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::wstring AnsiToString(const std::string& bytes)
{
    if (LocaleIsUtf8()) return Utf8ToString(bytes);
    std::wstring out;
    std::mbstate_t state{};
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        wchar_t wc = 0;
        size_t r = std::mbrtowc(&wc, p, left, &state);
        // A return of 0 means a NUL was decoded, so the text ends there.
        if (r == 0) break;
        // -1 is an invalid sequence and -2 an incomplete one at the end. Each offending byte gets
        // one U+FFFD and the shift state starts afresh, so three trailing bytes of an unfinished
        // character give three replacements.
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
            out.push_back(kReplacement);
            state = std::mbstate_t{};
            ++p;
            --left;
            continue;
        }
        out.push_back(wc);
        p += r;
        left -= r;
    }
    return out;
}

std::string StringToAnsi(const std::wstring& text)
{
    if (LocaleIsUtf8()) return StringToUtf8(text);
    std::string out;
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (wchar_t wc : text) {
        if (wc == 0) break;
        size_t r = std::wcrtomb(buffer, wc, &state);
        // A character the locale cannot represent becomes '?'.
        if (r == static_cast<size_t>(-1)) {
            out.push_back('?');
            state = std::mbstate_t{};
            continue;
        }
        out.append(buffer, r);
    }
    return out;
}

std::wstring EscapeUrl(const std::wstring& text)
{
    static const char kHex[] = "0123456789abcdef";
    const std::string bytes = StringToUtf8(text);
    std::wstring out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        // Only ASCII letters and digits count here; every byte of a non-ASCII character is
        // escaped.
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        switch (c) {
        case '!': case '\'': case '(': case ')': case '*': case '-':
        case '.': case '/': case ':': case '_': case '~':
            keep = true;
            break;
        default:
            break;
        }
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back(L'%');
            // The hex digits are lower case: a space gives "%20" and é gives "%c3%a9".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::wstring NewGuidString()
{
    uuid_t id;
    uuid_generate_random(id);
    char text[37] = {};
    uuid_unparse_upper(id, text);
    std::wstring out = L"{";
    for (const char* p = text; *p; ++p) out.push_back(static_cast<wchar_t>(*p));
    out.push_back(L'}');
    // The 36 characters of the UUID plus two braces make 38; any other length is treated as
    // failure.
    return out.size() == 38 ? out : std::wstring();
}

std::wstring NewCompactGuid()
{
    std::wstring out;
    for (wchar_t c : NewGuidString()) {
        // Only the hex digits survive, 32 of them, since the braces and hyphens are dropped; the
        // result is empty when NewGuidString failed.
        if (std::iswalnum(c)) out.push_back(c);
    }
    return out;
}

std::string Utf8Prefix(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes) return text;
    size_t cut = maxBytes;
    // The first byte left out must start a character, not continue one.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}
