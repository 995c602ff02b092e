// The line layer of the protocol: parsed reply lines, the text encodings a
// session can switch to, and the framing of lines in each encoding. Nothing
// here needs a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexl {

// One parsed reply line.
struct TQXResponse {
  std::string Protocol;  // reply word with its ">", empty for a data line
  std::string Params;    // text after the first "::", or the whole data line
  std::int64_t Value = 0;

  void Parse(std::string_view S, std::int64_t ADefault);
};

// The line encodings of a session.
enum class TTextEncoding {
  Default,   // the system's ANSI code page (UTF-8 outside Windows)
  EightBit,  // U+0000..U+00FF as bytes 0..255
  ASCII,     // 7-bit
  UTF16BE,
  UTF16LE,
  UTF7,
  UTF8,
};

// Wire name of an encoding ("Unicode" for UTF-16LE).
std::string TextEncodingName(TTextEncoding AEncoding);
// Encoding of a name, ignoring letter case; unknown names give Default.
TTextEncoding TextEncodingFromName(std::string_view AName);

// Text (UTF-8) to the bytes of an encoding, and back. Characters that an
// 8-bit or ASCII encoding cannot hold become "?".
std::string EncodeText(TTextEncoding AEncoding, std::string_view AText);
std::string DecodeText(TTextEncoding AEncoding, std::string_view ABytes);

// One line with its CR LF terminator, in the encoding.
std::string EncodeLine(TTextEncoding AEncoding, std::string_view AText);

// The longest line a peer may send, in encoded bytes before its LF.
inline constexpr std::size_t kMaxLineLength = 16384;

// Cuts received bytes into lines: each line ends at the first LF of the
// current encoding, a CR before it is dropped and the text is trimmed on the
// right.
class LineBuffer {
 public:
  enum class TResult { Line, NeedMore, TooLong };

  explicit LineBuffer(TTextEncoding AEncoding = TTextEncoding::UTF8) : FEncoding(AEncoding) {}

  void SetEncoding(TTextEncoding AEncoding) { FEncoding = AEncoding; }
  TTextEncoding Encoding() const { return FEncoding; }

  void Append(const char* AData, std::size_t ASize) { FBuffer.append(AData, ASize); }
  void Append(std::string_view AText) { FBuffer.append(AText); }

  // Takes the next complete line out of the buffer. TooLong when more than
  // kMaxLineLength bytes stand before the next LF (or arrived without one).
  TResult Next(std::string& ALine);

  // Bytes that arrived after the last line taken: the start of a data block.
  std::string& Pending() { return FBuffer; }
  std::size_t Size() const { return FBuffer.size(); }
  void Clear() { FBuffer.clear(); }

  // Offset of the first LF of the encoding in bytes, or npos.
  static std::size_t FindLineFeed(TTextEncoding AEncoding, std::string_view ABytes);

 private:
  TTextEncoding FEncoding;
  std::string FBuffer;
};

}  // namespace vexl
