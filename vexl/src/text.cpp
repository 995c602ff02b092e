/*
 * Converts text between UTF-8, UTF-16 and the platform's wide strings through one decoder
 * (NextCodePoint) and one encoder (AppendUtf8); bad sequences and lone surrogates become U+FFFD
 * instead of failing. Callers that need to reject bad input use IsValidUtf8 first. The rest are
 * byte-level helpers: ASCII-only case changes and comparisons, trimming and splitting into views
 * of the input, strict decimal parsing, escaping control bytes for messages, and base-36 digits.
 */
#include "vexl/text.h"

#include <charconv>
#include <limits>

namespace vexl {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i. Returns kReplacement for an
// invalid sequence and sets ok to false.
char32_t NextCodePoint(std::string_view s, std::size_t& i, bool& ok) {
  // The caller must ensure i < s.size(); ok is only ever set to false, so callers start it at true
  // and see whether any sequence failed.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++i; ok = false; return kReplacement; }
  if (i + len > s.size()) { ++i; ok = false; return kReplacement; }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // A missing continuation byte also skips only the lead, so a valid sequence that starts at s[i
    // + k] is not swallowed.
    if ((b & 0xC0) != 0x80) { ++i; ok = false; return kReplacement; }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates are skipped whole; for example C0 80
  // decodes to 0, below min 0x80, so it gives U+FFFD and i advances by 2.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i += len;
    ok = false;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Expects cp at most 0x10FFFF and no surrogate; every caller passes such a value. For example 0xE9
// becomes C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  // from_chars rejects a leading '+', so it is stripped here; "+-5" is refused so that a sign is
  // not accepted twice.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return false;
  }
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be consumed, and overflow gives result_out_of_range; on either failure out
  // keeps its old value.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // A UTF-16 string never has more units than the UTF-8 text has bytes, so this reserve is enough.
  out.reserve(s.size());
  std::size_t i = 0;
  bool ok = true;
  while (i < s.size()) {
    char32_t cp = NextCodePoint(s, i, ok);
    // Code points above the BMP become a surrogate pair; for U+1F600, cp - 0x10000 = 0xF600,
    // giving D83D (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  bool ok = true;
  while (i < s.size() && ok) NextCodePoint(s, i, ok);
  return ok;
}

// Counts the code units Utf8ToUtf16 would produce, each replaced sequence counting as one.
std::size_t Utf16Length(std::string_view utf8) {
  std::size_t n = 0, i = 0;
  bool ok = true;
  while (i < utf8.size()) n += NextCodePoint(utf8, i, ok) >= 0x10000 ? 2 : 1;
  return n;
}

// A wide character is a UTF-16 code unit on Windows and a code point
// elsewhere.
std::wstring Wide(std::string_view utf8) {
  if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
    const std::u16string u = Utf8ToUtf16(utf8);
    return std::wstring(u.begin(), u.end());
  } else {
    std::wstring out;
    std::size_t i = 0;
    bool ok = true;
    while (i < utf8.size()) out.push_back(wchar_t(NextCodePoint(utf8, i, ok)));
    return out;
  }
}

std::string Narrow(std::wstring_view wide) {
  if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
    return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
  } else {
    std::string out;
    for (const wchar_t c : wide) {
      const auto cp = char32_t(c);
      // Values no code point can have, and surrogates, become U+FFFD, so AppendUtf8 only gets
      // valid code points.
      AppendUtf8(out, cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? kReplacement : cp);
    }
    return out;
  }
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

bool StartsWithText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool EndsWithText(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && SameText(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Always returns at least one field, each a view into s: empty input gives one empty field, "a,,b"
// gives "a", "" and "b", and a trailing separator gives a trailing empty field.
std::vector<std::string_view> SplitText(std::string_view s, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    fields.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return fields;
    start = at + 1;
  }
}

bool ParseInt64(std::string_view s, std::int64_t& out) { return ParseNumber(s, out); }
bool ParseUInt64(std::string_view s, std::uint64_t& out) { return ParseNumber(s, out); }
bool ParseUInt32(std::string_view s, std::uint32_t& out) { return ParseNumber(s, out); }
bool ParseInt32(std::string_view s, std::int32_t& out) { return ParseNumber(s, out); }

std::string Printable(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7F) out += std::string("\\x") + kDigits[u >> 4] + kDigits[u & 15];
    else out += c;
  }
  return out;
}

std::string ToBase36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // 16 characters are enough, since the largest 64-bit value takes 13 base-36 digits.
  char buf[16];
  char* p = buf + sizeof buf;
  // Digits are filled from the right; do-while makes 0 give "0". For example 71 gives 'Z' (71 % 36
  // = 35), then 1, so "1Z".
  do {
    *--p = kDigits[v % 36];
    v /= 36;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

}  // namespace vexl
