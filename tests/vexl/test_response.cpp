/*
 * Drives TQXResponse::Parse through a table of lines and checks the three fields it fills. Only a
 * line that starts with '>' yields a word, which runs up to the first "::", and the rest is kept
 * whole as Params. Trailing blanks and control bytes are trimmed. Value keeps the passed default
 * unless the text is a whole 64-bit integer in range.
 */
#include <gtest/gtest.h>

#include "vexl/response.h"

namespace vexl {
namespace {

struct ParseCase {
  const char* line;
  std::int64_t def;
  const char* protocol;
  const char* params;
  std::int64_t value;
};

class ResponseParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ResponseParse, SplitsWordInformationAndValue) {
  const ParseCase& c = GetParam();
  TQXResponse r;
  // Stale values in every field show that Parse overwrites all three, even for a line with no word
  // or no number.
  r.Protocol = "stale";
  r.Params = "stale";
  r.Value = 99;
  r.Parse(c.line, c.def);
  EXPECT_EQ(r.Protocol, c.protocol);
  EXPECT_EQ(r.Params, c.params);
  EXPECT_EQ(r.Value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ResponseParse,
    ::testing::Values(
        ParseCase{">UPLOAD::docs\\a b.txt|1024,1234567,32", -1, ">UPLOAD", "docs\\a b.txt|1024,1234567,32", -1},
        ParseCase{">POSITION::1024   ", -1, ">POSITION", "1024", 1024},
        ParseCase{">READY", 7, ">READY", "", 7},
        ParseCase{">READY\r", 7, ">READY", "", 7},
        ParseCase{">WAIT::step::two", 0, ">WAIT", "step::two", 0},
        ParseCase{">SUCCESSED::", 5, ">SUCCESSED", "", 5},
        ParseCase{"a > b::c", 3, "", "a > b::c", 3},
        ParseCase{"-42", 0, "", "-42", -42},
        ParseCase{"  17", 0, "", "  17", 0},  // nothing is trimmed on the left
        ParseCase{"12abc", -9, "", "12abc", -9},
        ParseCase{"9223372036854775807", 0, "", "9223372036854775807", INT64_MAX},
        ParseCase{"9223372036854775808", 1, "", "9223372036854775808", 1},  // overflow
        ParseCase{"-9223372036854775808", 0, "", "-9223372036854775808", INT64_MIN},
        ParseCase{"", 4, "", "", 4},
        ParseCase{"\t \x01", 4, "", "", 4},
        ParseCase{">ready", 0, ">ready", "", 0},  // words keep their case
        ParseCase{">IDENT::18446744073709551615", -1, ">IDENT", "18446744073709551615", -1},
        ParseCase{">::x", 0, ">", "x", 0},
        ParseCase{"> READY", 0, "> READY", "", 0}));

}  // namespace
}  // namespace vexl
