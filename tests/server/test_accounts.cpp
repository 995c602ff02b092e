// The accounts file: salted slow hashes, never a password in clear.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "testutil.h"
#include "vexl/server.h"

namespace vexl {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr std::uint32_t kFast = 1000;  // keeps the tests quick; the tool uses the default

TEST(Accounts, VerifiesOnlyTheRightPasswordAndKeepsTheClass) {
  Accounts accounts;
  std::string error;
  ASSERT_TRUE(accounts.SetPassword("Alice", AccountClass::Admin, "s3cret pass", error, kFast)) << error;
  ASSERT_TRUE(accounts.SetPassword("bob", AccountClass::User, "hunter2", error, kFast)) << error;
  ASSERT_TRUE(accounts.SetPassword("guest", AccountClass::Anonymous, "guest", error, kFast)) << error;

  AccountClass cls = AccountClass::Anonymous;
  EXPECT_TRUE(accounts.Verify("Alice", "s3cret pass", cls));
  EXPECT_EQ(cls, AccountClass::Admin);
  EXPECT_TRUE(accounts.Verify("aLICE", "s3cret pass", cls)) << "names ignore the letter case";
  EXPECT_TRUE(accounts.Verify("bob", "hunter2", cls));
  EXPECT_EQ(cls, AccountClass::User);
  EXPECT_TRUE(accounts.Verify("guest", "guest", cls));
  EXPECT_EQ(cls, AccountClass::Anonymous);

  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"Alice", "s3cret Pass"}, {"Alice", "s3cret pass "}, {"Alice", ""}, {"bob", "s3cret pass"},
           {"carol", "hunter2"}, {"", ""}, {"Alice", std::string("s3cret pass\0", 12)}}) {
    SCOPED_TRACE(name + "/" + password);
    EXPECT_FALSE(accounts.Verify(name, password, cls));
  }
}

TEST(Accounts, FileHoldsSaltedHashesOnlyAndReadsBack) {
  TempDir dir;
  const std::string path = dir.Path("accounts");
  Accounts accounts;
  std::string error;
  ASSERT_TRUE(accounts.SetPassword("alice", AccountClass::User, "correct horse", error, kFast));
  ASSERT_TRUE(accounts.SetPassword("bob", AccountClass::User, "correct horse", error, kFast));
  ASSERT_TRUE(accounts.Save(path, error)) << error;

  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_EQ(text.find("636f727265637420686f727365"), std::string::npos) << "not even in hexadecimal";
  ASSERT_EQ(accounts.Items().size(), 2u);
  EXPECT_NE(accounts.Items()[0].Salt, accounts.Items()[1].Salt);
  EXPECT_NE(accounts.Items()[0].Hash, accounts.Items()[1].Hash) << "same password, different salt, different hash";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Accounts loaded;
  ASSERT_TRUE(loaded.Load(path, error)) << error;
  AccountClass cls;
  EXPECT_TRUE(loaded.Verify("bob", "correct horse", cls));
  EXPECT_FALSE(loaded.Verify("bob", "wrong horse", cls));

  // A new password replaces the old one.
  ASSERT_TRUE(loaded.SetPassword("BOB", AccountClass::Admin, "battery staple", error, kFast));
  EXPECT_EQ(loaded.Items().size(), 2u);
  EXPECT_FALSE(loaded.Verify("bob", "correct horse", cls));
  EXPECT_TRUE(loaded.Verify("bob", "battery staple", cls));
  EXPECT_EQ(cls, AccountClass::Admin);
}

TEST(Accounts, DefaultIterationCountIsSlow) {
  Accounts accounts;
  std::string error;
  ASSERT_TRUE(accounts.SetPassword("a", AccountClass::User, "pw", error));
  EXPECT_GE(accounts.Items()[0].Iterations, 100000u);
  EXPECT_EQ(accounts.Items()[0].Salt.size(), 16u);
}

TEST(Accounts, RefusesBadNamesAndEmptyPasswords) {
  Accounts accounts;
  std::string error;
  for (const std::string& name : std::vector<std::string>{"", "a:b", "a\nb", std::string(129, 'n'), "\xFF"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(accounts.SetPassword(name, AccountClass::User, "pw", error, kFast));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(accounts.SetPassword("a", AccountClass::User, "", error, kFast));
  EXPECT_FALSE(accounts.SetPassword("a", AccountClass::User, std::string("pw\0", 3), error, kFast));
  EXPECT_TRUE(accounts.SetPassword("<INSTALL>", AccountClass::Anonymous, "x", error, kFast)) << error;
}

TEST(Accounts, MalformedFileIsRefusedWithTheLine) {
  const std::string good =
      "alice:USER:pbkdf2-sha256:1000:00112233445566778899aabbccddeeff:"
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
  struct TBad {
    std::string Text, Expect;
  };
  const std::vector<TBad> cases = {
      {"# comment\n\nalice:USER:pbkdf2-sha256:1000:0011\n", "line 3"},
      {"alice:ROOT:pbkdf2-sha256:1000:00112233445566778899aabbccddeeff:" + std::string(64, '0') + "\n", "ROOT"},
      {"alice:USER:md5:1000:00112233445566778899aabbccddeeff:" + std::string(64, '0') + "\n", "md5"},
      {"alice:USER:pbkdf2-sha256:10:00112233445566778899aabbccddeeff:" + std::string(64, '0') + "\n", "iteration"},
      {"alice:USER:pbkdf2-sha256:1000:zz:" + std::string(64, '0') + "\n", "salt"},
      {"alice:USER:pbkdf2-sha256:1000:00112233445566778899aabbccddeeff:0011\n", "hash"},
      {good + "ALICE" + good.substr(5), "twice"},
  };
  for (const TBad& c : cases) {
    SCOPED_TRACE(c.Text);
    Accounts accounts;
    std::string error;
    EXPECT_FALSE(accounts.Parse(c.Text, error));
    EXPECT_NE(error.find(c.Expect), std::string::npos) << error;
  }
  Accounts accounts;
  std::string error;
  EXPECT_TRUE(accounts.Parse("# c\n" + good, error)) << error;
  EXPECT_EQ(accounts.Items().size(), 1u);
  TempDir dir;
  EXPECT_FALSE(accounts.Load(dir.Path("missing"), error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace vexl
