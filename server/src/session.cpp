// The session: one command table, one handler a command.
#include "server/session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "server/paths.h"
#include "vexl/daynumber.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/response.h"
#include "vexl/text.h"

namespace vexl {

namespace {

using Clock = std::chrono::steady_clock;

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
  // The server holds no enciphered files: nothing to set up.
  static bool Cryptogram(Session& s, const std::string&) { return s.Answer(">SUCCESSED"); }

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
    if (!s.FLoginPending) return s.Answer(">FAILED", "send the user name first");
    s.FLoginPending = false;
    std::optional<AccountClass> cls;
    // The client sends EncryptString's output: at least 64 hexadecimal
    // digits. Anything else is no password.
    if (cipher.size() >= 64 && cipher.size() % 2 == 0 && IsHexText(cipher) &&
        Accounts::CheckName(s.FLoginName).ok()) {
      const std::string password = DecryptString(cipher, s.FIdentity, s.FSettings.Keys);
      // An empty password opens an account kept without one (the installer's
      // user), else the anonymous door when the server has it open.
      cls = s.FAccounts.Verify(s.FLoginName, password);
      if (!cls && password.empty() && s.FSettings.Anonymous) cls = AccountClass::Anonymous;
    }
    if (!cls) {
      s.FStation = Station::None;
      s.Log("login refused for \"" + s.FLoginName.substr(0, 64) + "\"");
      std::this_thread::sleep_for(s.FSettings.FailedLoginDelay);
      return s.Answer(">FAILED", "wrong user name or password");
    }
    s.FStation = StationOf(*cls);
    s.FUser = s.FLoginName;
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
    options.FinalWaitMs = 60000;
    options.ReplyWaitMs = 30000;
    HolderReport report;
    const TQXTransferState state = s.FPeer.Hold(payload, file.Info, options, report);
    s.Log("download " + file.Info.Path + ": " + TransferStateName(state) + ", " + std::to_string(report.Sent) +
          " bytes" + (report.Resumed ? " from " + std::to_string(report.Offset) : "") +
          (report.Error.empty() ? "" : " (" + report.Error + ")"));
    if (!s.FPeer.Connected()) return false;
    return s.Send(">READY");
  }

  static bool File(Session& s, const std::string& args) { return Listing(s, ListingKind::File, args); }
  static bool Summed(Session& s, const std::string& args) { return Listing(s, ListingKind::Summed, args); }
  static bool List(Session& s, const std::string& args) { return Listing(s, ListingKind::List, args); }
  static bool Dir(Session& s, const std::string& args) { return Listing(s, ListingKind::Dir, args); }
  static bool Search(Session& s, const std::string& args) { return Listing(s, ListingKind::Search, args); }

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
          if (e.Attr == faDirectory || !ServableName(e.Path) || !MatchesMask(e.Path, mask)) continue;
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
            if (isFolder != (pass == 0) || !ServableName(e.Path) || !MatchesMask(e.Path, mask)) continue;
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
      if (!ServableName(e.Path)) continue;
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
      {">CRYPTOGRAM", Station::User, &Cryptogram},
      {">DOWNLOAD", Station::Anonymous, &Download},
      {">FILE", Station::Anonymous, &File},
      {">LIST", Station::Anonymous, &List},
      {">DIR", Station::Anonymous, &Dir},
      {">SEARCH", Station::Anonymous, &Search},
      {">SUMMED", Station::Anonymous, &Summed},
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

Session::Session(const ServerSettings& settings, const Accounts& accounts, const FileStore& store,
                 SessionPeer& peer, ServerLog log, std::string peerName)
    : FSettings(settings), FAccounts(accounts), FStore(store), FPeer(peer), FLog(std::move(log)),
      FPeerName(std::move(peerName)) {}

void Session::Log(const std::string& what) const {
  if (FLog) FLog(FPeerName + (FUser.empty() ? "" : " (" + FUser + ")") + ": " + what);
}

bool Session::Send(const std::string& line) { return FPeer.WriteLine(line); }

bool Session::Answer(const std::string& word, const std::string& info) {
  return Send(info.empty() ? word : word + "::" + info) && Send(">READY");
}

void Session::Run(const std::atomic<bool>& stopping) {
  Log("connected");
  auto idle = Clock::now() + FSettings.IdleTimeout;
  while (!stopping && FPeer.Connected()) {
    std::string line;
    const IOStatus s = FPeer.ReadLine(line);
    if (s == IOStatus::Timeout) {
      if (Clock::now() > idle) {
        Log("closed: silent for " + std::to_string(FSettings.IdleTimeout.count() / 1000) + " s");
        break;
      }
      continue;
    }
    if (s != IOStatus::Ok) {
      if (s != IOStatus::Closed) Log("closed: " + FPeer.LastError());
      else Log("disconnected");
      break;
    }
    idle = Clock::now() + FSettings.IdleTimeout;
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
    if (FStation < c.Minimum) return Answer(">UNALLOWED", StationRefusal(c.Minimum));
    return c.Run(*this, r.Params);
  }
  return Answer(">UNKNOWN", "unknown command " + r.Protocol.substr(0, 64));
}

// ---------------------------------------------------------------------------

IOStatus ConnectionPeer::ReadLine(std::string& line) { return FConnection.ReadLine(line); }
bool ConnectionPeer::WriteLine(std::string_view line) { return FConnection.WriteLine(line) == IOStatus::Ok; }
void ConnectionPeer::SetEncoding(TTextEncoding encoding) { FConnection.SetEncoding(encoding); }
bool ConnectionPeer::Connected() const { return FConnection.Connected(); }
void ConnectionPeer::Disconnect() { FConnection.Disconnect(); }
std::string ConnectionPeer::LastError() const { return FConnection.LastError(); }

TQXTransferState ConnectionPeer::Hold(Stream& payload, const TQXPathInfo& info, const HolderOptions& options,
                                      HolderReport& report) {
  return HoldTransfer(FConnection, payload, info, options, &report);
}

}  // namespace vexl
