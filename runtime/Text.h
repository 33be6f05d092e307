// Conversions between the program's wide text and UTF-8 or the locale's bytes.
#pragma once

#include <cstddef>
#include <string>

// Invalid UTF-8 becomes U+FFFD; the result ends at the first NUL.
std::wstring Utf8ToString(const std::string& utf8);
// Text that is not a valid code point (lone surrogates, > U+10FFFF) becomes U+FFFD.
std::string StringToUtf8(const std::wstring& text);
// The C library's locale character set, UTF-8 on every current system.
std::wstring AnsiToString(const std::string& bytes);
std::string StringToAnsi(const std::wstring& text);
// Percent-escapes everything but letters, digits and ! ' ( ) * - . / : _ ~.
std::wstring EscapeUrl(const std::wstring& text);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case; empty on failure.
std::wstring NewGuidString();
// The 32 hexadecimal digits of a new GUID.
std::wstring NewCompactGuid();
// The longest start of a UTF-8 text that has at most `maxBytes` bytes and
// does not end inside a character.
std::string Utf8Prefix(const std::string& text, size_t maxBytes);
