// Text helpers: UTF-8 inside the program, UTF-16 at the Windows edge, and the
// one ASCII-only case rule that every case-insensitive comparison uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexl {

// UTF-8 to UTF-16. An invalid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);
// True when s is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view s);
// Number of UTF-16 code units of a UTF-8 text: the unit in which a Windows
// program counts characters.
std::size_t Utf16Length(std::string_view utf8);

// UTF-8 to and from the system's wide characters (UTF-16 on Windows, the
// text of every wide Win32 call; code points elsewhere).
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// Letter case of A to Z only; every other character compares as it is.
constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string UpperAscii(std::string_view s);
std::string LowerAscii(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
bool StartsWithText(std::string_view s, std::string_view prefix);
bool EndsWithText(std::string_view s, std::string_view suffix);

// Removes every trailing character with a code at or below U+0020.
std::string_view TrimRight(std::string_view s);

// The fields of s between each separator: n separators give n + 1 fields,
// empty ones included ("" gives one empty field). Views into s.
std::vector<std::string_view> SplitText(std::string_view s, char separator);

// Decimal number parsers that accept only what they say: optional sign (the
// signed one), then digits, nothing else; false on overflow or any other text.
bool ParseInt64(std::string_view s, std::int64_t& out);
bool ParseUInt64(std::string_view s, std::uint64_t& out);
bool ParseUInt32(std::string_view s, std::uint32_t& out);
bool ParseInt32(std::string_view s, std::int32_t& out);

// The system's code pages for text that a file format or another program
// reads as bytes: Ansi for the "Default" line encoding and the cipher's key
// bytes, Oem for what cmd reads (batch files). Natively both are UTF-8.
enum class CodePage { Ansi, Oem };
// UTF-8 to the code page. A character the code page cannot hold becomes "?"
// (never a best-fit look-alike); lossless, when given, tells whether every
// character was kept.
std::string ToCodePage(std::string_view utf8, CodePage page, bool* lossless = nullptr);
// The code page's bytes to UTF-8.
std::string FromCodePage(std::string_view bytes, CodePage page);

// Text for a message, with its control characters shown as escapes ("\r",
// "\n", "\t", "\x1B"), so that what a peer or a user gave cannot break the
// message's line or hide in it.
std::string Printable(std::string_view s);

// Upper-case base-36 digits of a number, most significant first ("0" for 0).
std::string ToBase36(std::uint64_t v);

}  // namespace vexl
