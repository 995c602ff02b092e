// The version rule of an unattended update and the choice of the product
// that updates the installed one.
#include <gtest/gtest.h>

#include "version.h"

using namespace vexl::engine;

TEST(VersionRule, ComparesPartByPartAsNumbers) {
  struct Case {
    const char* candidate;
    const char* installed;
    int sign;
  } cases[] = {
      {"2.9", "2.10", -1},      // 9 < 10 as numbers, not as text
      {"2.10", "2.9", 1},
      {"1.2", "1.2.0", 0},      // padded with 0
      {"1.2.1", "1.2", 1},
      {"1.2", "1.2.1", -1},
      {"1.x", "1.0", 0},        // not a number counts as 0
      {"1.x", "1.1", -1},
      {"1..3", "1.0.3", 0},     // an empty part is 0
      {"010.1", "10.1", 0},
      {"3", "2.99", 1},
      {"", "", 0},
      {"1.-1", "1.0", -1},
      {" 1", "1", -1},          // a blank makes it no number
      {"1.+7", "1.7", 0},
      {"1.+-7", "1.0", 0},
      // Parts beyond 64 bits are numbers too: the longer digit string is the
      // larger, leading zeros aside.
      {"1.99999999999999999999", "1.5", 1},
      {"1.5", "1.99999999999999999999", -1},
      {"1.18446744073709551616", "1.18446744073709551615", 1},  // 2^64 against 2^64 - 1
      {"1.99999999999999999998", "1.99999999999999999999", -1},
      {"1.000000000000000000000000000007", "1.7", 0},
      {"1.000000000000000000000000000000", "1", 0},
      {"1.-99999999999999999999", "1.-9", -1},
      {"1.-00000000000000000000", "1.0", 0},
      {"1.99999999999999999999x", "1.0", 0},  // still not a number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " vs " + c.installed);
    const int r = CompareVersions(c.candidate, c.installed);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  EXPECT_TRUE(VersionParts("").empty());
  EXPECT_EQ(VersionParts("1."), (std::vector<std::string>{"1", ""}));
}

TEST(VersionRule, ChoosesTheFirstMatchingProduct) {
  const std::vector<TUpdateCandidate> list = {
      {"Other", "9.0", ""},
      {"APP", "2.9", ""},       // first match: decides alone
      {"app", "3.0", ""},
      {"Reduce", "1.0", "true"},
      {"Strict", "1.0", "yes"},
      {"Same", "2.0", ""},
      {"Long", "1.99999999999999999999", ""},
  };
  struct Case {
    const char* key;
    const char* installed;
    std::optional<std::size_t> chosen;
  } cases[] = {
      {"app", "2.9", 1},          // equal versions are accepted
      {"app", "2.8", 1},
      {"app", "2.10", std::nullopt},  // older: rejected, the later "app" is not considered
      {"reduce", "5.0", 3},       // "true" in small letters allows an older version
      {"strict", "5.0", std::nullopt},
      {"same", "2", 5},
      {"long", "1.5", 6},
      {"long", "1.100000000000000000000", std::nullopt},
      {"missing", "1.0", std::nullopt},
      {"", "1.0", std::nullopt},  // no key: no match
      {"app", "", std::nullopt},  // no version parts: no match
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.installed);
    EXPECT_EQ(ChooseUpdate(list, c.key, c.installed), c.chosen);
  }
}
