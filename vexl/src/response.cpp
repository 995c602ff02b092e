/*
 * Parses response lines of the form ">PROTOCOL::params" into a protocol, parameters and a numeric
 * value, and converts text between UTF-8 and the named encodings in both directions. EncodeLine
 * and LineBuffer::Next are the two ends of line traffic. EncodeLine appends CRLF and encodes. Next
 * finds the encoded line feed, decodes the line before it and removes both from the buffer.
 * TextEncodingName and TextEncodingFromName map encodings to names and back, and the reverse
 * mapping also accepts aliases.
 */
#include "vexl/response.h"

#include "vexl/fileutil.h"
#include "vexl/text.h"
#include "vexl/text.h"

namespace vexl {

// A line starting with '>' is split at the first "::", so ">SEND::12" gives Protocol ">SEND",
// Params "12" and Value 12, while ">SEND" alone leaves Params empty. Any other line is all Params
// with no Protocol. Value falls back to ADefault whenever ParseInt64 rejects Params.
void TQXResponse::Parse(std::string_view S, std::int64_t ADefault) {
  // Trimming first keeps trailing characters out of Params and out of the number parse.
  S = TrimRight(S);
  if (!S.empty() && S.front() == '>') {
    const std::size_t p = S.find("::");
    if (p != std::string_view::npos) {
      Params.assign(S.substr(p + 2));
      S = S.substr(0, p);
    } else {
      Params.clear();
    }
    Protocol.assign(S);
  } else {
    Protocol.clear();
    Params.assign(S);
  }
  if (!ParseInt64(Params, Value)) Value = ADefault;
}

std::string TextEncodingName(TTextEncoding e) {
  switch (e) {
    case TTextEncoding::Default: return "Default";
    case TTextEncoding::EightBit: return "8Bit";
    case TTextEncoding::ASCII: return "ASCII";
    case TTextEncoding::UTF16BE: return "UTF16BE";
    // UTF16LE is named "Unicode", and TextEncodingFromName maps that name back to UTF16LE.
    case TTextEncoding::UTF16LE: return "Unicode";
    case TTextEncoding::UTF7: return "UTF7";
    case TTextEncoding::UTF8: return "UTF8";
  }
  return "Unknown";
}

// Matching uses SameText, and both spellings of each UTF-16 encoding are accepted. An unknown or
// empty name yields Default rather than an error.
TTextEncoding TextEncodingFromName(std::string_view name) {
  struct Entry { std::string_view name; TTextEncoding enc; };
  static constexpr Entry kNames[] = {
      {"8Bit", TTextEncoding::EightBit},     {"ASCII", TTextEncoding::ASCII},
      {"UTF16BE", TTextEncoding::UTF16BE},   {"BigEndianUnicode", TTextEncoding::UTF16BE},
      {"UTF16LE", TTextEncoding::UTF16LE},   {"Unicode", TTextEncoding::UTF16LE},
      {"UTF7", TTextEncoding::UTF7},         {"UTF8", TTextEncoding::UTF8},
  };
  for (const Entry& e : kNames)
    if (SameText(name, e.name)) return e.enc;
  return TTextEncoding::Default;
}

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any character outside the base64 alphabet, which DecodeUtf7 takes as the end of a
// shifted run.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Characters that UTF-7 writes as themselves: its set D, space, tab, CR, LF.
bool Utf7Direct(char16_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '\'': case '(': case ')': case ',': case '-': case '.': case '/': case ':': case '?':
    case ' ': case '\t': case '\r': case '\n':
      return true;
    default:
      return false;
  }
}

// Direct characters are written as themselves and '+' as "+-". Any other run is shifted: '+', then
// the UTF-16 units as 6-bit groups padded with zero bits, then '-'. For example, é (U+00E9) gives
// groups 0 and 14, and its last 4 bits padded to 36, making "+AOk-".
std::string EncodeUtf7(std::u16string_view u) {
  std::string out;
  std::size_t i = 0;
  while (i < u.size()) {
    const char16_t c = u[i];
    if (c == '+') {
      out += "+-";
      ++i;
      continue;
    }
    if (Utf7Direct(c)) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    // A run of characters in modified base64 of their UTF-16BE units.
    out.push_back('+');
    // Only the pending bits matter. Older bits shifted out of the 32-bit word are harmless because
    // each group is masked to 6 bits.
    std::uint32_t bits = 0;
    int nbits = 0;
    while (i < u.size() && !Utf7Direct(u[i]) && u[i] != '+') {
      bits = (bits << 16) | u[i++];
      nbits += 16;
      while (nbits >= 6) {
        nbits -= 6;
        out.push_back(kBase64[(bits >> nbits) & 0x3F]);
      }
    }
    if (nbits > 0) out.push_back(kBase64[(bits << (6 - nbits)) & 0x3F]);
    out.push_back('-');
  }
  return out;
}

// Bytes outside a shifted run are widened one to one into UTF-16 units, and "+-" yields '+'. A
// shifted run lasts while base64 characters follow, emitting one unit per 16 bits collected.
// Leftover bits are dropped and one closing '-' is consumed.
std::u16string DecodeUtf7(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i++];
    if (c != '+') {
      out.push_back(char16_t(static_cast<unsigned char>(c)));
      continue;
    }
    if (i < s.size() && s[i] == '-') {
      out.push_back(u'+');
      ++i;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    while (i < s.size() && Base64Value(s[i]) >= 0) {
      bits = (bits << 6) | std::uint32_t(Base64Value(s[i++]));
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        out.push_back(char16_t((bits >> nbits) & 0xFFFF));
      }
    }
    if (i < s.size() && s[i] == '-') ++i;
  }
  return out;
}

}  // namespace

// The input text is UTF-8. Each case returns the bytes of encoding e, and a value not listed
// passes the text through unchanged.
std::string EncodeText(TTextEncoding e, std::string_view text) {
  switch (e) {
    case TTextEncoding::UTF8:
      return std::string(text);
    case TTextEncoding::Default:
      return ToCodePage(text, CodePage::Ansi);
    case TTextEncoding::UTF16LE:
    case TTextEncoding::UTF16BE: {
      const std::u16string u = Utf8ToUtf16(text);
      std::string out;
      out.reserve(u.size() * 2);
      // U+00E9 gives the bytes E9 00 in little-endian and 00 E9 in big-endian.
      const bool le = e == TTextEncoding::UTF16LE;
      for (char16_t c : u) {
        const char lo = char(c & 0xFF), hi = char(c >> 8);
        out.push_back(le ? lo : hi);
        out.push_back(le ? hi : lo);
      }
      return out;
    }
    case TTextEncoding::EightBit:
    case TTextEncoding::ASCII: {
      const std::u16string u = Utf8ToUtf16(text);
      // ASCII keeps units below 0x80 and EightBit keeps units below 0x100; anything above becomes
      // '?'. So é stays as byte E9 in EightBit but becomes '?' in ASCII.
      const char16_t limit = e == TTextEncoding::ASCII ? 0x80 : 0x100;
      std::string out;
      out.reserve(u.size());
      for (std::size_t i = 0; i < u.size(); ++i) {
        const char16_t c = u[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size()) ++i;  // one "?" a character
        out.push_back(c < limit ? char(c) : '?');
      }
      return out;
    }
    case TTextEncoding::UTF7:
      return EncodeUtf7(Utf8ToUtf16(text));
  }
  return std::string(text);
}

std::string DecodeText(TTextEncoding e, std::string_view bytes) {
  switch (e) {
    case TTextEncoding::UTF8:
      // Valid UTF-8 passes unchanged. Otherwise it is rebuilt by a round trip through UTF-16, from
      // whatever Utf8ToUtf16 makes of the bytes.
      return IsValidUtf8(bytes) ? std::string(bytes) : Utf16ToUtf8(Utf8ToUtf16(bytes));
    case TTextEncoding::Default:
      return FromCodePage(bytes, CodePage::Ansi);
    case TTextEncoding::UTF16LE:
    case TTextEncoding::UTF16BE: {
      std::u16string u;
      u.reserve(bytes.size() / 2);
      const bool le = e == TTextEncoding::UTF16LE;
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        u.push_back(le ? char16_t(b0 | (b1 << 8)) : char16_t((b0 << 8) | b1));
      }
      // An odd trailing byte cannot form a unit and is shown as U+FFFD.
      if (bytes.size() % 2) u.push_back(0xFFFD);
      return Utf16ToUtf8(u);
    }
    case TTextEncoding::EightBit:
    case TTextEncoding::ASCII: {
      std::u16string u;
      u.reserve(bytes.size());
      for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // EightBit maps each byte to the code point of the same value. ASCII turns any byte from
        // 0x80 up into '?'.
        u.push_back(e == TTextEncoding::ASCII && b >= 0x80 ? u'?' : char16_t(b));
      }
      return Utf16ToUtf8(u);
    }
    case TTextEncoding::UTF7:
      return Utf16ToUtf8(DecodeUtf7(bytes));
  }
  return std::string(bytes);
}

// Every line sent ends in CRLF, encoded together with the text, so UTF-16 gets two-byte CR and LF
// units.
std::string EncodeLine(TTextEncoding e, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  return EncodeText(e, line);
}

// In UTF-16 the LF is matched only as a whole unit at an even offset, 0A 00 in LE and 00 0A in BE.
// A 0x0A byte inside another character therefore does not split a line.
std::size_t LineBuffer::FindLineFeed(TTextEncoding e, std::string_view bytes) {
  if (e == TTextEncoding::UTF16LE || e == TTextEncoding::UTF16BE) {
    const char first = e == TTextEncoding::UTF16LE ? '\n' : '\0';
    const char second = e == TTextEncoding::UTF16LE ? '\0' : '\n';
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      if (bytes[i] == first && bytes[i + 1] == second) return i;
    return std::string_view::npos;
  }
  return bytes.find('\n');
}

// Returns at most one line per call. It gives NeedMore while no LF has arrived and the buffer is
// still short, and TooLong once the line exceeds kMaxLineLength bytes.
LineBuffer::TResult LineBuffer::Next(std::string& line) {
  const std::size_t unit =
      (FEncoding == TTextEncoding::UTF16LE || FEncoding == TTextEncoding::UTF16BE) ? 2 : 1;
  const std::size_t lf = FindLineFeed(FEncoding, FBuffer);
  if (lf == std::string::npos) {
    // Without an LF in reach, the line is already longer than a peer may send.
    return FBuffer.size() >= kMaxLineLength + unit ? TResult::TooLong : TResult::NeedMore;
  }
  // Once an LF is found, only the bytes before it count toward the limit.
  if (lf > kMaxLineLength) return TResult::TooLong;
  // The line excludes the LF. Trimming happens after decoding, so it works on text whatever the
  // encoding.
  line = std::string(TrimRight(DecodeText(FEncoding, std::string_view(FBuffer).substr(0, lf))));
  // The LF unit is consumed with the line, so the next call starts at the following line.
  FBuffer.erase(0, lf + unit);
  return TResult::Line;
}

}  // namespace vexl
