/*
 * Tests how text encodings are named, how text turns into wire bytes and back, and how LineBuffer
 * cuts lines from the bytes it receives. EncodeText and EncodeLine turn UTF-8 text into bytes of
 * one TTextEncoding, and DecodeText turns such bytes back into UTF-8. A LineBuffer is given raw
 * bytes through Append. Each Next call returns one decoded line, asks for more bytes, or reports a
 * line that is too long. Bytes after a line stay pending, and the encoding may change between
 * lines.
 */
#include <gtest/gtest.h>

#include "testutil.h"
#include "vexl/response.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vexl {
namespace {

using test::Hex;

// Names match without regard to case, and several spellings select the same encoding. Any name not
// in the table falls back to Default, and that includes "UTF-8" with its hyphen and the empty
// string.
TEST(EncodingNames, NameToEncodingIgnoresCaseAndFallsBackToDefault) {
  const struct {
    const char* name;
    TTextEncoding enc;
  } cases[] = {
      {"Default", TTextEncoding::Default},   {"OSDefault", TTextEncoding::Default},
      {"osdefault", TTextEncoding::Default}, {"8Bit", TTextEncoding::EightBit},
      {"8bit", TTextEncoding::EightBit},     {"ASCII", TTextEncoding::ASCII},
      {"ascii", TTextEncoding::ASCII},       {"UTF16BE", TTextEncoding::UTF16BE},
      {"BigEndianUnicode", TTextEncoding::UTF16BE}, {"bigendianunicode", TTextEncoding::UTF16BE},
      {"UTF16LE", TTextEncoding::UTF16LE},   {"Unicode", TTextEncoding::UTF16LE},
      {"UNICODE", TTextEncoding::UTF16LE},   {"UTF7", TTextEncoding::UTF7},
      {"utf8", TTextEncoding::UTF8},         {"UTF8", TTextEncoding::UTF8},
      {"UTF-8", TTextEncoding::Default},     {"", TTextEncoding::Default},
      {"Latin1", TTextEncoding::Default},    {"Unknown", TTextEncoding::Default},
  };
  for (const auto& c : cases) EXPECT_EQ(TextEncodingFromName(c.name), c.enc) << c.name;
}

// Each encoding has one wire name, even where several names lead to it: UTF16LE is written as
// "Unicode", though "UTF16LE" is also accepted. The loop checks that the written name always reads
// back as the same encoding.
TEST(EncodingNames, WireNamesAndTheirAsymmetry) {
  EXPECT_EQ(TextEncodingName(TTextEncoding::UTF16LE), "Unicode");
  EXPECT_EQ(TextEncodingName(TTextEncoding::UTF16BE), "UTF16BE");
  EXPECT_EQ(TextEncodingName(TTextEncoding::EightBit), "8Bit");
  EXPECT_EQ(TextEncodingName(TTextEncoding::Default), "Default");
  EXPECT_EQ(TextEncodingName(TextEncodingFromName("no such name")), "Default");
  // Every wire name selects its own encoding again.
  for (TTextEncoding e : {TTextEncoding::Default, TTextEncoding::EightBit, TTextEncoding::ASCII,
                          TTextEncoding::UTF16BE, TTextEncoding::UTF16LE, TTextEncoding::UTF7,
                          TTextEncoding::UTF8})
    EXPECT_EQ(TextEncodingFromName(TextEncodingName(e)), e) << TextEncodingName(e);
}

// EncodeLine appends CR LF to the text and encodes the whole line. Seven cases share the text
// ">READY" and differ only in the encoding.
TEST(LineBytes, ReadyInEveryEncoding) {
  const struct {
    TTextEncoding enc;
    const char* hex;
  } cases[] = {
      {TTextEncoding::UTF16LE, "3E 00 52 00 45 00 41 00 44 00 59 00 0D 00 0A 00"},
      {TTextEncoding::UTF16BE, "00 3E 00 52 00 45 00 41 00 44 00 59 00 0D 00 0A"},
      {TTextEncoding::UTF8, "3E 52 45 41 44 59 0D 0A"},
      {TTextEncoding::ASCII, "3E 52 45 41 44 59 0D 0A"},
      {TTextEncoding::EightBit, "3E 52 45 41 44 59 0D 0A"},
      {TTextEncoding::Default, "3E 52 45 41 44 59 0D 0A"},
      // ">" is no direct character of UTF-7: it travels in base64.
      {TTextEncoding::UTF7, "2B 41 44 34 2D 52 45 41 44 59 0D 0A"},
  };
  // Each failure is labelled with the encoding's wire name.
  for (const auto& c : cases)
    EXPECT_EQ(Hex(EncodeLine(c.enc, ">READY")), c.hex) << TextEncodingName(c.enc);
}

TEST(LineBytes, NonAsciiText) {
  // The input is UTF-8 in memory. U+20AC becomes "AC 20" in UTF-16LE. EightBit keeps U+00FC as the
  // single byte FC, but it turns the euro sign into "?" (3F), and ASCII replaces both characters.
  const std::string text = "G\xC3\xBC\x6C\xE2\x82\xAC";  // "Gül€"
  EXPECT_EQ(Hex(EncodeText(TTextEncoding::UTF8, text)), "47 C3 BC 6C E2 82 AC");
  EXPECT_EQ(Hex(EncodeText(TTextEncoding::UTF16LE, text)), "47 00 FC 00 6C 00 AC 20");
  EXPECT_EQ(Hex(EncodeText(TTextEncoding::UTF16BE, text)), "00 47 00 FC 00 6C 20 AC");
  EXPECT_EQ(Hex(EncodeText(TTextEncoding::EightBit, text)), "47 FC 6C 3F");
  EXPECT_EQ(Hex(EncodeText(TTextEncoding::ASCII, text)), "47 3F 6C 3F");
  // A character beyond the BMP is one "?" in a one-byte encoding.
  EXPECT_EQ(EncodeText(TTextEncoding::ASCII, "a\xF0\x9F\x98\x80z"), "a?z");
  // U+1F600 lies outside the BMP, so UTF-16 writes it as the surrogate pair D83D DE00, which is
  // "3D D8 00 DE" in little-endian order.
  EXPECT_EQ(Hex(EncodeText(TTextEncoding::UTF16LE, "\xF0\x9F\x98\x80")), "3D D8 00 DE");
}

// Each case must both encode to the given UTF-7 and decode back from it. A literal "+" is written
// as "+-", so "1 + 1" becomes "1 +- 1".
TEST(LineBytes, Utf7FollowsItsRfc) {
  const struct {
    const char* text;
    const char* utf7;
  } cases[] = {
      {"Hi Mom -\xE2\x98\xBA-!", "Hi Mom -+Jjo--+ACE-"},
      {"A\xE2\x89\xA2\xCE\x91.", "A+ImIDkQ-."},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "+ZeVnLIqe-"},
      {"1 + 1", "1 +- 1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeText(TTextEncoding::UTF7, c.text), c.utf7) << c.text;
    EXPECT_EQ(DecodeText(TTextEncoding::UTF7, c.utf7), c.text) << c.utf7;
  }
  // A block may also end without "-".
  EXPECT_EQ(DecodeText(TTextEncoding::UTF7, "+AGEAYgBj"), "abc");
}

TEST(LineBytes, EveryEncodingRoundTripsWhatItCanHold) {
  // The string mixes backslashes, "|", ",", "ä", "€", a character outside the BMP, "+" and "~".
  // Only the four Unicode encodings can hold all of these, so only they are checked for a round
  // trip.
  const std::string full = "Path \\dir\\f\xC3\xA4le|12,34 \xE2\x82\xAC \xF0\x9F\x98\x80 +~";
  for (TTextEncoding e : {TTextEncoding::UTF16BE, TTextEncoding::UTF16LE, TTextEncoding::UTF7, TTextEncoding::UTF8})
    EXPECT_EQ(DecodeText(e, EncodeText(e, full)), full) << TextEncodingName(e);
  // Every character here is at or below U+00FF, which EightBit stores as one byte each.
  const std::string latin = "caf\xC3\xA9 \xC3\xBF";
  EXPECT_EQ(DecodeText(TTextEncoding::EightBit, EncodeText(TTextEncoding::EightBit, latin)), latin);
  // When decoding ASCII, a byte above 0x7F becomes "?".
  EXPECT_EQ(DecodeText(TTextEncoding::ASCII, "a\xE9z"), "a?z");
}

// On Windows, Default uses the ANSI code page that GetACP reports. Exact bytes are checked only
// for code page 1252. On other platforms Default leaves UTF-8 bytes unchanged.
TEST(LineBytes, DefaultIsTheSystemCodePage) {
  const std::string eacute = "\xC3\xA9";
#ifdef _WIN32
  const UINT acp = GetACP();
  if (acp == 1252) {
    EXPECT_EQ(Hex(EncodeText(TTextEncoding::Default, eacute)), "E9");
    EXPECT_EQ(DecodeText(TTextEncoding::Default, "\x80"), "\xE2\x82\xAC");  // 0x80 is the euro sign
  } else {
    // On another code page the test only asserts that the encoded bytes differ from the UTF-8
    // input.
    EXPECT_NE(EncodeText(TTextEncoding::Default, eacute), eacute) << "code page " << acp;
  }
  EXPECT_EQ(DecodeText(TTextEncoding::Default, EncodeText(TTextEncoding::Default, "ASCII ok")), "ASCII ok");
#else
  EXPECT_EQ(EncodeText(TTextEncoding::Default, eacute), eacute);
#endif
}

LineBuffer::TResult NextLine(LineBuffer& b, std::string& line) { return b.Next(line); }

// A line ends at LF. Trailing spaces, tabs and the CR are trimmed, while leading spaces are kept.
// "three" has no LF yet, so it gives NeedMore until CR LF arrives, and afterwards nothing is left
// in the buffer.
TEST(LineCutting, LinesEndAtLineFeedWithCrDroppedAndRightTrim) {
  for (TTextEncoding e : {TTextEncoding::UTF8, TTextEncoding::UTF16LE, TTextEncoding::UTF16BE, TTextEncoding::UTF7,
                          TTextEncoding::EightBit}) {
    LineBuffer b(e);
    b.Append(EncodeText(e, ">SERVER::one  \t\r\n  two\nthree"));
    std::string line;
    ASSERT_EQ(NextLine(b, line), LineBuffer::TResult::Line) << TextEncodingName(e);
    EXPECT_EQ(line, ">SERVER::one");
    ASSERT_EQ(NextLine(b, line), LineBuffer::TResult::Line);
    EXPECT_EQ(line, "  two");
    EXPECT_EQ(NextLine(b, line), LineBuffer::TResult::NeedMore);
    b.Append(EncodeText(e, "\r\n"));
    ASSERT_EQ(NextLine(b, line), LineBuffer::TResult::Line);
    EXPECT_EQ(line, "three");
    EXPECT_EQ(b.Size(), 0u);
  }
}

// In UTF-16 only a whole code unit equal to 0x000A ends a line. In the LE bytes, "0D 0A" is
// U+0A0D, "41 0A" is U+0A41 and "00 42" is U+4200, and only the final "0A 00" is LF. In the BE
// bytes, "0A 00" is U+0A00 and "00 0A" is the LF.
TEST(LineCutting, Utf16LineFeedOnlyOnWholeCodeUnits) {
  // U+0A0D, U+0D0A and a 0A byte pair straddling two units are no line ends.
  LineBuffer le(TTextEncoding::UTF16LE);
  le.Append(std::string("\x0D\x0A\x41\x0A\x00\x42\x0A\x00", 8));
  std::string line;
  ASSERT_EQ(le.Next(line), LineBuffer::TResult::Line);
  EXPECT_EQ(line, "\xE0\xA8\x8D\xE0\xA9\x81\xE4\x88\x80");  // U+0A0D U+0A41 U+4200
  LineBuffer be(TTextEncoding::UTF16BE);
  be.Append(std::string("\x0A\x00\x00\x0A", 4));
  ASSERT_EQ(be.Next(line), LineBuffer::TResult::Line);
  EXPECT_EQ(line, "\xE0\xA8\x80");  // U+0A00
}

TEST(LineCutting, BytesAfterTheLineStayForADataBlock) {
  LineBuffer b;
  // The 20 bytes are 13 for the line, then a 4-byte count of 3, then "abc". Next must leave the
  // last 7 bytes undecoded in Pending so that a block reader can take them raw.
  b.Append(std::string(">RECEIVE::3\r\n\x00\x00\x00\x03" "abc", 20));
  std::string line;
  ASSERT_EQ(b.Next(line), LineBuffer::TResult::Line);
  EXPECT_EQ(line, ">RECEIVE::3");
  EXPECT_EQ(b.Pending(), std::string("\x00\x00\x00\x03" "abc", 7));
}

// The limit counts encoded bytes before the LF, including any CR. In UTF-8, kMaxLineLength
// characters pass, but the same count with a CR is one byte over. In UTF-16 each character takes
// two bytes, so kMaxLineLength / 2 characters fill the limit exactly.
TEST(LineCutting, LengthLimit) {
  const struct {
    TTextEncoding enc;
    std::size_t chars;
    bool withCr;
    LineBuffer::TResult want;
  } cases[] = {
      {TTextEncoding::UTF8, kMaxLineLength, false, LineBuffer::TResult::Line},
      {TTextEncoding::UTF8, kMaxLineLength - 1, true, LineBuffer::TResult::Line},
      {TTextEncoding::UTF8, kMaxLineLength, true, LineBuffer::TResult::TooLong},
      {TTextEncoding::UTF8, kMaxLineLength + 1, false, LineBuffer::TResult::TooLong},
      {TTextEncoding::UTF16LE, kMaxLineLength / 2, false, LineBuffer::TResult::Line},
      {TTextEncoding::UTF16LE, kMaxLineLength / 2 + 1, false, LineBuffer::TResult::TooLong},
      {TTextEncoding::UTF16BE, kMaxLineLength / 2 - 1, true, LineBuffer::TResult::Line},
  };
  for (const auto& c : cases) {
    LineBuffer b(c.enc);
    b.Append(EncodeText(c.enc, std::string(c.chars, 'x') + (c.withCr ? "\r\n" : "\n")));
    std::string line;
    EXPECT_EQ(b.Next(line), c.want) << TextEncodingName(c.enc) << " " << c.chars;
  }
}

// With no LF, exactly kMaxLineLength bytes still wait for one. One more byte is reported as
// TooLong at once.
TEST(LineCutting, EndlessLineWithoutLineFeedIsTooLongOnceOverTheLimit) {
  LineBuffer b;
  std::string line;
  b.Append(std::string(kMaxLineLength, 'x'));
  EXPECT_EQ(b.Next(line), LineBuffer::TResult::NeedMore);  // the LF may still come
  b.Append("x");
  EXPECT_EQ(b.Next(line), LineBuffer::TResult::TooLong);
}

// Both lines are appended while the buffer decodes UTF-8. Next decodes only the first line, so
// switching the encoding before the second Next makes the remaining bytes decode as UTF-16LE.
TEST(LineCutting, SwitchingEncodingBetweenLines) {
  LineBuffer b(TTextEncoding::UTF8);
  b.Append(">SUCCESSED\r\n");
  b.Append(EncodeLine(TTextEncoding::UTF16LE, ">READY"));
  std::string line;
  ASSERT_EQ(b.Next(line), LineBuffer::TResult::Line);
  EXPECT_EQ(line, ">SUCCESSED");
  b.SetEncoding(TTextEncoding::UTF16LE);
  ASSERT_EQ(b.Next(line), LineBuffer::TResult::Line);
  EXPECT_EQ(line, ">READY");
}

}  // namespace
}  // namespace vexl
