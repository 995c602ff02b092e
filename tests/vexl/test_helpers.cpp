// Small helpers: hexadecimal text, day numbers, code pages.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vexl/daynumber.h"
#include "vexl/hex.h"
#include "vexl/text.h"

namespace vexl {
namespace {

// Each case gives raw bytes with their lower- and upper-case hex. Decoding both spellings back to
// the same bytes shows FromHex accepts either case.
TEST(Hex, BytesToTextAndBack) {
  const struct {
    std::string bytes;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"", "", ""},
      {std::string("\x00", 1), "00", "00"},
      {"\x01\xab\xff", "01abff", "01ABFF"},
      {"MD5", "4d4435", "4D4435"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(ToHex(c.bytes), c.lower);
    EXPECT_EQ(ToHex(c.bytes, HexCase::Upper), c.upper);
    ASSERT_TRUE(FromHex(c.lower).has_value());
    EXPECT_EQ(*FromHex(c.lower), c.bytes);
    EXPECT_EQ(*FromHex(c.upper), c.bytes);
    EXPECT_TRUE(IsHexText(c.upper));
  }
  // An odd digit count, a non-hex digit and a leading or trailing space each make FromHex fail. It
  // takes exact pairs with no trimming.
  for (const char* bad : {"0", "0g", "abc", "zz", " 00", "00 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FromHex(bad).has_value());
  }
  EXPECT_FALSE(IsHexText("12-4"));
  // HexDigitValue maps a digit to 0..15 and anything else, upper-case G included, to -1.
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('G'), -1);
}

// Day 0 is 1899-12-30, so 1899-12-31 is day 1 and 1900-01-01 is day 2. Each row checks both
// directions: the date gives the number, and the number gives back the same ISO text.
TEST(DayNumber, CalendarDatesAndText) {
  const struct {
    int y;
    unsigned m, d;
    std::int32_t number;
    const char* text;
  } cases[] = {
      {1899, 12, 30, 0, "1899-12-30"},
      {1900, 1, 1, 2, "1900-01-01"},
      {1970, 1, 1, 25569, "1970-01-01"},
      {2000, 2, 29, 36585, "2000-02-29"},
      {2026, 12, 13, 46369, "2026-12-13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DayNumberOf(c.y, c.m, c.d), c.number);
    EXPECT_EQ(DayNumberText(c.number), c.text);
  }
  // The real date changes from run to run, so only loose bounds are checked.
  const std::int32_t today = TodayDayNumber();
  EXPECT_GT(today, DayNumberOf(2026, 1, 1));
  EXPECT_LT(today, DayNumberOf(2200, 1, 1));
}

// n separators always give n + 1 fields. For example, ",a,,b," has four separators and gives five
// fields, three of them empty. Empty text still gives one empty field, and a different separator
// leaves commas inside a field.
TEST(SplitText, EverySeparatorMakesAFieldEmptyOnesIncluded) {
  using Fields = std::vector<std::string_view>;
  const struct {
    std::string_view Text;
    char Separator;
    Fields Expected;
  } cases[] = {
      {"", ',', {""}},
      {"one", ',', {"one"}},
      {"1,2,3", ',', {"1", "2", "3"}},
      {",a,,b,", ',', {"", "a", "", "b", ""}},
      {"name:USER:x", ':', {"name", "USER", "x"}},
      {"a,b:c", ':', {"a,b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitText(c.Text, c.Separator), c.Expected) << c.Text;
}

// lossless starts false, so the test proves the call sets it to true for plain ASCII in both code
// pages.
TEST(CodePage, AsciiIsLosslessEverywhere) {
  for (const CodePage page : {CodePage::Ansi, CodePage::Oem}) {
    bool lossless = false;
    EXPECT_EQ(ToCodePage("C:\\Temp\\Setup 20%.exe", page, &lossless), "C:\\Temp\\Setup 20%.exe");
    EXPECT_TRUE(lossless);
    EXPECT_EQ(FromCodePage("plain", page), "plain");
  }
}

TEST(CodePage, ACharacterOutsideTheCodePageIsReportedLost) {
#ifdef _WIN32
  // Wine's default ANSI and OEM code pages are Western: no CJK, and no
  // best-fit "A" for a Cyrillic or Greek letter either.
  for (const CodePage page : {CodePage::Ansi, CodePage::Oem}) {
    // lossless starts true, so the check below proves the conversion clears it when a character
    // cannot be represented.
    bool lossless = true;
    const std::string out = ToCodePage("a\xe6\x97\xa5.exe", page, &lossless);
    EXPECT_FALSE(lossless);
    // The unrepresentable character becomes a single '?', and the rest of the name is kept as it
    // was.
    EXPECT_EQ(out, "a?.exe");
  }
#else
  // Off Windows, the same bytes pass through unchanged and count as lossless.
  bool lossless = false;
  EXPECT_EQ(ToCodePage("a\xe6\x97\xa5.exe", CodePage::Ansi, &lossless), "a\xe6\x97\xa5.exe");
  EXPECT_TRUE(lossless) << "natively the system's text is UTF-8";
#endif
}

}  // namespace
}  // namespace vexl
