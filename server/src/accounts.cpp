// The server's accounts: PBKDF2-HMAC-SHA256 with a random salt a user.
#include "server/accounts.h"
#include "server/atomicfile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>


#include "vexl/hex.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// Each new salt has 16 random bytes, a stored hash is always 32 bytes (the SHA-256 output size),
// and iteration counts outside 1000 to 100000000 are refused both when reading and when setting a
// password.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::uint32_t kMinIterations = 1000;
constexpr std::uint32_t kMaxIterations = 100000000;
constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::string_view kNoPassword = "none";

// Sizes out to 32 bytes before the call so OpenSSL writes the derived key into it; the result is
// true only when OpenSSL reports success.
bool Derive(std::string_view password, std::string_view salt, std::uint32_t iterations, std::string& out) {
  out.assign(kHashBytes, '\0');
  return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), int(iterations),
                           EVP_sha256(), int(kHashBytes), reinterpret_cast<unsigned char*>(out.data())) == 1;
}

// One line of the file, or why it is none.
Expected<Account> ParseLine(std::string_view line) {
  // Fields split at every colon, so a hashed account has six fields and a password-less one three,
  // as in guest:ANONYMOUS:none.
  const std::vector<std::string_view> f = SplitText(line, ':');
  if (f.size() == 3 && f[2] == kNoPassword) {
    Account a;
    a.Name = f[0];
    if (Error e = Accounts::CheckName(a.Name); e.failed()) return e;
    // An unknown class word yields no value, so it is refused here along with every known class
    // but ANONYMOUS.
    if (AccountClassFromWord(f[1]) != AccountClass::Anonymous)
      return Error::Fail("an account without a password is of class ANONYMOUS, not \"" + std::string(f[1]) + "\"");
    a.Class = AccountClass::Anonymous;
    a.NoPassword = true;
    return a;
  }
  if (f.size() != 6) return Error::Fail("expected NAME:CLASS:pbkdf2-sha256:ITERATIONS:SALT:HASH");
  Account a;
  a.Name = f[0];
  if (Error e = Accounts::CheckName(a.Name); e.failed()) return e;
  const std::optional<AccountClass> cls = AccountClassFromWord(f[1]);
  if (!cls) return Error::Fail("unknown class \"" + std::string(f[1]) + "\" (ADMIN, USER or ANONYMOUS)");
  a.Class = *cls;
  if (f[2] != kScheme) return Error::Fail("unknown hash scheme \"" + std::string(f[2]) + "\"");
  if (!ParseUInt32(f[3], a.Iterations) || a.Iterations < kMinIterations || a.Iterations > kMaxIterations)
    return Error::Fail("bad iteration count");
  // Both fields are hex; the account is returned only with a salt of at least 8 bytes and a hash
  // of exactly 32, the length Verify compares.
  const auto salt = FromHex(f[4]), hash = FromHex(f[5]);
  if (salt) a.Salt = *salt;
  if (hash) a.Hash = *hash;
  if (!salt || a.Salt.size() < 8 || !hash || a.Hash.size() != kHashBytes) return Error::Fail("bad salt or hash");
  return a;
}

}  // namespace

// A value outside the three enumerators falls through the switch to ANONYMOUS.
std::string AccountClassWord(AccountClass cls) {
  switch (cls) {
    case AccountClass::Admin: return "ADMIN";
    case AccountClass::User: return "USER";
    case AccountClass::Anonymous: return "ANONYMOUS";
  }
  return "ANONYMOUS";
}

std::optional<AccountClass> AccountClassFromWord(std::string_view word) {
  if (SameText(word, "ADMIN")) return AccountClass::Admin;
  if (SameText(word, "USER")) return AccountClass::User;
  if (SameText(word, "ANONYMOUS")) return AccountClass::Anonymous;
  return std::nullopt;
}

// A valid name has 1 to 128 bytes of UTF-8 with no byte below 0x20, no DEL and no colon, since the
// colon separates fields; "a:b" fails while multibyte UTF-8 passes.
Error Accounts::CheckName(std::string_view name) {
  if (name.empty() || name.size() > 128) return Error::Fail("a user name has 1 to 128 bytes");
  if (!IsValidUtf8(name)) return Error::Fail("the user name is not valid UTF-8");
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ':') return Error::Fail("a user name may not hold \":\" or control characters");
  }
  return Error::Ok();
}

// Parses into a local list and moves it into FItems only when every record passed, so one bad line
// leaves the accounts held before untouched; reported line numbers also count comment and blank
// lines.
Error Accounts::Parse(std::string_view text) {
  std::vector<Account> items;
  Error walked = ForEachRecord(text, [&](std::string_view line, std::size_t lineNo) -> Error {
    const std::string where = "accounts line " + std::to_string(lineNo);
    Expected<Account> a = ParseLine(line);
    if (!a) return a.error().Context(where);
    for (const Account& other : items)
      if (SameText(other.Name, a->Name)) return Error::Fail(where + ": user \"" + a->Name + "\" appears twice");
    items.push_back(std::move(*a));
    return Error::Ok();
  });
  if (walked.failed()) return walked;
  FItems = std::move(items);
  return Error::Ok();
}

Error Accounts::Load(const std::string& path) {
  const Expected<std::string> text = ReadWholeFile(path);
  if (!text) return text.error().Context("the accounts file");
  return Parse(*text).Context(path);
}

// The '#' header line is skipped by ForEachRecord, so Parse reads this text back into the same
// list.
std::string Accounts::Text() const {
  std::string out = "# vexl-server accounts: NAME:CLASS:pbkdf2-sha256:ITERATIONS:SALT:HASH\n";
  for (const Account& a : FItems)
    if (a.NoPassword)
      out += a.Name + ":" + AccountClassWord(a.Class) + ":" + std::string(kNoPassword) + "\n";
    else
      out += a.Name + ":" + AccountClassWord(a.Class) + ":" + std::string(kScheme) + ":" +
           std::to_string(a.Iterations) + ":" + ToHex(a.Salt) + ":" + ToHex(a.Hash) + "\n";
  return out;
}

// The whole account is built first, so any refusal leaves FItems unchanged; each call draws a
// fresh salt, so setting one password twice stores two different hashes.
Error Accounts::SetPassword(std::string_view name, AccountClass cls, std::string_view password,
                            std::uint32_t iterations) {
  if (Error e = CheckName(name); e.failed()) return e;
  if (password.empty()) return Error::Fail("the password is empty");
  // HMAC pads its key with zero bytes, so "pw" and "pw\0" would derive the
  // same hash: a zero byte never belongs to a password.
  if (password.find('\0') != std::string_view::npos) return Error::Fail("the password holds a zero byte");
  if (iterations < kMinIterations || iterations > kMaxIterations) return Error::Fail("bad iteration count");
  Account a;
  a.Name = std::string(name);
  a.Class = cls;
  a.Iterations = iterations;
  a.Salt.assign(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(a.Salt.data()), int(kSaltBytes)) != 1 ||
      !Derive(password, a.Salt, iterations, a.Hash))
    return Error::Fail("cannot derive the password hash");
  // An existing account of that name is overwritten in place, keeping its position and losing any
  // NoPassword flag; otherwise the account is appended.
  for (Account& other : FItems)
    if (SameText(other.Name, name)) {
      other = std::move(a);
      return Error::Ok();
    }
  FItems.push_back(std::move(a));
  return Error::Ok();
}

// Turns the account, new or existing, into a password-less ANONYMOUS one, discarding any stored
// salt, hash and class.
Error Accounts::SetNoPassword(std::string_view name) {
  if (Error e = CheckName(name); e.failed()) return e;
  Account a;
  a.Name = std::string(name);
  a.Class = AccountClass::Anonymous;
  a.NoPassword = true;
  for (Account& other : FItems)
    if (SameText(other.Name, name)) {
      other = std::move(a);
      return Error::Ok();
    }
  FItems.push_back(std::move(a));
  return Error::Ok();
}

std::optional<AccountClass> Accounts::Verify(std::string_view name, std::string_view password) const {
  const Account* found = nullptr;
  // Scans every account without stopping early and keeps the last match.
  for (const Account& a : FItems)
    if (SameText(a.Name, name)) found = &a;
  // An empty password opens only an account kept without one (no hash
  // involved); it never matches a hash. No slow hash runs for it, for
  // whichever name: every empty-password login takes the same short time,
  // and an installer's anonymous login costs no hash work on the server.
  if (password.empty()) return found && found->NoPassword ? std::optional(found->Class) : std::nullopt;
  // An unknown name costs the same work as a known one.
  static const std::string kDummySalt(kSaltBytes, 'x');
  // A password-less or unknown account is hashed with the dummy salt and kDefaultIterations, so a
  // full derivation runs before any refusal.
  const bool hashed = found && !found->NoPassword;
  const std::string& salt = hashed ? found->Salt : kDummySalt;
  const std::uint32_t iterations = hashed ? found->Iterations : kDefaultIterations;
  std::string hash;
  if (!Derive(password, salt, iterations, hash)) return std::nullopt;
  // Only a non-empty password reaches this line, so a password-less account refuses every
  // non-empty password.
  if (found && found->NoPassword) return password.empty() ? std::optional(found->Class) : std::nullopt;
  if (!found || password.empty() || password.find('\0') != std::string_view::npos) return std::nullopt;
  // Both buffers hold 32 bytes, since Derive sizes hash and ParseLine checks the stored length;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(hash.data(), found->Hash.data(), kHashBytes) != 0) return std::nullopt;
  return found->Class;
}

// The pointer refers into FItems and is invalidated when the list next grows or loses an element.
const Account* Accounts::Find(std::string_view name) const {
  for (const Account& a : FItems)
    if (SameText(a.Name, name)) return &a;
  return nullptr;
}

bool Accounts::Remove(std::string_view name) {
  for (auto it = FItems.begin(); it != FItems.end(); ++it)
    if (SameText(it->Name, name)) {
      FItems.erase(it);
      return true;
    }
  return false;
}

// False both for an unknown name and for moving a password-less account out of ANONYMOUS.
bool Accounts::SetClass(std::string_view name, AccountClass cls) {
  for (Account& a : FItems)
    if (SameText(a.Name, name)) {
      if (a.NoPassword && cls != AccountClass::Anonymous) return false;  // it only ever reads
      a.Class = cls;
      return true;
    }
  return false;
}

}  // namespace vexl
