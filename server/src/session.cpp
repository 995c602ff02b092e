// The session: one command table, one handler a command.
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

namespace {

using Clock = std::chrono::steady_clock;

// A line as it may travel: answers quote what the client sent (an unknown
// word, a bad name), cut to a few dozen bytes. A control character there
// would end the line early or hide in it, and a cut through a UTF-8
// sequence could not be encoded for the client; either becomes "?".
std::string Sendable(std::string_view line) {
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

// A file of the store as the holder's payload: read-only.
class StoreStream final : public Stream {
 public:
  explicit StoreStream(const StoreFile& file) : FFile(file), FSize(std::int64_t(file.Size())) {}
  std::int64_t Size() const override { return FSize; }
  std::int64_t Position() const override { return FPosition; }
  Error Seek(std::int64_t position) override {
    if (position < 0 || position > FSize) return Error::Fail("cannot move to byte " + std::to_string(position));
    FPosition = position;
    return Error::Ok();
  }
  Expected<std::size_t> Read(void* data, std::size_t size) override {
    const std::size_t wanted = std::size_t(std::min<std::int64_t>(std::int64_t(size), FSize - FPosition));
    const Expected<std::uint64_t> n = FFile.ReadAt(std::uint64_t(FPosition), static_cast<char*>(data), wanted);
    if (!n) return n.error();
    FPosition += std::int64_t(*n);
    return std::size_t(*n);
  }
  Error Write(const void*, std::size_t) override { return Error::Fail("the file is read-only"); }
  Error SetSize(std::int64_t) override { return Error::Fail("the file is read-only"); }
  std::intptr_t SendableFile() const override { return FFile.Handle(); }

 private:
  const StoreFile& FFile;
  std::int64_t FSize;
  std::int64_t FPosition = 0;
};

// Names a client may ask for with ">ENCODING::" (the wire names and their
// accepted spellings).
bool KnownEncodingName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Default", "OSDefault", "8Bit", "ASCII", "UTF16BE",
                                                "BigEndianUnicode", "UTF16LE", "Unicode", "UTF7", "UTF8"};
  for (std::string_view n : kNames)
    if (SameText(n, name)) return true;
  return false;
}

std::uint64_t RandomIdentity() {
  std::uint64_t v = 0;
  while (v == 0)
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      v = std::uint64_t(Clock::now().time_since_epoch().count());
  return v;
}

Station StationOf(AccountClass cls) {
  switch (cls) {
    case AccountClass::Admin: return Station::Admin;
    case AccountClass::User: return Station::User;
    case AccountClass::Anonymous: return Station::Anonymous;
  }
  return Station::Anonymous;
}

enum class ListingKind { File, Summed, List, Dir, Search };

// The server's station for a minimum of the command catalogue.
constexpr Station StationFromCatalogue(TQXStation s) {
  switch (s) {
    case sttAnonymous: return Station::Anonymous;
    case sttUser: return Station::User;
    case sttAdmin: return Station::Admin;
    default: return Station::None;
  }
}

// A row for a command of the catalogue: its word must be there, and its
// minimum station is the catalogue's.
constexpr Session::Command FromCatalogue(std::string_view word, Session::Handler run) {
  if (CatalogueMinimum(word) == sttUnknown) throw "the word is not in the command catalogue";
  return {word, StationFromCatalogue(CatalogueMinimum(word)), run};
}

// What the client sends for a secret: EncryptString's output, at least 64
// hexadecimal digits; nullopt for anything else.
std::optional<std::string> DecodeSecret(std::string_view cipher, std::uint64_t identity, const KeyMaterial& keys) {
  if (cipher.size() < 64 || cipher.size() % 2 != 0 || !IsHexText(cipher)) return std::nullopt;
  return DecryptString(cipher, identity, keys);
}

// "A|B" at the first "|"; false without one.
bool SplitBar(const std::string& args, std::string& a, std::string& b) {
  const std::size_t bar = args.find('|');
  if (bar == std::string::npos) return false;
  a = args.substr(0, bar);
  b = args.substr(bar + 1);
  return true;
}

std::string TimeText(std::time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &lt);
  return text;
}

// A name mask for ">CLEAN": no separators, nothing a path may not hold.
bool ValidMask(std::string_view mask) {
  if (mask.empty() || mask.size() > 255 || !IsValidUtf8(mask)) return false;
  for (char c : mask) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '/' || c == '\\')
      return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The handlers. A new command is one function here and one row in the table
// below it.

struct Session::Handlers {
  // Server queries.
  static bool Socket(Session& s, const std::string&) { return s.Answer(">SUCCESSED", "VEXLServer"); }
  static bool Protocol(Session& s, const std::string&) {
    return s.Answer(">SUCCESSED", std::to_string(s.FSettings.Protocol));
  }
  static bool UIClient(Session& s, const std::string&) { return s.Answer(">SUCCESSED"); }
  static bool Server(Session& s, const std::string&) { return s.Answer(">SUCCESSED", s.FSettings.ServerName); }
  static bool Version(Session& s, const std::string&) { return s.Answer(">SUCCESSED", s.FSettings.Version); }
  static bool Date(Session& s, const std::string&) {
    return s.Answer(">SUCCESSED", std::to_string(TodayDayNumber()));
  }
  static bool Path(Session& s, const std::string&) { return s.Answer(">SUCCESSED", "\\"); }
  static bool Process(Session& s, const std::string&) {
    return s.Answer(">SUCCESSED", std::to_string(s.FSettings.ProcessId));
  }

  // Words of the client's own side of an exchange that may arrive late:
  // never commands, never answered.
  static bool Quiet(Session&, const std::string&) { return true; }

  static bool Encoding(Session& s, const std::string& name) {
    if (!KnownEncodingName(name)) return s.Answer(">FAILED", "unknown encoding " + name.substr(0, 64));
    const TTextEncoding e = TextEncodingFromName(name);
    if (!s.Answer(">SUCCESSED")) return false;
    s.FPeer.SetEncoding(e);
    s.Log("encoding " + TextEncodingName(e));
    return true;
  }

  static bool Login(Session& s, const std::string& name) {
    s.FStation = Station::None;
    s.FUser.clear();
    s.FLoginName = name;
    s.FIdentity = RandomIdentity();
    s.FLoginPending = true;
    return s.Send(">IDENT::" + std::to_string(s.FIdentity));
  }

  static bool Password(Session& s, const std::string& cipher) {
    if (!s.FLoginPending && s.FStation >= Station::User && cipher.find('|') != std::string::npos)
      return ChangePassword(s, cipher);
    if (!s.FLoginPending) return s.Answer(">FAILED", "send the user name first");
    s.FLoginPending = false;
    std::optional<AccountClass> cls;
    bool door = false;  // in through the anonymous door, not through an account
    // The client sends EncryptString's output: at least 64 hexadecimal
    // digits. Anything else is no password.
    if (cipher.size() >= 64 && cipher.size() % 2 == 0 && IsHexText(cipher) &&
        Accounts::CheckName(s.FLoginName).ok()) {
      const std::string password = DecryptString(cipher, s.FIdentity, s.FSettings.Keys);
      // An empty password opens an account kept without one (the installer's
      // user), else the anonymous door when the server has it open.
      // The slow hash runs on a copy, so logins do not wait for each other.
      Accounts users;
      {
        std::lock_guard lock(s.FState.Lock);
        users = s.FState.Users;
      }
      cls = users.Verify(s.FLoginName, password);
      if (!cls && password.empty() && s.FSettings.Anonymous) {
        cls = AccountClass::Anonymous;
        door = true;
      }
    }
    if (!cls) {
      s.FStation = Station::None;
      s.Log("login refused for \"" + s.FLoginName.substr(0, 64) + "\"");
      std::this_thread::sleep_for(s.FSettings.FailedLoginDelay);
      return s.Answer(">FAILED", "wrong user name or password");
    }
    s.FStation = StationOf(*cls);
    // The anonymous door proves no name: the session is nobody's, and the
    // name that was typed (another account's, perhaps) never reaches the
    // shares, the grants, the session list or the log. No account has an
    // empty name, so nothing is ever granted to it.
    s.FUser = door ? std::string() : s.FLoginName;
    s.FCryptogram.clear();
    s.FCryptogramed = false;
    s.FGroup.clear();
    if (s.FOnlineId) s.FState.SetUser(s.FOnlineId, s.FUser);
    s.Log("logged in as " + AccountClassWord(*cls));
    return s.Answer(">SUCCESSED", AccountClassWord(*cls));
  }

  static bool Download(Session& s, const std::string& args) {
    std::string remote = args;
    const std::size_t bar = args.find('|');
    if (bar != std::string::npos) {
      std::int64_t timePoint = 0;  // accepted, not used
      if (ParseInt64(args.substr(bar + 1), timePoint)) remote = args.substr(0, bar);
    }
    const Expected<std::string> relative = NormalizeRemotePath(remote);
    if (!relative) {
      s.Log("download refused: " + relative.error().Message());
      return s.Answer(">UNALLOWED", relative.error().Message());
    }
    OpenedFile file = s.FStore.OpenRead(*relative);
    switch (file.Result) {
      case OpenResult::Inexistent:
        return s.Answer(">INEXISTENT");
      case OpenResult::Locked:
        s.Log("download of " + *relative + ": " + file.Why.Message());
        return s.Answer(">LOCKED", file.Why.Message());
      case OpenResult::Unallowed:
        s.Log("download refused: " + file.Why.Message());
        return s.Answer(">UNALLOWED", file.Why.Message());
      case OpenResult::Opened:
        break;
    }
    file.Info.Path = RemoteFromRelative(*relative);
    StoreStream payload(file.File);
    HolderOptions options;
    options.HashMinimum = 0;
    options.Digest = TailDigest(s, file.File);
    options.FinalWaitMs = 60000;
    options.ReplyWaitMs = 30000;
    // Kept from an earlier download of the unchanged file, else read once.
    options.WholeDigestOf = [&](const std::function<void()>& working) {
      return s.FStore.WholeDigest(file.File, working);
    };
    HolderReport report;
    const TQXTransferState state = s.FPeer.Hold(payload, file.Info, options, report);
    s.Log("download " + file.Info.Path + ": " + TransferStateName(state) + ", " + std::to_string(report.Sent) +
          " bytes" + (report.Resumed ? " from " + std::to_string(report.Offset) : "") +
          (report.Error.empty() ? "" : " (" + report.Error + ")"));
    if (!s.FPeer.Connected()) return false;
    return s.Send(">READY");
  }

  // ">UPLOAD::NAME|SIZE,AGE,ATTR[,SUBS]": the client holds a file; the
  // receive engine writes it into the root as it travelled (stage bits
  // kept) under its staging name, and complete data replaces the file in
  // one rename, the replaced file becoming a history copy when SUBS asks.
  static bool Upload(Session& s, const std::string& args) {
    TQXPathInfo info;
    info.Parse(args);
    const std::string shown = info.Path.substr(0, 256);
    const auto refuse = [&](const std::string& word, const std::string& why) {
      s.Event(0, "upload " + shown, "refused: " + why);
      return s.Answer(word, why);
    };
    const Expected<std::string> relative = NormalizeRemotePath(info.Path);
    if (!relative) return refuse(">UNALLOWED", relative.error().Message());
    const std::string& rel = *relative;
    const std::string remote = "\\" + RemoteFromRelative(rel);
    if (rel.empty()) return refuse(">UNALLOWED", "no file named");
    if (IsTempFile(rel) || IsHistoryFile(rel) || IsStagingName(LastPart(rel)))
      return refuse(">UNALLOWED",
                    "names ending in .!rc, .!sc, .!uc, .!ec, .!oc, .!nc or .^NN are the server's own");
    if (Error e = s.MayWrite(rel); e.failed()) return refuse(">UNALLOWED", e.Message());
    if (!s.FState.TakeForReceiving(rel)) return refuse(">LOCKED", remote + " is in transfer in another session");
    struct Given {
      ServerState& State;
      const std::string& Relative;
      ~Given() { State.GiveReceived(Relative); }
    } given{s.FState, rel};
    // A file another program holds locked cannot be replaced.
    if (const OpenedFile held = s.FStore.OpenRead(rel); held.Result == OpenResult::Locked)
      return refuse(">LOCKED", remote + ": " + held.Why.Message());
    // The data arrives under the staging name; only complete data is
    // renamed over the file (store.h), before the uploader hears the
    // outcome.
    const Expected<std::string> local = s.FStore.PrepareStagedWrite(rel);
    if (!local) {
      s.Event(0, "upload " + remote, "failed: " + local.error().Message());
      return s.Answer(">FAILED", local.error().Message());
    }

    // With SUBS 2 and more the replaced file stays as a history copy: the
    // first free number, as the engine takes it.
    const std::uint16_t subs = info.Subs & 3;
    std::string history;
    const Expected<TQXPathInfo> old = s.FStore.Describe(rel);
    if (subs >= 2 && old && old->Attr != faDirectory) {
      for (int n = 1; n <= 1295; ++n) {
        history = HistoryFileName(rel, n);
        if (!s.FStore.Describe(history)) break;
      }
    }
    const auto placed = [&](const TQXPathInfo& got) -> Expected<TQXTransferState> {
      const Expected<bool> kept = s.FStore.ReplaceFromStaging(rel, got.Age, got.Attr, subs, history);
      if (!kept) return kept.error();
      return *kept ? tsHistory : tsSuccessed;
    };

    info.Path = *local;
    info.Subs = std::uint16_t(subs | 1);
    std::uint64_t offset = 0;
    std::string why;
    const TQXTransferState state = s.FPeer.Receive(info, oeoNew, offset, why, placed);
    std::string outcome = TransferStateName(state);
    if (state == tsHistory) outcome += ", the old file kept as " + LastPart(history);
    if (state != tsSuccessed && state != tsHistory && !why.empty()) outcome += ": " + why;
    const std::string stages = (info.Attr & kAttrCompressed ? " compressed" : std::string()) +
                               (info.Attr & kAttrEnciphered ? " enciphered" : "");
    s.Event(0, "upload " + remote + " (" + std::to_string(info.Size) + " bytes" + stages + ")",
            outcome + (offset > 0 ? ", resumed from " + std::to_string(offset) : ""));
    if (!s.FPeer.Connected()) return false;
    return s.Send(">READY");
  }

  // The digest ">HASH::" announces for an open file: from the cache when
  // this version of the file was sent before. Empty when the file cannot be
  // read whole: the holder then reads it itself and says what failed.
  static std::string TailDigest(Session& s, const StoreFile& file) {
    const Expected<FileVersionAge> v = VersionOf(file);
    if (!v) return {};
    if (std::string known = s.FState.CachedDigest(v->Version); !known.empty()) return known;
    const std::uint64_t size = v->Version.Size;
    const std::uint64_t n = std::min<std::uint64_t>(size, std::uint64_t(kTailHashSize));
    // Piece by piece: a thousand sessions starting downloads hold 64 KiB
    // each, not the whole tail.
    MD5Stream md5;
    std::string piece(std::size_t(std::min<std::uint64_t>(n, 65536)), '\0');
    for (std::uint64_t at = size - n; at < size;) {
      const std::size_t want = std::size_t(std::min<std::uint64_t>(size - at, piece.size()));
      const Expected<std::uint64_t> got = file.ReadAt(at, piece.data(), want);
      if (!got || *got != want) return {};
      md5.Update(piece.data(), want);
      at += want;
    }
    std::string digest = DigestHex(md5.Final());
    // A file that changed in the last moments may change again within the
    // resolution of its change time, unseen: its digest is not kept.
    if (v->ChangedAgoNs >= std::chrono::nanoseconds(s.FSettings.DigestSettle).count())
      s.FState.CacheDigest(v->Version, digest);
    return digest;
  }

  static bool File(Session& s, const std::string& args) { return Listing(s, ListingKind::File, args); }
  static bool Summed(Session& s, const std::string& args) { return Listing(s, ListingKind::Summed, args); }
  static bool List(Session& s, const std::string& args) { return Listing(s, ListingKind::List, args); }
  static bool Dir(Session& s, const std::string& args) { return Listing(s, ListingKind::Dir, args); }
  static bool Search(Session& s, const std::string& args) { return Listing(s, ListingKind::Search, args); }

  // An entry a listing shows: a name that can travel, and none of the
  // server's working files (an upload in progress shows only once it is
  // complete, under its own name).
  static bool Shown(const TQXPathInfo& e) {
    return ServableName(e.Path) && (e.Attr == faDirectory || !IsWorkingName(e.Path));
  }

  static bool Listing(Session& s, ListingKind kind, const std::string& args) {
    // ">DIR" names a folder only; the others FOLDER\MASK.
    Expected<RemoteMask> where = RemoteMask{};
    if (kind == ListingKind::Dir) {
      Expected<std::string> folder = NormalizeRemotePath(args);
      where = folder ? Expected<RemoteMask>(RemoteMask{std::move(*folder), "*"}) : folder.error();
    } else {
      where = SplitRemoteMask(args);
    }
    if (!where) return s.Answer(">UNALLOWED", where.error().Message());
    std::string folder = where->Folder;
    const std::string& mask = where->Mask;
    Expected<std::vector<TQXPathInfo>> listed = s.FStore.List(folder, "*");
    std::vector<TQXPathInfo> entries;
    if (listed) {
      entries = std::move(*listed);
    } else {
      // A path that names one file lists that file.
      Expected<TQXPathInfo> one = mask == "*" ? s.FStore.Describe(folder) : listed.error();
      if (!one || one->Attr == faDirectory) return s.Answer(">INEXISTENT");
      folder = ParentOf(folder);
      entries.push_back(std::move(*one));
    }

    bool ok = true;
    switch (kind) {
      case ListingKind::File:
      case ListingKind::Summed:
        for (const TQXPathInfo& e : entries) {
          if (e.Attr == faDirectory || !Shown(e) || !MatchesMask(e.Path, mask)) continue;
          if (kind == ListingKind::File) {
            ok = ok && s.Send(e.Join());
            continue;
          }
          const OpenedFile file = s.FStore.OpenRead(JoinRelative(folder, e.Path));
          if (file.Result != OpenResult::Opened) continue;
          const Expected<std::string> digest = FileDigest(file.File);
          if (digest) ok = ok && s.Send(*digest + " " + file.Info.Join());
        }
        break;
      case ListingKind::List:
        for (int pass = 0; pass < 2; ++pass)
          for (TQXPathInfo e : entries) {
            const bool isFolder = e.Attr == faDirectory;
            if (isFolder != (pass == 0) || !Shown(e) || !MatchesMask(e.Path, mask)) continue;
            if (isFolder) e.Path += '\\';
            ok = ok && s.Send(e.Join());
          }
        break;
      case ListingKind::Dir:
      case ListingKind::Search: {
        std::set<FileIdentity> seen;
        ok = Walk(s, folder, "", kind == ListingKind::Search, mask, entries, seen, 0);
        break;
      }
    }
    return ok && s.Send(">READY");
  }

  // Depth-first walk for ">DIR" (folders) and ">SEARCH" (matching files);
  // every folder is entered once, so links cannot make it loop.
  static bool Walk(Session& s, const std::string& base, const std::string& sub, bool files, const std::string& mask,
                   const std::vector<TQXPathInfo>& entries, std::set<FileIdentity>& seen, int depth) {
    if (depth > 64) return true;
    for (const TQXPathInfo& e : entries) {
      if (!Shown(e)) continue;
      const std::string rel = JoinRelative(sub, e.Path);
      if (e.Attr != faDirectory) {
        if (files && MatchesMask(e.Path, mask)) {
          TQXPathInfo line = e;
          line.Path = RemoteFromRelative(rel);
          if (!s.Send(line.Join())) return false;
        }
        continue;
      }
      const Expected<FileIdentity> identity = s.FStore.Identity(JoinRelative(base, rel));
      if (!identity || !seen.insert(*identity).second) continue;
      if (!files) {
        TQXPathInfo line = e;
        line.Path = RemoteFromRelative(rel) + "\\";
        if (!s.Send(line.Join())) return false;
      }
      const Expected<std::vector<TQXPathInfo>> inner = s.FStore.List(JoinRelative(base, rel), "*");
      if (inner && !Walk(s, base, rel, files, mask, *inner, seen, depth + 1)) return false;
    }
    return true;
  }

  // -------------------------------------------------------------------------
  // Changes of files. Each checks the path, then the session's right to
  // write there, then asks the store; every outcome is an event.

  // The path of a change, or the refusal already answered.
  static std::optional<std::string> ChangePath(Session& s, const std::string& what, const std::string& remote,
                                               bool inside = false) {
    const Expected<std::string> relative = NormalizeRemotePath(remote);
    if (!relative) {
      s.Event(0, what + " " + remote.substr(0, 256), "refused: " + relative.error().Message());
      s.Answer(">UNALLOWED", relative.error().Message());
      return std::nullopt;
    }
    if (Error e = s.MayWrite(*relative, inside); e.failed()) {
      s.Event(0, what + " \\" + RemoteFromRelative(*relative), "refused: " + e.Message());
      s.Answer(">UNALLOWED", e.Message());
      return std::nullopt;
    }
    return *relative;
  }

  // A file that another session is receiving cannot be changed until the
  // upload ends: the refusal answered, or false.
  static bool RefusedWhileReceived(Session& s, const std::string& what, const std::string& relative) {
    if (!s.FState.Receiving(relative)) return false;
    const std::string remote = "\\" + RemoteFromRelative(relative);
    s.Event(0, what + " " + remote, "refused: being received");
    s.Answer(">LOCKED", remote + " is being received in another session");
    return true;
  }

  static bool Done(Session& s, const std::string& what, const Error& e, const std::string& info = {}) {
    s.Event(0, what, e.ok() ? "done" : "failed: " + e.Message());
    return e.ok() ? s.Answer(">SUCCESSED", info) : s.Answer(">FAILED", e.Message());
  }

  static bool Mkdir(Session& s, const std::string& args) {
    const auto rel = ChangePath(s, "mkdir", args);
    if (!rel) return s.FPeer.Connected();
    if (rel->empty()) return s.Answer(">FAILED", "the root exists");
    return Done(s, "mkdir \\" + RemoteFromRelative(*rel), s.FStore.MakeFolder(*rel));
  }

  static bool Erase(Session& s, const std::string& args) {
    if (!args.empty()) {
      const auto rel = ChangePath(s, "erase", args);
      if (!rel) return s.FPeer.Connected();
      if (RefusedWhileReceived(s, "erase", *rel)) return s.FPeer.Connected();
      return Done(s, "erase \\" + RemoteFromRelative(*rel), s.FStore.Erase(*rel));
    }
    // The body form: one answer line a path, then one ">READY".
    std::vector<std::string> paths;
    if (!s.ReadBody(paths)) {
      s.Event(0, "erase", "failed: the list of paths broke off");
      return false;
    }
    for (const std::string& p : paths) {
      const Expected<std::string> rel = NormalizeRemotePath(p);
      Error e = rel ? s.MayWrite(*rel) : rel.error();
      const bool refused = e.failed();
      const bool locked = !refused && s.FState.Receiving(*rel);
      if (locked) e = Error::Fail("it is being received in another session");
      else if (e.ok()) e = s.FStore.Erase(*rel);
      s.Event(0, "erase " + p.substr(0, 256),
              e.ok() ? "done" : (refused || locked ? "refused: " : "failed: ") + e.Message());
      const std::string word = e.ok() ? ">SUCCESSED" : refused ? ">UNALLOWED" : locked ? ">LOCKED" : ">FAILED";
      if (!s.Send(word + "::" + (e.ok() ? p : p + ": " + e.Message()))) return false;
    }
    return s.Send(">READY");
  }

  static bool CopyOrMove(Session& s, const std::string& args, bool move) {
    const std::string what = move ? "move" : "copy";
    std::string fromText, toText;
    if (!SplitBar(args, fromText, toText)) return s.Answer(">FAILED", what + " needs FILE|DESTINATION");
    const auto from = move ? ChangePath(s, what, fromText) : std::optional<std::string>();
    if (move && !from) return s.FPeer.Connected();
    const Expected<std::string> source = NormalizeRemotePath(fromText);
    if (!source) return s.Answer(">UNALLOWED", source.error().Message());
    const Expected<std::string> dest = NormalizeRemotePath(toText);
    if (!dest) return s.Answer(">UNALLOWED", dest.error().Message());
    std::string target = *dest;
    if (s.FStore.IsFolder(target)) target = JoinRelative(target, LastPart(*source));
    const auto to = ChangePath(s, what, RemoteFromRelative(target));
    if (!to) return s.FPeer.Connected();
    if ((move && RefusedWhileReceived(s, what, *source)) || RefusedWhileReceived(s, what, *to))
      return s.FPeer.Connected();
    const std::string line = what + " \\" + RemoteFromRelative(*source) + " to \\" + RemoteFromRelative(*to);
    return Done(s, line, move ? s.FStore.Move(*source, *to) : s.FStore.Copy(*source, *to));
  }
  static bool Copy(Session& s, const std::string& args) { return CopyOrMove(s, args, false); }
  static bool Move(Session& s, const std::string& args) { return CopyOrMove(s, args, true); }

  static bool Rename(Session& s, const std::string& args) {
    std::string pathText, name;
    if (!SplitBar(args, pathText, name)) return s.Answer(">FAILED", "rename needs PATH|NEWNAME");
    const Expected<std::string> newName = NormalizeRemotePath(name);
    if (!newName || newName->empty() || newName->find('/') != std::string::npos)
      return s.Answer(">UNALLOWED", "the new name is one valid name without separators");
    const auto from = ChangePath(s, "rename", pathText);
    if (!from) return s.FPeer.Connected();
    const auto to = ChangePath(s, "rename", RemoteFromRelative(JoinRelative(ParentOf(*from), *newName)));
    if (!to) return s.FPeer.Connected();
    if (RefusedWhileReceived(s, "rename", *from) || RefusedWhileReceived(s, "rename", *to)) return s.FPeer.Connected();
    return Done(s, "rename \\" + RemoteFromRelative(*from) + " to " + *newName, s.FStore.Move(*from, *to));
  }

  // ">CLEAN::FOLDER|MASK|DAYS[|1]": a job; one ">WAIT" a history copy
  // erased.
  static bool Clean(Session& s, const std::string& args) {
    std::vector<std::string> f;
    for (std::size_t start = 0;;) {
      const std::size_t bar = args.find('|', start);
      f.push_back(args.substr(start, bar == std::string::npos ? bar : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    std::uint32_t days = 0;
    if (f.size() < 3 || f.size() > 4 || !ParseUInt32(f[2], days) || (f.size() == 4 && f[3] != "1" && f[3] != "0"))
      return s.Answer(">FAILED", "clean needs FOLDER|MASK|DAYS with an optional |1 for subfolders");
    const std::string mask = f[1].empty() ? "*" : f[1];
    if (!ValidMask(mask)) return s.Answer(">UNALLOWED", "the name mask holds a character a name may not hold");
    const auto folder = ChangePath(s, "clean", f[0], true);
    if (!folder) return s.FPeer.Connected();
    bool sent = true;
    const Expected<std::size_t> n = s.FStore.Clean(*folder, mask, days, f.size() == 4 && f[3] == "1",
                                                   [&](const std::string& rel) {
                                                     sent = sent && s.Send(">WAIT::erased \\" + RemoteFromRelative(rel));
                                                   });
    if (!sent) return false;
    const std::string what = "clean \\" + RemoteFromRelative(*folder) + " " + mask + " older than " +
                             std::to_string(days) + " days";
    if (!n) return Done(s, what, n.error());
    return Done(s, what, Error::Ok(), std::to_string(*n) + " history copies erased");
  }

  // The payload jobs: ">WAIT" lines while they work, then the outcome.
  static bool Job(Session& s, PayloadJob kind, const std::string& what, const std::string& args) {
    std::string file = args;
    std::uint8_t level = 5;
    if (kind == PayloadJob::Compress) {
      // FILE|LEVEL from protocol 20 on, LEVEL|FILE before; no level: ours.
      std::string a, b;
      std::uint32_t n = 0;
      if (SplitBar(args, a, b)) {
        if (ParseUInt32(b, n)) file = a;
        else if (ParseUInt32(a, n)) file = b;
        else return s.Answer(">FAILED", "compress needs FILE|LEVEL");
        if (n > 7) return s.Answer(">FAILED", "the level is 0 to 7");
        if (n != 0) level = std::uint8_t(n);
      }
    }
    if ((kind == PayloadJob::Encrypt || kind == PayloadJob::Decrypt) && !s.FCryptogramed)
      return s.Answer(">UNALLOWED", "the session's cryptogram was not accepted");
    const auto rel = ChangePath(s, what, file);
    if (!rel) return s.FPeer.Connected();
    if (RefusedWhileReceived(s, what, *rel)) return s.FPeer.Connected();
    PayloadJobRequest request;
    request.Kind = kind;
    request.Relative = *rel;
    request.Level = level;
    request.Key = s.FCryptogram + LowerAscii(s.FUser);
    request.Keys = &s.FSettings.Keys;
    bool sent = true;
    const Error e = RunPayloadJob(s.FStore, request, [&](const std::string& text) {
      sent = sent && s.Send(">WAIT::" + text);
    });
    if (!sent) return false;
    return Done(s, what + " \\" + RemoteFromRelative(*rel), e);
  }
  static bool Compress(Session& s, const std::string& args) { return Job(s, PayloadJob::Compress, "compress", args); }
  static bool Decompress(Session& s, const std::string& args) {
    return Job(s, PayloadJob::Decompress, "decompress", args);
  }
  static bool Encrypt(Session& s, const std::string& args) { return Job(s, PayloadJob::Encrypt, "encrypt", args); }
  static bool Decryption(Session& s, const std::string& args) { return Job(s, PayloadJob::Decrypt, "decrypt", args); }

  // -------------------------------------------------------------------------
  // Accounts.

  static bool ChangePassword(Session& s, const std::string& args) {
    std::string a, b;
    SplitBar(args, a, b);
    const auto oldPw = DecodeSecret(a, s.FIdentity, s.FSettings.Keys);
    const auto newPw = DecodeSecret(b, s.FIdentity, s.FSettings.Keys);
    if (!oldPw || !newPw) return Done(s, "change password", Error::Fail("the passwords are not enciphered texts"));
    Accounts changed;
    {
      std::lock_guard lock(s.FState.Lock);
      changed = s.FState.Users;
    }
    const Account* account = changed.Find(s.FUser);
    if (!account || oldPw->empty() || !changed.Verify(s.FUser, *oldPw)) {
      std::this_thread::sleep_for(s.FSettings.FailedLoginDelay);
      return Done(s, "change password", Error::Fail("the current password is wrong"));
    }
    // Applied to the accounts as they are now (others may have changed).
    std::lock_guard lock(s.FState.Lock);
    Accounts updated = s.FState.Users;
    const Account* current = updated.Find(s.FUser);
    Error e = current ? updated.SetPassword(current->Name, current->Class, *newPw, current->Iterations)
                      : Error::Fail("the account is gone");
    if (e.ok())
      e = s.FSettings.AccountsFile.empty() ? Error::Fail("the server runs without an accounts file")
                                           : updated.Save(s.FSettings.AccountsFile);
    if (e.ok()) s.FState.Users = std::move(updated);
    return Done(s, "change password", e);
  }

  static bool Cryptogram(Session& s, const std::string& args) {
    std::string a, b;
    const bool change = SplitBar(args, a, b);
    const auto first = DecodeSecret(change ? a : args, s.FIdentity, s.FSettings.Keys);
    const auto second = change ? DecodeSecret(b, s.FIdentity, s.FSettings.Keys) : std::optional<std::string>("");
    if (!first || !second) return Done(s, "cryptogram", Error::Fail("the cryptogram is not an enciphered text"));
    std::lock_guard lock(s.FState.Lock);
    if (!s.FState.Rights.CheckCryptogram(s.FUser, *first)) {
      s.FCryptogramed = false;
      return Done(s, change ? "change cryptogram" : "cryptogram", Error::Fail("the cryptogram is wrong"));
    }
    if (!change) {
      s.FCryptogram = *first;
      s.FCryptogramed = true;
      return s.Answer(">SUCCESSED");
    }
    Access changed = s.FState.Rights;
    Error e = changed.SetCryptogram(s.FUser, *second);
    if (e.ok()) e = s.FSettings.StateFolder.empty() ? Error::Ok() : changed.Save(s.FSettings.StateFolder + "/access.txt");
    if (e.ok()) {
      s.FState.Rights = std::move(changed);
      s.FCryptogram = *second;
      s.FCryptogramed = true;
    }
    return Done(s, "change cryptogram", e);
  }

  static bool SameUser(const Session& s, const std::string& name) { return SameText(s.FUser, name); }

  static bool Info(Session& s, const std::string& name) {
    const std::string who = name.empty() ? s.FUser : name;
    if (s.FStation < Station::Admin && !SameUser(s, who))
      return s.Answer(">UNALLOWED", "only administrators read other accounts");
    std::vector<std::string> lines;
    {
      std::lock_guard lock(s.FState.Lock);
      const Account* a = s.FState.Users.Find(who);
      if (!a) return s.Answer(">INEXISTENT", "no account " + who.substr(0, 128));
      lines.push_back("Name=" + a->Name);
      lines.push_back("Class=" + AccountClassWord(a->Class));
      std::string groups, shares;
      for (const Group& g : s.FState.Rights.Groups)
        if (g.Find(a->Name)) groups += (groups.empty() ? "" : ",") + g.Name;
      for (const Share& sh : s.FState.Rights.Shares)
        if (s.FState.Rights.Grants(sh, a->Name)) shares += (shares.empty() ? "" : ",") + sh.Name;
      lines.push_back("Groups=" + groups);
      lines.push_back("Shares=" + shares);
      const auto fields = s.FState.Rights.Fields.find(LowerAscii(a->Name));
      for (std::string_view key : kExtendedFields) {
        std::string value;
        if (fields != s.FState.Rights.Fields.end())
          if (const auto it = fields->second.find(std::string(key)); it != fields->second.end()) value = it->second;
        lines.push_back(std::string(key) + "=" + value);
      }
    }
    for (const std::string& l : lines)
      if (!s.Send(l)) return false;
    return s.Send(">READY");
  }

  // ">UPDATE::NAME" with FIELD=VALUE lines. Users change their own free
  // fields; administrators also Class and Password (enciphered like the
  // login's), and create an account that way.
  static bool Update(Session& s, const std::string& name) {
    std::vector<std::string> body;
    if (!s.ReadBody(body)) return false;
    const std::string what = "update account " + name.substr(0, 128);
    const bool admin = s.FStation == Station::Admin;
    if (!admin && !SameUser(s, name)) {
      s.Event(0, what, "refused: only administrators change other accounts");
      return s.Answer(">UNALLOWED", "only administrators change other accounts");
    }
    if (Error e = Accounts::CheckName(name); e.failed()) return Done(s, what, e);
    std::lock_guard lock(s.FState.Lock);
    Accounts users = s.FState.Users;
    Access rights = s.FState.Rights;
    const Account* existing = users.Find(name);
    std::optional<AccountClass> cls;
    std::optional<std::string> password;
    std::map<std::string, std::string> fields;
    for (const std::string& line : body) {
      const std::size_t eq = line.find('=');
      const std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
      if (eq == std::string::npos) return Done(s, what, Error::Fail("\"" + line.substr(0, 64) + "\" is no FIELD=VALUE line"));
      if (key == "Class" || key == "Password") {
        if (!admin) {
          s.Event(0, what, "refused: only administrators change " + key);
          return s.Answer(">UNALLOWED", "only administrators change " + key);
        }
        if (key == "Class") {
          cls = AccountClassFromWord(value);
          if (!cls) return Done(s, what, Error::Fail("Class is ADMIN, USER or ANONYMOUS"));
        } else {
          password = DecodeSecret(value, s.FIdentity, s.FSettings.Keys);
          if (!password || password->empty())
            return Done(s, what, Error::Fail("Password is the new password enciphered for this session"));
        }
        continue;
      }
      bool known = false;
      for (std::string_view k : kExtendedFields) known = known || k == key;
      if (!known) return Done(s, what, Error::Fail("unknown field \"" + key.substr(0, 64) + "\" (see >EXTEND)"));
      if (Error e = Access::CheckValue(value); e.failed()) return Done(s, what, e);
      fields[key] = value;
    }
    if (!existing && !password) return Done(s, what, Error::Fail("no account " + name + " (a new one needs a Password)"));
    Error e;
    const AccountClass newClass = cls ? *cls : existing ? existing->Class : AccountClass::User;
    if (password) e = users.SetPassword(existing ? existing->Name : name, newClass, *password);
    else if (cls && !users.SetClass(name, *cls))
      e = Error::Fail("an account without a password stays ANONYMOUS; give it a Password first");
    for (const auto& [k, v] : fields) rights.Fields[LowerAscii(name)][k] = v;
    const bool usersChanged = password || cls;
    if (e.ok() && usersChanged)
      e = s.FSettings.AccountsFile.empty() ? Error::Fail("the server runs without an accounts file")
                                           : users.Save(s.FSettings.AccountsFile);
    if (e.ok() && !fields.empty()) e = s.FSettings.StateFolder.empty()
                                           ? Error::Fail("the server runs without a state folder (--state)")
                                           : rights.Save(s.FSettings.StateFolder + "/access.txt");
    if (e.ok()) {
      s.FState.Users = std::move(users);
      s.FState.Rights = std::move(rights);
    }
    return Done(s, what + (password ? " (password set)" : ""), e);
  }

  static bool Category(Session& s, const std::string& name) {
    const std::string who = name.empty() ? s.FUser : name;
    if (s.FStation < Station::Admin && !SameUser(s, who))
      return s.Answer(">UNALLOWED", "only administrators read what others may write");
    std::vector<std::string> lines;
    {
      std::lock_guard lock(s.FState.Lock);
      const Account* a = s.FState.Users.Find(who);
      const bool admin = a && a->Class == AccountClass::Admin;
      if (a && a->Class != AccountClass::Anonymous)
        for (const Share& sh : s.FState.Rights.Shares)
          if (admin || s.FState.Rights.Grants(sh, who)) lines.push_back(sh.Name + "|" + sh.Folder + "/");
    }
    for (const std::string& l : lines)
      if (!s.Send(l)) return false;
    return s.Send(">READY");
  }

  static bool UserCmd(Session& s, const std::string& category) {
    if (s.FStation < Station::User) return s.Answer(">UNALLOWED", "log in as a user to list the accounts");
    std::optional<AccountClass> only;
    if (!category.empty()) {
      only = AccountClassFromWord(category);
      if (!only) return s.Answer(">FAILED", "a category is ADMIN, USER or ANONYMOUS");
    }
    std::vector<std::string> lines;
    {
      std::lock_guard lock(s.FState.Lock);
      for (const Account& a : s.FState.Users.Items())
        if (!only || a.Class == *only) lines.push_back(a.Name + "|" + AccountClassWord(a.Class));
    }
    for (const std::string& l : lines)
      if (!s.Send(l)) return false;
    return s.Send(">READY");
  }

  static bool Extend(Session& s, const std::string&) {
    for (std::string_view k : kExtendedFields)
      if (!s.Send(std::string(k))) return false;
    return s.Send(">READY");
  }

  static bool Kill(Session& s, const std::string& name) {
    const std::string what = "remove account " + name.substr(0, 128);
    if (SameUser(s, name)) return Done(s, what, Error::Fail("an administrator cannot remove their own account"));
    {
      std::lock_guard lock(s.FState.Lock);
      Accounts users = s.FState.Users;
      Access rights = s.FState.Rights;
      if (!users.Remove(name)) {
        s.Event(0, what, "failed: no such account");
        return s.Answer(">INEXISTENT", "no account " + name.substr(0, 128));
      }
      rights.ForgetUser(name);
      Error e = s.FSettings.AccountsFile.empty() ? Error::Fail("the server runs without an accounts file")
                                                 : users.Save(s.FSettings.AccountsFile);
      if (e.ok() && !s.FSettings.StateFolder.empty()) e = rights.Save(s.FSettings.StateFolder + "/access.txt");
      if (e.failed()) return Done(s, what, e);
      s.FState.Users = std::move(users);
      s.FState.Rights = std::move(rights);
    }
    // Its sessions end too.
    for (const OnlineSession& o : s.FState.Online())
      if (SameText(o.User, name) && o.Id != s.FOnlineId) s.FState.Kick(o.Id);
    return Done(s, what, Error::Ok());
  }

  // -------------------------------------------------------------------------
  // Groups, members, shares.

  // Saves rights as the new access control; the caller holds the lock.
  static Error Commit(Session& s, Access&& rights) {
    if (s.FSettings.StateFolder.empty()) return Error::Fail("the server runs without a state folder (--state)");
    if (Error e = rights.Save(s.FSettings.StateFolder + "/access.txt"); e.failed()) return e;
    s.FState.Rights = std::move(rights);
    return Error::Ok();
  }

  static bool GroupCmd(Session& s, const std::string& args) {
    const bool admin = s.FStation == Station::Admin;
    if (args.empty()) {
      std::vector<std::string> lines;
      {
        std::lock_guard lock(s.FState.Lock);
        for (const Group& g : s.FState.Rights.Groups) {
          if (!admin && !g.Find(s.FUser)) continue;
          std::string members;
          for (const GroupMember& m : g.Members) members += (members.empty() ? "" : ",") + m.User;
          lines.push_back(g.Name + "|" + members);
        }
      }
      for (const std::string& l : lines)
        if (!s.Send(l)) return false;
      return s.Send(">READY");
    }
    const std::size_t eq = args.rfind('=');
    const std::string name = eq == std::string::npos ? args : args.substr(0, eq);
    const std::string flag = eq == std::string::npos ? "" : args.substr(eq + 1);
    if (Error e = Access::CheckName(name, "group"); e.failed()) return s.Answer(">FAILED", e.Message());
    std::lock_guard lock(s.FState.Lock);
    Access rights = s.FState.Rights;
    Group* g = rights.FindGroup(name);
    if (flag == "1") {
      if (!g && !admin) return s.Answer(">INEXISTENT", "no group " + name);
      if (g && !admin && !g->Find(s.FUser))
        return s.Answer(">UNALLOWED", "you are no member of " + name + "; a manager of it can add you");
      if (!g) {
        rights.Groups.push_back({name, {{s.FUser, true}}});
        if (Error e = Commit(s, std::move(rights)); e.failed()) return Done(s, "create group " + name, e);
        s.Event(0, "create group " + name, "done");
      }
      s.FGroup = g ? g->Name : name;
      return s.Answer(">SUCCESSED", s.FGroup);
    }
    if (!g) return s.Answer(">INEXISTENT", "no group " + name);
    if (flag == "0") {
      const std::size_t before = g->Members.size();
      std::erase_if(g->Members, [&](const GroupMember& m) { return SameText(m.User, s.FUser); });
      if (g->Members.size() == before) return s.Answer(">FAILED", "you are no member of " + name);
      if (SameText(s.FGroup, name)) s.FGroup.clear();
      return Done(s, "leave group " + name, Commit(s, std::move(rights)));
    }
    if (!flag.empty()) return s.Answer(">FAILED", "a group command ends in =1, =0 or nothing");
    if (!admin) {
      s.Event(0, "remove group " + name, "refused: administrators only");
      return s.Answer(">UNALLOWED", "only administrators remove groups");
    }
    rights.ForgetGroup(name);
    if (SameText(s.FGroup, name)) s.FGroup.clear();
    return Done(s, "remove group " + name, Commit(s, std::move(rights)));
  }

  static bool Leaguer(Session& s, const std::string& args) {
    if (s.FGroup.empty()) return s.Answer(">FAILED", "open a group first (>GROUP::NAME=1)");
    std::lock_guard lock(s.FState.Lock);
    Access rights = s.FState.Rights;
    Group* g = rights.FindGroup(s.FGroup);
    if (!g) return s.Answer(">INEXISTENT", "the group " + s.FGroup + " is gone");
    if (args.empty()) {
      bool ok = true;
      for (const GroupMember& m : g->Members) ok = ok && s.Send(m.User + "|" + (m.Manager ? "1" : "0"));
      return ok && s.Send(">READY");
    }
    const GroupMember* me = g->Find(s.FUser);
    const std::string what = "members of " + g->Name + ": " + args.substr(0, 128);
    if (s.FStation != Station::Admin && !(me && me->Manager)) {
      s.Event(0, what, "refused: not a manager");
      return s.Answer(">UNALLOWED", "only administrators and managers of " + g->Name + " change its members");
    }
    const std::size_t eq = args.rfind('=');
    const std::string user = eq == std::string::npos ? args : args.substr(0, eq);
    const std::string flag = eq == std::string::npos ? "" : args.substr(eq + 1);
    if (eq == std::string::npos) {
      const std::size_t before = g->Members.size();
      std::erase_if(g->Members, [&](const GroupMember& m) { return SameText(m.User, user); });
      if (g->Members.size() == before) return s.Answer(">INEXISTENT", user + " is no member of " + g->Name);
      return Done(s, what, Commit(s, std::move(rights)));
    }
    if (flag != "0" && flag != "1") return s.Answer(">FAILED", "a member command ends in =1, =0 or nothing");
    const Account* a = s.FState.Users.Find(user);
    if (!a) return s.Answer(">INEXISTENT", "no account " + user.substr(0, 128));
    bool found = false;
    for (GroupMember& m : g->Members)
      if (SameText(m.User, user)) {
        m.Manager = flag == "1";
        found = true;
      }
    if (!found) g->Members.push_back({a->Name, flag == "1"});
    return Done(s, what, Commit(s, std::move(rights)));
  }

  static bool ShareCmd(Session& s, const std::string& name) {
    const bool admin = s.FStation == Station::Admin;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(s.FState.Lock);
      if (name.empty()) {
        for (const Share& sh : s.FState.Rights.Shares)
          if (admin || s.FState.Rights.Grants(sh, s.FUser))
            lines.push_back(sh.Name + "|" + RemoteFromRelative(sh.Folder) + "\\");
      } else {
        const Share* sh = s.FState.Rights.FindShare(name);
        if (!sh || (!admin && !s.FState.Rights.Grants(*sh, s.FUser)))
          return s.Answer(">INEXISTENT", "no share " + name.substr(0, 128) + " of yours");
        lines = sh->Grants;
      }
    }
    for (const std::string& l : lines)
      if (!s.Send(l)) return false;
    return s.Send(">READY");
  }

  // ">GRANT::NAME=FOLDER" with the users and @groups as body; ">GRANT::NAME"
  // removes the share.
  static bool Grant(Session& s, const std::string& args) {
    const std::size_t eq = args.find('=');
    const std::string name = args.substr(0, eq);
    std::vector<std::string> who;
    if (eq != std::string::npos && !s.ReadBody(who)) return false;
    const std::string what = (eq == std::string::npos ? "remove share " : "set share ") + name.substr(0, 128);
    if (s.FStation != Station::Admin) {
      s.Event(0, what, "refused: administrators only");
      return s.Answer(">UNALLOWED", "only administrators set shares");
    }
    if (Error e = Access::CheckName(name, "share"); e.failed()) return Done(s, what, e);
    std::lock_guard lock(s.FState.Lock);
    Access rights = s.FState.Rights;
    if (eq == std::string::npos) {
      if (!rights.FindShare(name)) return s.Answer(">INEXISTENT", "no share " + name);
      std::erase_if(rights.Shares, [&](const Share& sh) { return SameText(sh.Name, name); });
      return Done(s, what, Commit(s, std::move(rights)));
    }
    const Expected<std::string> folder = NormalizeRemotePath(args.substr(eq + 1));
    if (!folder) return Done(s, what, folder.error());
    if (!s.FStore.IsFolder(*folder)) return Done(s, what, Error::Fail("no folder \\" + RemoteFromRelative(*folder)));
    Share share{name, *folder, {}};
    for (const std::string& w : who) {
      if (w.empty()) continue;
      const bool group = w.front() == '@';
      const bool known = group ? rights.FindGroup(w.substr(1)) != nullptr : s.FState.Users.Find(w) != nullptr;
      if (!known) return Done(s, what, Error::Fail("no " + std::string(group ? "group " : "account ") + w.substr(group ? 1 : 0, 128)));
      share.Grants.push_back(w);
    }
    if (Share* old = rights.FindShare(name)) *old = std::move(share);
    else rights.Shares.push_back(std::move(share));
    return Done(s, what + " on \\" + RemoteFromRelative(*folder), Commit(s, std::move(rights)));
  }

  static bool Notify(Session& s, const std::string& message) {
    if (message.empty()) return s.Answer(">FAILED", "the notice is empty");
    s.FState.Notify(s.FUser, message);
    return Done(s, "notice", Error::Ok());
  }

  // -------------------------------------------------------------------------
  // Administration.

  static bool DeviceLines(Session& s) {
    std::uint32_t n = 0;
    for (const FileStore::Device& d : s.FStore.Devices())
      if (!s.Send(std::to_string(++n) + "|" + d.Name + "\\")) return false;
    return s.Send(">READY");
  }
  static bool Drives(Session& s, const std::string&) { return DeviceLines(s); }
  static bool Device(Session& s, const std::string& args) {
    if (args.empty()) return DeviceLines(s);
    std::uint32_t number = 0;
    std::lock_guard lock(s.FState.Lock);
    Error e = ParseUInt32(args, number) ? s.FState.RemoveDevice(number) : s.FState.AddDevice(args);
    if (e.ok()) e = s.FState.SaveConfig();
    return Done(s, (number ? "remove device " : "add device ") + args.substr(0, 256), e);
  }

  static bool Config(Session& s, const std::string& args) {
    if (args.empty()) {
      for (const std::string& l : s.FState.ConfigLines())
        if (!s.Send(l)) return false;
      return s.Send(">READY");
    }
    if (args != "UPDATE") return s.Answer(">FAILED", "a settings change is >CONFIG::UPDATE with NAME=VALUE lines");
    std::vector<std::string> body;
    if (!s.ReadBody(body)) return false;
    std::string shown;
    for (const std::string& l : body) shown += (shown.empty() ? "" : ", ") + l.substr(0, 64);
    std::lock_guard lock(s.FState.Lock);
    const std::vector<std::string> before = s.FState.ConfigLines();
    Error e = body.empty() ? Error::Fail("no settings given") : s.FState.UpdateConfig(body);
    if (e.ok() && !s.FSettings.StateFolder.empty()) e = s.FState.SaveConfig();
    if (e.failed() && !body.empty()) static_cast<void>(s.FState.UpdateConfig(before));  // they were valid
    return Done(s, "settings " + shown, e);
  }

  static bool Online(Session& s, const std::string&) {
    for (const OnlineSession& o : s.FState.Online())
      if (!s.Send(std::to_string(o.Id) + "|" + o.User + "|" + o.Peer + "|" + TimeText(o.Since))) return false;
    return s.Send(">READY");
  }

  static bool Disconnect(Session& s, const std::string& args) {
    std::uint32_t id = 0;
    if (!ParseUInt32(args, id)) return s.Answer(">FAILED", "a session id is a number (see >ONLINE)");
    if (id == s.FOnlineId) return s.Answer(">FAILED", "that is this session");
    if (!s.FState.Kick(id)) return s.Answer(">INEXISTENT", "no session " + args);
    return Done(s, "disconnect session " + args, Error::Ok());
  }

  static bool Report(Session& s, const std::string&) {
    for (const std::string& l : s.FState.Notices())
      if (!s.Send(l)) return false;
    return s.Send(">READY");
  }

  static bool EventCmd(Session& s, const std::string& day) {
    if (day.empty()) {
      for (const std::string& l : s.FState.EventDays())
        if (!s.Send(l)) return false;
      return s.Send(">READY");
    }
    const Expected<std::vector<std::string>> lines = s.FState.EventLines(day);
    if (!lines) return s.Answer(">INEXISTENT", lines.error().Message());
    for (const std::string& l : *lines)
      if (!s.Send(l)) return false;
    return s.Send(">READY");
  }

  static bool Shutdown(Session& s, const std::string& args) {
    if (!args.empty() && args != "RESTART") return s.Answer(">FAILED", "shut down with >SHUTDOWN or >SHUTDOWN::RESTART");
    const bool restart = args == "RESTART";
    if (!s.FState.OnShutdown) return Done(s, "shutdown", Error::Fail("this server cannot be shut down from a session"));
    Done(s, restart ? "shutdown with restart" : "shutdown", Error::Ok());
    s.FState.OnShutdown(restart);
    return true;
  }

  static constexpr Command kCommands[] = {
      {">SOCKET", Station::None, &Socket},
      {">PROTOCOL", Station::None, &Protocol},
      {">ENCODING", Station::None, &Encoding},
      {">UICLIENT", Station::None, &UIClient},
      {">SERVER", Station::None, &Server},
      {">VERSION", Station::None, &Version},
      {">DATE", Station::None, &Date},
      {">PATH", Station::None, &Path},
      {">PROCESS", Station::None, &Process},
      {">LOGIN", Station::None, &Login},
      {">PASSWORD", Station::None, &Password},
      FromCatalogue(">CRYPTOGRAM", &Cryptogram),
      {">DOWNLOAD", Station::Anonymous, &Download},
      FromCatalogue(">UPLOAD", &Upload),
      {">FILE", Station::Anonymous, &File},
      {">LIST", Station::Anonymous, &List},
      {">DIR", Station::Anonymous, &Dir},
      {">SEARCH", Station::Anonymous, &Search},
      {">SUMMED", Station::Anonymous, &Summed},
      FromCatalogue(">MKDIR", &Mkdir),
      FromCatalogue(">ERASE", &Erase),
      FromCatalogue(">COPY", &Copy),
      FromCatalogue(">MOVE", &Move),
      FromCatalogue(">RENAME", &Rename),
      FromCatalogue(">CLEAN", &Clean),
      FromCatalogue(">COMPRESS", &Compress),
      FromCatalogue(">DECOMPRESS", &Decompress),
      FromCatalogue(">ENCRYPT", &Encrypt),
      FromCatalogue(">DECRYPTION", &Decryption),
      FromCatalogue(">INFO", &Info),
      FromCatalogue(">UPDATE", &Update),
      FromCatalogue(">CATEGORY", &Category),
      FromCatalogue(">USER", &UserCmd),
      FromCatalogue(">EXTEND", &Extend),
      FromCatalogue(">KILL", &Kill),
      FromCatalogue(">GROUP", &GroupCmd),
      FromCatalogue(">LEAGUER", &Leaguer),
      FromCatalogue(">SHARE", &ShareCmd),
      FromCatalogue(">GRANT", &Grant),
      FromCatalogue(">NOTIFY", &Notify),
      FromCatalogue(">DEVICE", &Device),
      FromCatalogue(">DRIVES", &Drives),
      FromCatalogue(">CONFIG", &Config),
      FromCatalogue(">ONLINE", &Online),
      FromCatalogue(">DISCONNECT", &Disconnect),
      FromCatalogue(">REPORT", &Report),
      FromCatalogue(">EVENT", &EventCmd),
      FromCatalogue(">SHUTDOWN", &Shutdown),
      {">READY", Station::None, &Quiet},
      {">END", Station::None, &Quiet},
      {">SUCCESSED", Station::None, &Quiet},
      {">FAILED", Station::None, &Quiet},
      {">ERROR", Station::None, &Quiet},
      {">CANCEL", Station::None, &Quiet},
      {">TIMEOUT", Station::None, &Quiet},
      {">SPACEFULL", Station::None, &Quiet},
      {">UNKNOWN", Station::None, &Quiet},
      {">SEND", Station::None, &Quiet},
      {">POSITION", Station::None, &Quiet},
      {">WAIT", Station::None, &Quiet},
  };
};

std::span<const Session::Command> Session::Commands() { return Handlers::kCommands; }

std::string StationRefusal(Station minimum) {
  switch (minimum) {
    case Station::None: break;
    case Station::Anonymous: return "log in first";
    case Station::User: return "log in as a user first";
    case Station::Admin: return "log in as an administrator first";
  }
  return {};
}

// ---------------------------------------------------------------------------

Session::Session(ServerState& state, SessionPeer& peer, std::string peerName, std::uint32_t onlineId)
    : FState(state), FSettings(state.Settings()), FStore(state.Store()), FPeer(peer), FPeerName(std::move(peerName)),
      FOnlineId(onlineId) {}

Session::Session(const ServerSettings& settings, Accounts& accounts, const FileStore& store, SessionPeer& peer,
                 ServerLog log, std::string peerName)
    : FOwnState(std::make_unique<ServerState>(settings, store, std::move(log), &accounts)),
      FState(*FOwnState),
      FSettings(FState.Settings()),
      FStore(store),
      FPeer(peer),
      FPeerName(std::move(peerName)) {}

Session::~Session() = default;

void Session::Log(const std::string& what) const { FState.Event(1, FPeerName, FUser, what, {}); }

void Session::Event(int level, const std::string& what, const std::string& outcome) const {
  FState.Event(level, FPeerName, FUser, what, outcome);
}

bool Session::ReadBody(std::vector<std::string>& lines) {
  int silent = 0;
  while (FPeer.Connected()) {
    std::string line;
    const IOStatus st = FPeer.ReadLine(line);
    if (st == IOStatus::Timeout) {
      if (++silent > 30) return false;
      continue;
    }
    if (st != IOStatus::Ok) return false;
    silent = 0;
    if (line == ">END") return true;
    if (lines.size() >= 10000) return false;
    lines.push_back(line);
  }
  return false;
}

Error Session::MayWrite(const std::string& relative, bool inside) const {
  switch (FStation) {
    case Station::Admin: return Error::Ok();
    case Station::User: break;
    default: return Error::Fail("anonymous sessions never change files");
  }
  const std::string probe = inside ? JoinRelative(relative, "x") : relative;
  std::lock_guard lock(FState.Lock);
  if (FState.Rights.UserMayWrite(FUser, probe)) return Error::Ok();
  return Error::Fail("no share grants " + FUser + " writing in \\" + RemoteFromRelative(inside ? relative : ParentOf(relative)));
}

bool Session::Send(const std::string& line) { return FPeer.WriteLine(Sendable(line)); }

bool Session::Answer(const std::string& word, const std::string& info) {
  return Send(info.empty() ? word : word + "::" + info) && Send(">READY");
}

void Session::Run(const std::atomic<bool>& stopping) {
  Log("connected");
  auto idleTime = [&] { return std::chrono::seconds(FState.IdleSeconds.load()); };
  auto idle = Clock::now() + idleTime();
  // A line begun must end in time: a peer that sends a byte now and then,
  // or half a line and then nothing, is not kept for the whole idle time.
  constexpr Clock::time_point kNoLine = Clock::time_point::max();
  Clock::time_point lineDue = kNoLine;
  while (!stopping && FPeer.Connected()) {
    std::string line;
    const IOStatus s = FPeer.ReadLine(line);
    if (s == IOStatus::Timeout) {
      const auto now = Clock::now();
      if (now > idle) {
        Log("closed: silent for " + std::to_string(FState.IdleSeconds.load()) + " s");
        break;
      }
      if (FPeer.Unended() == 0) {
        lineDue = kNoLine;
      } else if (lineDue == kNoLine) {
        lineDue = now + FSettings.LineTimeout;
      } else if (now > lineDue) {
        Log("closed: a line of " + std::to_string(FPeer.Unended()) + " bytes did not end within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(FSettings.LineTimeout).count()) + " s");
        break;
      }
      continue;
    }
    lineDue = kNoLine;
    if (s != IOStatus::Ok) {
      if (s != IOStatus::Closed) Log("closed: " + FPeer.LastError());
      else Log("disconnected");
      break;
    }
    idle = Clock::now() + idleTime();
    if (!Handle(line)) break;
  }
  FPeer.Disconnect();
}

bool Session::Handle(const std::string& line) {
  if (line.empty()) return true;  // keep-alive
  TQXResponse r;
  r.Parse(line, 0);
  if (r.Protocol.empty()) return true;  // a stray data line
  for (const Command& c : Commands()) {
    if (c.Word != r.Protocol) continue;
    if (FStation < c.Minimum) {
      Event(0, r.Protocol.substr(0, 64), "refused: " + StationRefusal(c.Minimum));
      return Answer(">UNALLOWED", StationRefusal(c.Minimum));
    }
    return c.Run(*this, r.Params);
  }
  return Answer(">UNKNOWN", "unknown command " + r.Protocol.substr(0, 64));
}

// ---------------------------------------------------------------------------

IOStatus ConnectionPeer::ReadLine(std::string& line) { return FConnection.ReadLine(line); }
std::size_t ConnectionPeer::Unended() const { return FConnection.Buffered(); }
bool ConnectionPeer::WriteLine(std::string_view line) { return FConnection.WriteLine(line) == IOStatus::Ok; }
void ConnectionPeer::SetEncoding(TTextEncoding encoding) { FConnection.SetEncoding(encoding); }
bool ConnectionPeer::Connected() const { return FConnection.Connected(); }
void ConnectionPeer::Disconnect() { FConnection.Disconnect(); }
std::string ConnectionPeer::LastError() const { return FConnection.LastError(); }

TQXTransferState SessionPeer::Receive(TQXPathInfo&, TQXOverExistOption, std::uint64_t& offset, std::string& why,
                                     const PlacedFunc&) {
  offset = 0;
  why = "this peer cannot receive files";
  WriteLine(">CANCEL");
  return tsCancel;
}

TQXTransferState ConnectionPeer::Receive(TQXPathInfo& info, TQXOverExistOption over, std::uint64_t& offset,
                                         std::string& why, const PlacedFunc& placed) {
  TVEXLCore core;
  core.OnPlaced = placed;
  // Up to 16 MiB of an upload is held in memory, more in the partial file
  // that a broken upload leaves for the next attempt.
  core.SetBoundarySize(16);
  // The session's short read wait is for lines; an uploader whose data
  // pauses (a busy machine, a slow link) gets the block's time limit.
  const int lineWait = FConnection.ReadTimeout();
  if (FBlockWait.count() > 0) FConnection.SetReadTimeout(int(FBlockWait.count()));
  const TQXTransferState state = core.ReceiveFile(FConnection, info, nullptr, over);
  FConnection.SetReadTimeout(lineWait);
  offset = core.LastOffset();
  why = core.LastError();
  return state;
}

TQXTransferState ConnectionPeer::Hold(Stream& payload, const TQXPathInfo& info, const HolderOptions& options,
                                      HolderReport& report) {
  return HoldTransfer(FConnection, payload, info, options, &report);
}

}  // namespace vexl
