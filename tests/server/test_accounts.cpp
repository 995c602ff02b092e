// The accounts file: salted slow hashes, never a password in clear.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "testutil.h"
#include "server/accounts.h"

namespace vexl {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The iteration count these tests pass to SetPassword. The test at 183 checks that the default is
// at least 100000.
constexpr std::uint32_t kFast = 1000;  // keeps the tests quick; the tool uses the default

TEST(Accounts, VerifiesOnlyTheRightPasswordAndKeepsTheClass) {
  Accounts accounts;
  Error e = accounts.SetPassword("Alice", AccountClass::Admin, "s3cret pass", kFast);
  ASSERT_TRUE(e.ok()) << e.Message();
  e = accounts.SetPassword("bob", AccountClass::User, "hunter2", kFast);
  ASSERT_TRUE(e.ok()) << e.Message();
  e = accounts.SetPassword("guest", AccountClass::Anonymous, "guest", kFast);
  ASSERT_TRUE(e.ok()) << e.Message();

  std::optional<AccountClass> cls = accounts.Verify("Alice", "s3cret pass");
  EXPECT_TRUE(cls);
  EXPECT_EQ(cls, AccountClass::Admin);
  // The name lookup folds letter case; the password comparison does not.
  EXPECT_TRUE(accounts.Verify("aLICE", "s3cret pass")) << "names ignore the letter case";
  cls = accounts.Verify("bob", "hunter2");
  EXPECT_TRUE(cls);
  EXPECT_EQ(cls, AccountClass::User);
  cls = accounts.Verify("guest", "guest");
  EXPECT_TRUE(cls);
  EXPECT_EQ(cls, AccountClass::Anonymous);

  // Each pair differs from a stored account in one detail: letter case, a trailing blank, an empty
  // password, another account's password, an unknown name, an empty name, or a trailing NUL. The
  // explicit length 12 keeps the NUL, which a plain literal would drop.
  for (const auto& [name, password] : std::vector<std::pair<std::string, std::string>>{
           {"Alice", "s3cret Pass"}, {"Alice", "s3cret pass "}, {"Alice", ""}, {"bob", "s3cret pass"},
           {"carol", "hunter2"}, {"", ""}, {"Alice", std::string("s3cret pass\0", 12)}}) {
    SCOPED_TRACE(name + "/" + password);
    EXPECT_FALSE(accounts.Verify(name, password));
  }
}

TEST(Accounts, FileHoldsSaltedHashesOnlyAndReadsBack) {
  TempDir dir;
  const std::string path = dir.Path("accounts");
  Accounts accounts;
  ASSERT_TRUE(accounts.SetPassword("alice", AccountClass::User, "correct horse", kFast).ok());
  ASSERT_TRUE(accounts.SetPassword("bob", AccountClass::User, "correct horse", kFast).ok());
  const Error saved = accounts.Save(path);
  ASSERT_TRUE(saved.ok()) << saved.Message();

  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_EQ(text.find("636f727265637420686f727365"), std::string::npos) << "not even in hexadecimal";
  ASSERT_EQ(accounts.Items().size(), 2u);
  // Both accounts have the same password, so only distinct salts can make the stored hashes
  // differ.
  EXPECT_NE(accounts.Items()[0].Salt, accounts.Items()[1].Salt);
  EXPECT_NE(accounts.Items()[0].Hash, accounts.Items()[1].Hash) << "same password, different salt, different hash";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, and they must be 0600: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Accounts loaded;
  const Error read = loaded.Load(path);
  ASSERT_TRUE(read.ok()) << read.Message();
  EXPECT_TRUE(loaded.Verify("bob", "correct horse"));
  EXPECT_FALSE(loaded.Verify("bob", "wrong horse"));

  // A new password replaces the old one.
  ASSERT_TRUE(loaded.SetPassword("BOB", AccountClass::Admin, "battery staple", kFast).ok());
  EXPECT_EQ(loaded.Items().size(), 2u);
  EXPECT_FALSE(loaded.Verify("bob", "correct horse"));
  const std::optional<AccountClass> cls = loaded.Verify("bob", "battery staple");
  EXPECT_TRUE(cls);
  EXPECT_EQ(cls, AccountClass::Admin);
}

TEST(Accounts, DefaultIterationCountIsSlow) {
  Accounts accounts;
  ASSERT_TRUE(accounts.SetPassword("a", AccountClass::User, "pw").ok());
  EXPECT_GE(accounts.Items()[0].Iterations, 100000u);
  // The default salt is 16 bytes, which matches the 32 hex digits of the salt field in the file
  // format at 205.
  EXPECT_EQ(accounts.Items()[0].Salt.size(), 16u);
}

TEST(Accounts, RefusesBadNamesAndEmptyPasswords) {
  Accounts accounts;
  // Refused names: an empty one, one holding the file's field separator ':', one holding a
  // newline, one 129 characters long, and a lone 0xFF byte.
  for (const std::string& name : std::vector<std::string>{"", "a:b", "a\nb", std::string(129, 'n'), "\xFF"}) {
    SCOPED_TRACE(name);
    const Error e = accounts.SetPassword(name, AccountClass::User, "pw", kFast);
    EXPECT_FALSE(e.ok());
    EXPECT_FALSE(e.Message().empty());
  }
  EXPECT_FALSE(accounts.SetPassword("a", AccountClass::User, "", kFast).ok());
  // A password with an embedded NUL is refused just as an empty one is.
  EXPECT_FALSE(accounts.SetPassword("a", AccountClass::User, std::string("pw\0", 3), kFast).ok());
  const Error e = accounts.SetPassword("<INSTALL>", AccountClass::Anonymous, "x", kFast);
  EXPECT_TRUE(e.ok()) << e.Message();
}

TEST(Accounts, MalformedFileIsRefusedWithTheLine) {
  // The fields are name, class, scheme, iteration count, salt as 32 hex digits and hash as 64 hex
  // digits, separated by ':' and ended by a newline.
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
      {"<INSTALL>:USER:none\n", "ANONYMOUS"},
      {"<INSTALL>:ADMIN:none\n", "ANONYMOUS"},
      {"<INSTALL>:ANONYMOUS:none:extra\n", "expected"},
  };
  for (const TBad& c : cases) {
    SCOPED_TRACE(c.Text);
    Accounts accounts;
    const Error error = accounts.Parse(c.Text);
    EXPECT_FALSE(error.ok());
    EXPECT_NE(error.Message().find(c.Expect), std::string::npos) << error.Message();
  }
  Accounts accounts;
  const Error parsed = accounts.Parse("# c\n" + good);
  EXPECT_TRUE(parsed.ok()) << parsed.Message();
  EXPECT_EQ(accounts.Items().size(), 1u);
  TempDir dir;
  // The message must contain "missing", which is also the file's name.
  const Error missing = accounts.Load(dir.Path("missing"));
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.Message().find("missing"), std::string::npos);
}

// The installer logs in with its fixed user name and an empty password: an
// account for it opens with exactly that, reads only, and survives a save.
TEST(Accounts, AnAccountWithoutPasswordOpensOnlyWithAnEmptyOneAndOnlyReads) {
  TempDir dir;
  const std::string path = dir.Path("accounts");
  Accounts accounts;
  ASSERT_TRUE(accounts.SetPassword("alice", AccountClass::Admin, "s3cret", kFast).ok());
  // SetNoPassword stores the passwordless form, which Save writes as "<INSTALL>:ANONYMOUS:none".
  ASSERT_TRUE(accounts.SetNoPassword("<INSTALL>").ok());
  ASSERT_TRUE(accounts.Save(path).ok());
  // Newlines on both sides show the passwordless line is saved after alice's line as a whole line
  // of its own.
  EXPECT_NE(ReadFile(path).find("\n<INSTALL>:ANONYMOUS:none\n"), std::string::npos) << ReadFile(path);

  Accounts loaded;
  const Error e = loaded.Load(path);
  ASSERT_TRUE(e.ok()) << e.Message();
  const struct {
    const char* name;
    std::string password;
    std::optional<AccountClass> cls;
  } cases[] = {
      {"<INSTALL>", "", AccountClass::Anonymous},
      {"<install>", "", AccountClass::Anonymous},
      {"<INSTALL>", "x", std::nullopt},
      {"<INSTALL>", "s3cret", std::nullopt},
      {"alice", "", std::nullopt},
      {"someone", "", std::nullopt},
      {"alice", "s3cret", AccountClass::Admin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.password);
    EXPECT_EQ(loaded.Verify(c.name, c.password), c.cls);
  }
  // A password replaces the passwordless form.
  ASSERT_TRUE(loaded.SetPassword("<INSTALL>", AccountClass::Anonymous, "now one", kFast).ok());
  EXPECT_FALSE(loaded.Verify("<INSTALL>", ""));
  EXPECT_EQ(loaded.Verify("<INSTALL>", "now one"), AccountClass::Anonymous);
}

}  // namespace
}  // namespace vexl
