// Groups, shares, free fields and cryptogram hashes: parsing, writing and
// the write rule.
#include "server/access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "server/atomicfile.h"
#include "vexl/hex.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// The work factor of PBKDF2 for new cryptogram hashes; each stored hash keeps its own count, so
// hashes parsed with another count still check.
constexpr std::uint32_t kCryptIterations = 100000;

// Splits at every tab and keeps empty fields, so the result always has at least one element:
// "a\t\tb" gives "a", "", "b", and a line without a tab gives the whole line.
std::vector<std::string> SplitTabs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = line.find('\t', start);
    // For the last field p is npos, and substr with npos as length takes the rest of the line.
    out.emplace_back(line.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// PBKDF2-HMAC-SHA256 with a 32-byte output written into out; false when OpenSSL reports failure.
bool Derive(std::string_view secret, std::string_view salt, std::uint32_t iterations, std::string& out) {
  out.assign(32, '\0');
  return PKCS5_PBKDF2_HMAC(secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                           int(salt.size()), int(iterations), EVP_sha256(), 32,
                           reinterpret_cast<unsigned char*>(out.data())) == 1;
}

}  // namespace

// Member names compare case-insensitively; the first match wins.
const GroupMember* Group::Find(std::string_view user) const {
  for (const GroupMember& m : Members)
    if (SameText(m.User, user)) return &m;
  return nullptr;
}

// A valid name has 1 to 128 bytes of valid UTF-8, with no leading "@" (which marks a group in a
// grant) or ">", and no leading or trailing blank.
Error Access::CheckName(std::string_view name, std::string_view what) {
  const std::string w(what);
  if (name.empty() || name.size() > 128) return Error::Fail("a " + w + " name has 1 to 128 bytes");
  if (!IsValidUtf8(name)) return Error::Fail("the " + w + " name is not valid UTF-8");
  if (name.front() == '@' || name.front() == '>' || name.front() == ' ' || name.back() == ' ')
    return Error::Fail("a " + w + " name may not start with \"@\" or \">\" or start or end with a blank");
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Checked byte by byte: bytes of multibyte UTF-8 characters are 0x80 or above and pass.
    if (u < 0x20 || u == 0x7F || c == ':' || c == '=' || c == '|' || c == '\\' || c == '/')
      return Error::Fail("a " + w + " name may not hold control characters or any of : = | \\ /");
  }
  return Error::Ok();
}

// An empty value passes; only the length, UTF-8 validity and control bytes are checked.
Error Access::CheckValue(std::string_view value) {
  if (value.size() > 1024) return Error::Fail("a field value has at most 1024 bytes");
  if (!IsValidUtf8(value)) return Error::Fail("a field value is not valid UTF-8");
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return Error::Fail("a field value may not hold control characters");
  }
  return Error::Ok();
}

Group* Access::FindGroup(std::string_view name) {
  for (Group& g : Groups)
    if (SameText(g.Name, name)) return &g;
  return nullptr;
}
// The const lookup reuses the non-const one and hands its pointer back as const.
const Group* Access::FindGroup(std::string_view name) const { return const_cast<Access*>(this)->FindGroup(name); }
Share* Access::FindShare(std::string_view name) {
  for (Share& s : Shares)
    if (SameText(s.Name, name)) return &s;
  return nullptr;
}
const Share* Access::FindShare(std::string_view name) const { return const_cast<Access*>(this)->FindShare(name); }

// False when the group does not exist.
bool Access::InGroup(std::string_view user, std::string_view group) const {
  const Group* g = FindGroup(group);
  return g && g->Find(user);
}

// A grant "@NAME" admits the members of group NAME; any other grant is a user name compared
// case-insensitively. Empty grants are skipped.
bool Access::Grants(const Share& share, std::string_view user) const {
  for (const std::string& who : share.Grants) {
    if (who.empty()) continue;
    if (who.front() == '@' ? InGroup(user, std::string_view(who).substr(1)) : SameText(who, user)) return true;
  }
  return false;
}

// With share folder "pub": "pub/a" is below it, while "pub" itself and "public/x" are not, because
// the byte after the prefix must be "/".
bool Access::UserMayWrite(std::string_view user, std::string_view relative) const {
  for (const Share& s : Shares) {
    // Strictly below the share's folder (the root's share: anything but the
    // root itself). Compared exactly: the store's names are case-sensitive.
    const bool below = s.Folder.empty() ? !relative.empty()
                                        : relative.size() > s.Folder.size() &&
                                              relative.compare(0, s.Folder.size(), s.Folder) == 0 &&
                                              relative[s.Folder.size()] == '/';
    if (below && Grants(s, user)) return true;
  }
  return false;
}

// Fields and cryptograms are keyed by the lowercased name, so a user's own entries go regardless
// of case; grants to groups the user was in stay.
void Access::ForgetUser(std::string_view user) {
  for (Group& g : Groups)
    std::erase_if(g.Members, [&](const GroupMember& m) { return SameText(m.User, user); });
  for (Share& s : Shares) std::erase_if(s.Grants, [&](const std::string& w) { return SameText(w, user); });
  Fields.erase(LowerAscii(user));
  Cryptograms.erase(LowerAscii(user));
}

// Removes the group and every "@group" grant; members' own fields and cryptograms stay.
void Access::ForgetGroup(std::string_view group) {
  std::erase_if(Groups, [&](const Group& g) { return SameText(g.Name, group); });
  const std::string tag = "@" + std::string(group);
  for (Share& s : Shares) std::erase_if(s.Grants, [&](const std::string& w) { return SameText(w, tag); });
}

// Each call draws a fresh 16-byte salt, so setting the same cryptogram twice stores different
// hashes; the previous hash is replaced.
Error Access::SetCryptogram(std::string_view user, std::string_view cryptogram) {
  CryptogramHash h;
  h.Iterations = kCryptIterations;
  h.Salt.assign(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(h.Salt.data()), 16) != 1 ||
      !Derive(cryptogram, h.Salt, h.Iterations, h.Hash))
    return Error::Fail("cannot derive the cryptogram hash");
  Cryptograms[LowerAscii(user)] = std::move(h);
  return Error::Ok();
}

bool Access::CheckCryptogram(std::string_view user, std::string_view cryptogram) const {
  const auto it = Cryptograms.find(LowerAscii(user));
  // A user without a stored hash is accepted for any cryptogram.
  if (it == Cryptograms.end()) return true;
  std::string hash;
  // The sizes are compared first, then CRYPTO_memcmp compares in time that does not depend on
  // where the bytes differ.
  return Derive(cryptogram, it->second.Salt, it->second.Iterations, hash) && hash.size() == it->second.Hash.size() &&
         CRYPTO_memcmp(hash.data(), it->second.Hash.data(), hash.size()) == 0;
}

// Parses into a local Access and assigns it only after every line passed, so a failed parse leaves
// this object unchanged. A group must come before its member lines and a share before its grant
// lines.
Error Access::Parse(std::string_view text) {
  Access parsed;
  Error walked = ForEachRecord(text, [&](std::string_view line, std::size_t lineNo) -> Error {
    const std::string where = "access line " + std::to_string(lineNo);
    const std::vector<std::string> f = SplitTabs(line);
    auto bad = [&](const std::string& why) { return Error::Fail(where + ": " + why); };
    // The field count must match exactly; a record with extra or missing fields falls through to
    // "unknown record".
    if (f[0] == "group" && f.size() == 2) {
      if (Error e = CheckName(f[1], "group"); e.failed()) return e.Context(where);
      if (parsed.FindGroup(f[1])) return bad("group " + f[1] + " appears twice");
      parsed.Groups.push_back({f[1], {}});
    } else if (f[0] == "member" && f.size() == 4) {
      Group* g = parsed.FindGroup(f[1]);
      if (!g) return bad("member of an unknown group " + f[1]);
      if (f[3] != "0" && f[3] != "1") return bad("manager flag is 0 or 1");
      // Member user names are not checked, and the same user may appear twice in a group.
      g->Members.push_back({f[2], f[3] == "1"});
    } else if (f[0] == "share" && f.size() == 3) {
      if (Error e = CheckName(f[1], "share"); e.failed()) return e.Context(where);
      if (parsed.FindShare(f[1])) return bad("share " + f[1] + " appears twice");
      parsed.Shares.push_back({f[1], f[2], {}});
    } else if (f[0] == "grant" && f.size() == 3) {
      Share* s = parsed.FindShare(f[1]);
      if (!s) return bad("grant of an unknown share " + f[1]);
      s->Grants.push_back(f[2]);
    } else if (f[0] == "field" && f.size() == 4) {
      // A later field line for the same user and key overwrites the earlier one.
      parsed.Fields[LowerAscii(f[1])][f[2]] = f[3];
    } else if (f[0] == "crypt" && f.size() == 5) {
      CryptogramHash h;
      const auto salt = FromHex(f[3]), hash = FromHex(f[4]);
      // Salt and hash are hex; an iteration count of 0 or one that is no number is refused.
      if (!ParseUInt32(f[2], h.Iterations) || h.Iterations == 0 || !salt || !hash) return bad("bad cryptogram hash");
      h.Salt = *salt;
      h.Hash = *hash;
      parsed.Cryptograms[LowerAscii(f[1])] = std::move(h);
    } else {
      // At most the first 40 bytes of the line are quoted.
      return bad("unknown record \"" + std::string(line.substr(0, 40)) + "\"");
    }
    return Error::Ok();
  });
  if (walked.failed()) return walked;
  *this = std::move(parsed);
  return Error::Ok();
}

// Writes each group before its members and each share before its grants, the order Parse requires;
// fields and hashes follow in map order, sorted by lowercased user.
std::string Access::Text() const {
  std::string out = "# vexl-server access: groups, members, shares, grants, fields, cryptogram hashes\n";
  for (const Group& g : Groups) {
    out += "group\t" + g.Name + "\n";
    for (const GroupMember& m : g.Members) out += "member\t" + g.Name + "\t" + m.User + (m.Manager ? "\t1\n" : "\t0\n");
  }
  for (const Share& s : Shares) {
    out += "share\t" + s.Name + "\t" + s.Folder + "\n";
    for (const std::string& w : s.Grants) out += "grant\t" + s.Name + "\t" + w + "\n";
  }
  for (const auto& [user, fields] : Fields)
    for (const auto& [key, value] : fields) out += "field\t" + user + "\t" + key + "\t" + value + "\n";
  for (const auto& [user, h] : Cryptograms)
    out += "crypt\t" + user + "\t" + std::to_string(h.Iterations) + "\t" + ToHex(h.Salt) + "\t" + ToHex(h.Hash) + "\n";
  return out;
}

// A read failure is returned as it is; a parse error gains the path as context.
Error Access::Load(const std::string& path) {
  const Expected<std::string> text = ReadWholeFile(path);
  if (!text) return text.error();
  return Parse(*text).Context(path);
}

// Replaced atomically, so a reader of the file finds either the old text whole or the new one
// whole.
Error Access::Save(const std::string& path) const {
  return ReplaceFileAtomically(path, Text()).Context("saving the access file");
}

}  // namespace vexl
