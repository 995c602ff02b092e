// The server's accounts: PBKDF2-HMAC-SHA256 with a random salt a user, in a
// text file that never holds a password.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vexl/hex.h"
#include "vexl/daynumber.h"
#include "vexl/server.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// New accounts get a 16-byte salt and a 32-byte hash, which is the size of a SHA-256 digest. Parse
// and SetPassword both refuse iteration counts outside 1000 to 100000000.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::uint32_t kMinIterations = 1000;
constexpr std::uint32_t kMaxIterations = 100000000;
constexpr std::string_view kScheme = "pbkdf2-sha256";

// Sizes out to 32 bytes first, so PBKDF2 writes into the string's own buffer. It returns true only
// when OpenSSL reports 1.
bool Derive(std::string_view password, std::string_view salt, std::uint32_t iterations, std::string& out) {
  out.assign(kHashBytes, '\0');
  return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()), int(iterations),
                           EVP_sha256(), int(kHashBytes), reinterpret_cast<unsigned char*>(out.data())) == 1;
}

// Always yields at least one field, and keeps empty ones. "a::b" gives "a", "" and "b", a line
// with no colon gives one field, and a trailing colon adds an empty last field.
std::vector<std::string> SplitColon(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = line.find(':', start);
    out.emplace_back(line.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

// The line after the switch catches enum values outside the three named cases.
std::string AccountClassWord(AccountClass c) {
  switch (c) {
    case AccountClass::Admin: return "ADMIN";
    case AccountClass::User: return "USER";
    case AccountClass::Anonymous: return "ANONYMOUS";
  }
  return "ANONYMOUS";
}

// On an unknown word this returns false and leaves c untouched.
bool AccountClassFromWord(std::string_view word, AccountClass& c) {
  if (SameText(word, "ADMIN")) c = AccountClass::Admin;
  else if (SameText(word, "USER")) c = AccountClass::User;
  else if (SameText(word, "ANONYMOUS")) c = AccountClass::Anonymous;
  else return false;
  return true;
}

// The length is counted in bytes, not characters. Bytes below 0x20, DEL and ':' are refused
// because ':' separates the fields of an accounts line.
bool Accounts::ValidName(std::string_view name, std::string& why) {
  if (name.empty() || name.size() > 128) {
    why = "a user name has 1 to 128 bytes";
    return false;
  }
  if (!IsValidUtf8(name)) {
    why = "the user name is not valid UTF-8";
    return false;
  }
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ':') {
      why = "a user name may not hold \":\" or control characters";
      return false;
    }
  }
  return true;
}

// Builds into a local vector, and FItems is replaced only when every line passes, so a failed
// parse keeps the accounts already loaded. Line numbers in errors count blank and comment lines
// too.
bool Accounts::Parse(std::string_view text, std::string& error) {
  std::vector<Account> items;
  std::size_t lineNo = 0, start = 0;
  // The test uses <= so a last line without a newline is still read. Traced for "a\n" (size 2):
  // the first pass reads "a" and sets start to 2; the second pass finds no newline, reads an empty
  // line that is skipped, and sets start to 3, which ends the loop.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = TrimRight(text.substr(start, lf - start));
    start = lf + 1;
    ++lineNo;
    // Only trailing blanks are trimmed, so a line that starts with spaces before '#' is parsed as
    // an account.
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> f = SplitColon(line);
    Account a;
    std::string why;
    const std::string where = "accounts line " + std::to_string(lineNo) + ": ";
    if (f.size() != 6) {
      error = where + "expected NAME:CLASS:pbkdf2-sha256:ITERATIONS:SALT:HASH";
      return false;
    }
    a.Name = f[0];
    if (!ValidName(a.Name, why)) {
      error = where + why;
      return false;
    }
    if (!AccountClassFromWord(f[1], a.Class)) {
      error = where + "unknown class \"" + f[1] + "\" (ADMIN, USER or ANONYMOUS)";
      return false;
    }
    if (f[2] != kScheme) {
      error = where + "unknown hash scheme \"" + f[2] + "\"";
      return false;
    }
    if (!ParseUInt32(f[3], a.Iterations) || a.Iterations < kMinIterations || a.Iterations > kMaxIterations) {
      error = where + "bad iteration count";
      return false;
    }
    // Each value is copied only if it decoded. The size test below then needs at least 8 salt
    // bytes, so older shorter salts still load, and exactly 32 hash bytes.
    const auto salt = FromHex(f[4]), hash = FromHex(f[5]);
    if (salt) a.Salt = *salt;
    if (hash) a.Hash = *hash;
    if (!salt || a.Salt.size() < 8 || !hash || a.Hash.size() != kHashBytes) {
      error = where + "bad salt or hash";
      return false;
    }
    // Two names that SameText treats as equal count as duplicates. Each new line is checked
    // against every earlier account.
    for (const Account& other : items)
      if (SameText(other.Name, a.Name)) {
        error = where + "user \"" + a.Name + "\" appears twice";
        return false;
      }
    items.push_back(std::move(a));
  }
  FItems = std::move(items);
  return true;
}

// Reads the whole file as bytes. On a parse error the path is put in front of Parse's "accounts
// line N" message.
bool Accounts::Load(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the accounts file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (!Parse(s.str(), error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// Writes the same six fields that Parse expects, so Load can read back the output of Save.
std::string Accounts::Text() const {
  std::string out = "# vexl-server accounts: NAME:CLASS:pbkdf2-sha256:ITERATIONS:SALT:HASH\n";
  for (const Account& a : FItems)
    out += a.Name + ":" + AccountClassWord(a.Class) + ":" + std::string(kScheme) + ":" +
           std::to_string(a.Iterations) + ":" + ToHex(a.Salt) + ":" + ToHex(a.Hash) + "\n";
  return out;
}

// Writes to path + ".new" and renames it over path only after fsync, so a reader sees either the
// old file or the complete new one. O_NOFOLLOW refuses a symbolic link at the temporary name.
bool Accounts::Save(const std::string& path, std::string& error) const {
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = Text();
  std::string_view rest = text;
  // The mode given to open applies only when the file is created; fchmod also forces 0600 on a
  // leftover ".new" file.
  bool ok = fchmod(fd, 0600) == 0;
  // Writes in a loop to handle partial writes, and retries on EINTR. A zero-byte write counts as a
  // failure, so the loop cannot spin.
  while (ok && !rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(std::size_t(n));
  }
  ok = ok && fsync(fd) == 0;
  // errno is saved because close may overwrite it. When only rename fails, ok is true and the
  // message uses rename's errno instead.
  const int err = errno;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    error = "cannot write the accounts file " + path + ": " + std::strerror(ok ? errno : err);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// Each call draws a new random salt. A name matching an existing account (by SameText) replaces it
// in place, class included; otherwise the account is appended. The change stays in memory until
// Save.
bool Accounts::SetPassword(std::string_view name, AccountClass cls, std::string_view password,
                              std::string& error, std::uint32_t iterations) {
  if (!ValidName(name, error)) return false;
  if (password.empty()) {
    error = "the password is empty";
    return false;
  }
  // HMAC pads its key with zero bytes, so "pw" and "pw\0" would derive the
  // same hash: a zero byte never belongs to a password.
  if (password.find('\0') != std::string_view::npos) {
    error = "the password holds a zero byte";
    return false;
  }
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    error = "bad iteration count";
    return false;
  }
  Account a;
  a.Name = std::string(name);
  a.Class = cls;
  a.Iterations = iterations;
  // If RAND_bytes or Derive fails, FItems is left as it was.
  a.Salt.assign(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(a.Salt.data()), int(kSaltBytes)) != 1 ||
      !Derive(password, a.Salt, iterations, a.Hash)) {
    error = "cannot derive the password hash";
    return false;
  }
  for (Account& other : FItems)
    if (SameText(other.Name, name)) {
      other = std::move(a);
      return true;
    }
  FItems.push_back(std::move(a));
  return true;
}

// The loop does not stop at the first match, so found holds the last matching account.
bool Accounts::Verify(std::string_view name, std::string_view password, AccountClass& cls) const {
  const Account* found = nullptr;
  for (const Account& a : FItems)
    if (SameText(a.Name, name)) found = &a;
  // An unknown name costs the same work as a known one.
  static const std::string kDummySalt(kSaltBytes, 'x');
  // An unknown name is derived with a dummy salt and kDefaultIterations. Both paths do the
  // derivation before any early return.
  const std::string& salt = found ? found->Salt : kDummySalt;
  const std::uint32_t iterations = found ? found->Iterations : kDefaultIterations;
  std::string hash;
  if (!Derive(password, salt, iterations, hash)) return false;
  // Empty passwords and passwords with a zero byte, which SetPassword never stores, are refused
  // only after the derivation.
  if (!found || password.empty() || password.find('\0') != std::string_view::npos) return false;
  // CRYPTO_memcmp compares all 32 bytes in time that does not depend on where they differ.
  if (CRYPTO_memcmp(hash.data(), found->Hash.data(), kHashBytes) != 0) return false;
  cls = found->Class;
  return true;
}

}  // namespace vexl
