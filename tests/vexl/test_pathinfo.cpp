/*
 * Checks the text form of a path record and its helpers: Parse and Join convert between
 * "path|size,age,attr[,subs]" and fields, the packed local time clamps and validates, attributes
 * are mapped, and wildcard masks are matched. Each test loops over a table and names the failing
 * input.
 */
#include <gtest/gtest.h>

#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace vexl {
namespace {

struct ParseCase {
  const char* text;
  TQXPathInfo want;
};

TEST(PathInfoParse, FieldsFromText) {
  // A field that is not a plain number, has spaces or overflows reads as 0, except the last, which
  // keeps its low 16 bits: 70000 gives 4464, -1 gives 65535. Text without "|" is only numbers.
  const ParseCase cases[] = {
      {"10,20,30", {"", 10, 20, 30, 0}},
      {"dir\\a.txt|5,6,7,8,9", {"dir\\a.txt", 5, 6, 7, 8}},
      {"dir\\a.txt|5x,6,7", {"dir\\a.txt", 0, 6, 7, 0}},
      {"a|b|1,2,3", {"a|b", 1, 2, 3, 0}},  // the last "|" splits
      {"|0,0,0", {"", 0, 0, 0, 0}},
      {"name|", {"name", 0, 0, 0, 0}},
      {"name|7", {"name", 7, 0, 0, 0}},
      {"", {"", 0, 0, 0, 0}},
      {"x|18446744073709551615,4294967295,4294967295,65535", {"x", UINT64_MAX, UINT32_MAX, UINT32_MAX, 65535}},
      {"x|18446744073709551616,4294967296,-1,70000", {"x", 0, 0, 0, 70000 & 0xFFFF}},
      {"x|1,2,3,-1", {"x", 1, 2, 3, 0xFFFF}},
      {"x| 1,2 ,3,", {"x", 0, 0, 3, 0}},
      {"\xC3\xA4\\\xE2\x82\xAC.txt|3,4,5", {"\xC3\xA4\\\xE2\x82\xAC.txt", 3, 4, 5, 0}},
  };
  for (const ParseCase& c : cases) {
    // Nonzero starting values show that Parse resets every field, so a missing field comes out
    // zero.
    TQXPathInfo p{"stale", 1, 1, 1, 1};
    const TQXPathInfo copy = p.Parse(c.text);
    EXPECT_EQ(p, c.want) << c.text;
    EXPECT_EQ(copy, p) << c.text;
  }
}

// The fourth number is written only when nonzero, so such a record keeps three fields.
TEST(PathInfoJoin, SubsOnlyWhenNotZero) {
  EXPECT_EQ((TQXPathInfo{"a\\b.txt", 1, 2, 32, 0}).Join(), "a\\b.txt|1,2,32");
  EXPECT_EQ((TQXPathInfo{"a\\b.txt", 1, 2, 32, 1}).Join(), "a\\b.txt|1,2,32,1");
  EXPECT_EQ((TQXPathInfo{"", 1024, 0, 0, 0}).Join(), "|1024,0,0");
  EXPECT_EQ((TQXPathInfo{"x", UINT64_MAX, UINT32_MAX, UINT32_MAX, 65535}).Join(),
            "x|18446744073709551615,4294967295,4294967295,65535");
}

// A path holding "|" survives because Parse splits at the last "|".
TEST(PathInfoJoin, RoundTrips) {
  const TQXPathInfo records[] = {
      {"", 0, 0, 0, 0},
      {"docs\\read me.txt", 123456789012ull, 0x5A8C6E21, 0x22, 0},
      {"a|b", 1, 2, 3, 3},
      {"dir\\sub\\", 0, kDosAgeMax, faDirectory, 2},
      {"\xE6\x97\xA5\xE6\x9C\xAC.bin", UINT64_MAX, UINT32_MAX, 0x3000, 65535},
  };
  for (const TQXPathInfo& r : records) {
    TQXPathInfo back;
    back.Parse(r.Join());
    EXPECT_EQ(back, r) << r.Join();
    EXPECT_EQ(back.Join(), r.Join());
  }
}

// Year minus 1980 sits from bit 25 up, then month, day, hour, minute and halved seconds;
// 1980-01-01 gives 0x00210000. Earlier times clamp to kDosAgeMin, times from 2108 on to
// kDosAgeMax.
TEST(DosAge, LimitsAndLayout) {
  const struct {
    LocalTime t;
    std::uint32_t age;
  } cases[] = {
      {{1979, 12, 31, 23, 59, 59}, kDosAgeMin},
      {{1601, 1, 1, 0, 0, 0}, kDosAgeMin},
      {{2108, 1, 1, 0, 0, 0}, kDosAgeMax},
      {{2107, 12, 31, 23, 59, 58}, 0xFF9FBF7D},  // the last one below the limit
      {{1980, 1, 1, 0, 0, 0}, 0x00210000},
      {{2024, 2, 29, 13, 45, 31}, (44u << 25) | (2u << 21) | (29u << 16) | (13u << 11) | (45u << 5) | 15u},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalTimeToDosAge(c.t), c.age) << c.t.Year;
}

// Both limits and values that are no date read back as a zero time. Seconds are kept in 2-second
// steps: 13:45:31 is stored as 15 and returns as 13:45:30.
TEST(DosAge, ReadingBack) {
  EXPECT_TRUE(DosAgeToLocalTime(kDosAgeMin).IsZero());
  EXPECT_TRUE(DosAgeToLocalTime(0).IsZero());
  EXPECT_TRUE(DosAgeToLocalTime(kDosAgeMax).IsZero());
  EXPECT_TRUE(DosAgeToLocalTime(0xFFFFFFFF).IsZero());
  EXPECT_TRUE(DosAgeToLocalTime(LocalTimeToDosAge({1979, 6, 1, 12, 0, 0})).IsZero());
  EXPECT_EQ(DosAgeToLocalTime(0x00210000), (LocalTime{1980, 1, 1, 0, 0, 0}));
  EXPECT_EQ(DosAgeToLocalTime(LocalTimeToDosAge({2024, 2, 29, 13, 45, 31})), (LocalTime{2024, 2, 29, 13, 45, 30}));
  EXPECT_EQ(DosAgeToLocalTime(LocalTimeToDosAge({2107, 12, 31, 23, 59, 58})),
            (LocalTime{2107, 12, 31, 23, 59, 58}));
  // Values that are no date: month 13, 30 February, hour 24.
  EXPECT_TRUE(DosAgeToLocalTime((44u << 25) | (13u << 21) | (1u << 16)).IsZero());
  EXPECT_TRUE(DosAgeToLocalTime((44u << 25) | (2u << 21) | (30u << 16)).IsZero());
  EXPECT_TRUE(DosAgeToLocalTime((44u << 25) | (2u << 21) | (1u << 16) | (24u << 11)).IsZero());
}

// A directory keeps only 0x10, and a value with neither 0x10 nor 0x20 gains 0x80: 0x01|0x04
// becomes 0x85.
TEST(AttributeMapping, Table) {
  const struct {
    std::uint32_t in, out;
  } cases[] = {
      {0x20 | 0x02 | 0x800, 0x22},
      {0x10, 0x10},
      {0x10 | 0x01 | 0x20, 0x10},
      {0x00, 0x80},
      {0x80, 0x80},
      {0x01 | 0x04, 0x85},
      {0x20 | 0x100 | 0x1000 | 0x2000, 0x120},
      {0x1000 | 0x2000, 0x3080},
      {0x20 | 0x400 | 0x40 | 0x4000 | 0x80000, 0x420},
      {0xFFFFFFFF & ~0x10u, 0x20 | 0x07 | 0x100 | 0x400},
  };
  for (const auto& c : cases) EXPECT_EQ(MapFileAttributes(c.in), c.out) << std::hex << c.in;
}

// "a*bc" must match "abcbc" by retrying later positions; "*.*" also matches a name with no dot.
// Case folds for ASCII only, so a UTF-8 letter and its capital differ.
TEST(Masks, WildcardsIgnoreAsciiCase) {
  const struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"readme.txt", "*", true},      {"readme", "*.*", true},       {"README.TXT", "*.txt", true},
      {"readme.txt", "read??.t*", true}, {"readme.txt", "read?.txt", false}, {"a", "?", true},
      {"", "?", false},               {"abc", "a*c", true},          {"abcbc", "a*bc", true},
      {"abcbd", "a*bc", false},       {"\xC3\xA4.txt", "\xC3\x84.txt", false}, {"x.tar.gz", "*.gz", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

}  // namespace
}  // namespace vexl
