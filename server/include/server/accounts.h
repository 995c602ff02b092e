// The server's accounts: a text file of salted slow hashes, never a
// password.
//
// One account a line,
//   NAME:CLASS:pbkdf2-sha256:ITERATIONS:SALT-HEX:HASH-HEX
// or, for a reading account that logs in with an empty password (the
// installer's own user, whose empty password is fixed in every installer),
//   NAME:ANONYMOUS:none
// "#" starts a comment line. User names are matched ignoring the letter case
// of A to Z.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl/error.h"

namespace vexl {

enum class AccountClass { Admin, User, Anonymous };

// "ADMIN", "USER", "ANONYMOUS"; the reverse ignores letter case and is
// empty for any other word.
std::string AccountClassWord(AccountClass cls);
std::optional<AccountClass> AccountClassFromWord(std::string_view word);

struct Account {
  std::string Name;
  AccountClass Class = AccountClass::User;
  std::uint32_t Iterations = 0;
  std::string Salt;  // raw bytes
  std::string Hash;  // raw bytes, PBKDF2-HMAC-SHA256
  bool NoPassword = false;  // logs in with an empty password only; always ANONYMOUS
};

class Accounts {
 public:
  static constexpr std::uint32_t kDefaultIterations = 310000;

  // Replaces the accounts by those of a file or a text; on failure they stay
  // as they were and the error names the file and line.
  Error Load(const std::string& path);
  Error Parse(std::string_view text);
  // Writes the file with owner-only permissions, replacing it atomically.
  Error Save(const std::string& path) const;
  std::string Text() const;

  // Adds or replaces an account; a fresh random salt each time.
  Error SetPassword(std::string_view name, AccountClass cls, std::string_view password,
                    std::uint32_t iterations = kDefaultIterations);
  // Adds or replaces an account that logs in with an empty password. Such
  // an account only reads: it is of class ANONYMOUS.
  Error SetNoPassword(std::string_view name);
  // The account's class when the name has an account and the password is
  // its password. Takes the same time for an unknown name; an empty
  // password (which opens only an account kept without one) runs no slow
  // hash, for any name.
  std::optional<AccountClass> Verify(std::string_view name, std::string_view password) const;

  const std::vector<Account>& Items() const { return FItems; }
  // The account of a name (letter case of A to Z ignored), or nullptr.
  const Account* Find(std::string_view name) const;
  // False when there is no such account.
  bool Remove(std::string_view name);
  // False when there is no such account, or it has no password and the
  // class is not ANONYMOUS.
  bool SetClass(std::string_view name, AccountClass cls);

  // Rules for a user name: 1 to 128 bytes of UTF-8, no control character,
  // no ":". The error says which rule the name breaks.
  static Error CheckName(std::string_view name);

 private:
  std::vector<Account> FItems;
};

}  // namespace vexl
