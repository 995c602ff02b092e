// The session's handlers, declared for the files that define them, one
// file a concern (session_login.cpp, session_transfers.cpp, session_files.cpp,
// session_accounts.cpp, session_shares.cpp, session_admin.cpp), and the
// helpers they share. The command table stays in session.cpp: a new command
// is one handler in the file of its concern and one row there.
#pragma once

#include "server/session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "server/jobs.h"
#include "server/paths.h"
#include "server/state.h"
#include "vexl/commands.h"
#include "vexl/core.h"
#include "vexl/daynumber.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/placement.h"
#include "vexl/md5.h"
#include "vexl/response.h"
#include "vexl/text.h"

namespace vexl {
namespace session_parts {

using Clock = std::chrono::steady_clock;

// A line as it may travel: answers quote what the client sent (an unknown
// word, a bad name), cut to a few dozen bytes. A control character there
// would end the line early or hide in it, and a cut through a UTF-8
// sequence could not be encoded for the client; either becomes "?".
inline std::string Sendable(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const auto u = static_cast<unsigned char>(line[i]);
    const std::size_t n = u < 0x80 ? 1 : u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 0;
    if (n == 1) {
      out += u < 0x20 || u == 0x7F ? '?' : char(u);
      ++i;
    } else if (n > 1 && i + n <= line.size() && IsValidUtf8(line.substr(i, n))) {
      out.append(line.substr(i, n));
      i += n;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

// Names a client may ask for with ">ENCODING::" (the wire names and their
// accepted spellings).
inline bool KnownEncodingName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Default", "OSDefault", "8Bit", "ASCII", "UTF16BE",
                                                "BigEndianUnicode", "UTF16LE", "Unicode", "UTF7", "UTF8"};
  for (std::string_view n : kNames)
    if (SameText(n, name)) return true;
  return false;
}

inline std::uint64_t RandomIdentity() {
  std::uint64_t v = 0;
  while (v == 0)
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      v = std::uint64_t(Clock::now().time_since_epoch().count());
  return v;
}

inline Station StationOf(AccountClass cls) {
  switch (cls) {
    case AccountClass::Admin: return Station::Admin;
    case AccountClass::User: return Station::User;
    case AccountClass::Anonymous: return Station::Anonymous;
  }
  return Station::Anonymous;
}

enum class ListingKind { File, Summed, List, Dir, Search };

// What the client sends for a secret: EncryptString's output, at least 64
// hexadecimal digits; nullopt for anything else.
inline std::optional<std::string> DecodeSecret(std::string_view cipher, std::uint64_t identity,
                                               const KeyMaterial& keys) {
  if (cipher.size() < 64 || cipher.size() % 2 != 0 || !IsHexText(cipher)) return std::nullopt;
  return DecryptString(cipher, identity, keys);
}

// "A|B" at the first "|"; false without one.
inline bool SplitBar(const std::string& args, std::string& a, std::string& b) {
  const std::size_t bar = args.find('|');
  if (bar == std::string::npos) return false;
  a = args.substr(0, bar);
  b = args.substr(bar + 1);
  return true;
}

inline std::string TimeText(std::time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &lt);
  return text;
}

// A name mask for ">CLEAN": no separators, nothing a path may not hold.
inline bool ValidMask(std::string_view mask) {
  if (mask.empty() || mask.size() > 255 || !IsValidUtf8(mask)) return false;
  for (char c : mask) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '/' || c == '\\')
      return false;
  }
  return true;
}

}  // namespace session_parts

using namespace session_parts;

// Each handler answers one command word of the table in session.cpp (the
// helpers of a concern beside them); what each does is said where it is
// defined.
struct Session::Handlers {
  // Queries of the server and the login (session_login.cpp).
  static bool Socket(Session& s, const std::string&);
  static bool Protocol(Session& s, const std::string&);
  static bool UIClient(Session& s, const std::string&);
  static bool Server(Session& s, const std::string&);
  static bool Version(Session& s, const std::string&);
  static bool Date(Session& s, const std::string&);
  static bool Path(Session& s, const std::string&);
  static bool Process(Session& s, const std::string&);
  static bool Quiet(Session&, const std::string&);
  static bool Encoding(Session& s, const std::string& name);
  static bool Login(Session& s, const std::string& name);
  static bool Password(Session& s, const std::string& cipher);

  // Transfers (session_transfers.cpp).
  static bool Download(Session& s, const std::string& args);
  static bool Upload(Session& s, const std::string& args);
  static std::string TailDigest(Session& s, const StoreFile& file);

  // Files (session_files.cpp).
  static bool File(Session& s, const std::string& args);
  static bool Summed(Session& s, const std::string& args);
  static bool List(Session& s, const std::string& args);
  static bool Dir(Session& s, const std::string& args);
  static bool Search(Session& s, const std::string& args);
  static bool Shown(const TQXPathInfo& e);
  static bool Listing(Session& s, ListingKind kind, const std::string& args);
  static bool Walk(Session& s, const std::string& base, const std::string& sub, bool files, const std::string& mask,
                   const std::vector<TQXPathInfo>& entries, std::set<FileIdentity>& seen, int depth);

  static std::optional<std::string> ChangePath(Session& s, const std::string& what, const std::string& remote,
                                               bool inside = false);
  static bool RefusedWhileReceived(Session& s, const std::string& what, const std::string& relative);
  static bool Done(Session& s, const std::string& what, const Error& e, const std::string& info = {});
  static bool Mkdir(Session& s, const std::string& args);
  static bool Erase(Session& s, const std::string& args);
  static bool CopyOrMove(Session& s, const std::string& args, bool move);
  static bool Copy(Session& s, const std::string& args);
  static bool Move(Session& s, const std::string& args);
  static bool Rename(Session& s, const std::string& args);
  static bool Clean(Session& s, const std::string& args);
  static bool Job(Session& s, PayloadJob kind, const std::string& what, const std::string& args);
  static bool Compress(Session& s, const std::string& args);
  static bool Decompress(Session& s, const std::string& args);
  static bool Encrypt(Session& s, const std::string& args);
  static bool Decryption(Session& s, const std::string& args);

  // Accounts (session_accounts.cpp).
  static bool ChangePassword(Session& s, const std::string& args);
  static bool Cryptogram(Session& s, const std::string& args);
  static bool SameUser(const Session& s, const std::string& name);
  static bool Info(Session& s, const std::string& name);
  static bool Update(Session& s, const std::string& name);
  static bool Category(Session& s, const std::string& name);
  static bool UserCmd(Session& s, const std::string& category);
  static bool Extend(Session& s, const std::string&);
  static bool Kill(Session& s, const std::string& name);

  // Groups, members and shares (session_shares.cpp).
  static Error Commit(Session& s, Access&& rights);
  static bool GroupCmd(Session& s, const std::string& args);
  static bool Leaguer(Session& s, const std::string& args);
  static bool ShareCmd(Session& s, const std::string& name);
  static bool Grant(Session& s, const std::string& args);
  static bool Notify(Session& s, const std::string& message);

  // Administration (session_admin.cpp).
  static bool DeviceLines(Session& s);
  static bool Drives(Session& s, const std::string&);
  static bool Device(Session& s, const std::string& args);
  static bool Config(Session& s, const std::string& args);
  static bool Online(Session& s, const std::string&);
  static bool Disconnect(Session& s, const std::string& args);
  static bool Report(Session& s, const std::string&);
  static bool EventCmd(Session& s, const std::string& day);
  static bool Shutdown(Session& s, const std::string& args);
};

}  // namespace vexl
