// The error value: success and failure, system errors with their text,
// context prefixes, and Expected.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "vexl/error.h"

namespace vexl {
namespace {

// Half fails for any odd n, negative ones included, because n % 2 is then 1 or -1. Otherwise it
// returns n / 2. Both an Error and an int convert into Expected<int>. For example, Half(3) carries
// "cannot halve 3: it is odd" and Half(4) holds 2.
Expected<int> Half(int n) {
  if (n % 2) return Error::Fail("cannot halve " + std::to_string(n) + ": it is odd");
  return n / 2;
}

TEST(Error, SuccessAndFailure) {
  const Error ok = Error::Ok();
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok.failed());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(ok.Context("placing x").Message(), "") << "context never turns success into failure";

  const Error e = Error::Fail("cannot place a.dll: the target is a folder");
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(e.OSCode(), 0);
  // Context returns a new Error whose message is the given text, ": ", and then the old message.
  // The OS code is untouched.
  EXPECT_EQ(e.Context("updating Demo").Message(), "updating Demo: cannot place a.dll: the target is a folder");
  EXPECT_EQ(e.Message(), "cannot place a.dll: the target is a folder") << "a copy gets the context, not the original";
}

TEST(Error, SystemErrorsCarryTheirCodeAndText) {
#ifdef _WIN32
  const std::int32_t code = ERROR_FILE_NOT_FOUND;
  // The last error is set to a value that differs from code, so the check below shows that System
  // without a code captures the current error, not a fixed one.
  SetLastError(ERROR_ACCESS_DENIED);
  const Error captured = Error::System("cannot open x");
  EXPECT_EQ(captured.OSCode(), std::int32_t(ERROR_ACCESS_DENIED));
#else
  const std::int32_t code = ENOENT;
  errno = EACCES;
  const Error captured = Error::System("cannot open x");
  EXPECT_EQ(captured.OSCode(), EACCES);
#endif
  // The captured message must start with the caller's text and ": " and then carry some system
  // text after it.
  EXPECT_GT(captured.Message().size(), std::string("cannot open x: ").size());
  EXPECT_EQ(captured.Message().rfind("cannot open x: ", 0), 0u) << captured.Message();

  const Error e = Error::System("cannot open y", code);
  EXPECT_EQ(e.OSCode(), code);
  // With an explicit code, the message is the caller's text, ": ", and exactly
  // SystemErrorText(code).
  EXPECT_EQ(e.Message(), "cannot open y: " + SystemErrorText(code));
  EXPECT_FALSE(SystemErrorText(code).empty());
  EXPECT_NE(SystemErrorText(code).back(), '.') << "no sentence stop in the middle of a message";
  EXPECT_FALSE(SystemErrorText(0x7ffffff0).empty()) << "an unknown code still has a text";
}

TEST(Error, ExpectedHoldsAValueOrTheReason) {
  const struct {
    int in;
    bool ok;
    int value;
    const char* message;
  } cases[] = {
      {4, true, 2, ""},
      {0, true, 0, ""},
      {3, false, 0, "cannot halve 3: it is odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Expected<int> r = Half(c.in);
    EXPECT_EQ(bool(r), c.ok);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(r.value_or(-1), c.ok ? c.value : -1);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    }
  }
}

}  // namespace
}  // namespace vexl
