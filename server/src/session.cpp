// The session: one command table, one handler a command (the handlers are
// in session_login.cpp, session_transfers.cpp, session_files.cpp,
// session_accounts.cpp, session_shares.cpp and session_admin.cpp).
#include "server/session.h"

#include "session_handlers.h"

namespace vexl {

namespace {

// The server's station for a minimum of the command catalogue.
constexpr Station StationFromCatalogue(TQXStation s) {
  // Any catalogue station other than these three maps to None.
  switch (s) {
    case sttAnonymous: return Station::Anonymous;
    case sttUser: return Station::User;
    case sttAdmin: return Station::Admin;
    default: return Station::None;
  }
}

// A row for a command of the catalogue: its word must be there, and its
// minimum station is the catalogue's.
constexpr Session::Command FromCatalogue(std::string_view word, Session::Handler run,
                                         Session::Writes effect = Session::Writes::Never) {
  // FromCatalogue runs while the constexpr table is built, so reaching this throw makes the
  // initializer non-constant. A word missing from the catalogue therefore stops compilation.
  if (CatalogueMinimum(word) == sttUnknown) throw "the word is not in the command catalogue";
  return {word, StationFromCatalogue(CatalogueMinimum(word)), run, effect};
}

}  // namespace

// ---------------------------------------------------------------------------
// The command table. A new command is one handler in the session_*.cpp of
// its concern (declared in session_handlers.h) and one row here.

struct Session::CommandTable : Session::Handlers {
  // Handle scans these rows in order and runs the first whose word matches, so a second row with
  // the same word would never run. Explicit rows set their own minimum station, FromCatalogue rows
  // take it from the catalogue, and the trailing reply words are absorbed by Quiet.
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
      {">PASSWORD", Station::None, &Password, Writes::WithBar},
      FromCatalogue(">CRYPTOGRAM", &Cryptogram, Writes::WithBar),
      {">DOWNLOAD", Station::Anonymous, &Download},
      FromCatalogue(">UPLOAD", &Upload, Writes::Always),
      {">FILE", Station::Anonymous, &File},
      {">LIST", Station::Anonymous, &List},
      {">DIR", Station::Anonymous, &Dir},
      {">SEARCH", Station::Anonymous, &Search},
      {">SUMMED", Station::Anonymous, &Summed},
      FromCatalogue(">MKDIR", &Mkdir, Writes::Always),
      FromCatalogue(">ERASE", &Erase, Writes::Always),
      FromCatalogue(">COPY", &Copy, Writes::Always),
      FromCatalogue(">MOVE", &Move, Writes::Always),
      FromCatalogue(">RENAME", &Rename, Writes::Always),
      FromCatalogue(">CLEAN", &Clean, Writes::Always),
      FromCatalogue(">COMPRESS", &Compress, Writes::Always),
      FromCatalogue(">DECOMPRESS", &Decompress, Writes::Always),
      FromCatalogue(">ENCRYPT", &Encrypt, Writes::Always),
      FromCatalogue(">DECRYPTION", &Decryption, Writes::Always),
      FromCatalogue(">INFO", &Info),
      FromCatalogue(">UPDATE", &Update, Writes::Always),
      FromCatalogue(">CATEGORY", &Category),
      FromCatalogue(">USER", &UserCmd),
      FromCatalogue(">EXTEND", &Extend),
      FromCatalogue(">KILL", &Kill, Writes::Always),
      FromCatalogue(">GROUP", &GroupCmd, Writes::WithArgsButOpen),
      FromCatalogue(">LEAGUER", &Leaguer, Writes::WithArgs),
      FromCatalogue(">SHARE", &ShareCmd),
      FromCatalogue(">GRANT", &Grant, Writes::Always),
      FromCatalogue(">NOTIFY", &Notify, Writes::Always),
      FromCatalogue(">DEVICE", &Device, Writes::WithArgs),
      FromCatalogue(">DRIVES", &Drives),
      FromCatalogue(">CONFIG", &Config, Writes::WithArgs),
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

// A view over the static table; it owns nothing and stays valid for the program's life.
std::span<const Session::Command> Session::Commands() { return CommandTable::kCommands; }

// The primary's address is appended only when one is configured.
std::string ReadOnlyRefusal(const std::string& primary) {
  return "this server is a read-only replica: send uploads and changes to the primary server" +
         (primary.empty() ? std::string() : " " + primary);
}

// Station::None yields an empty text.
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

// FState is bound to *FOwnState, so it depends on FOwnState being declared before FState: members
// are initialized in declaration order.
Session::Session(const ServerSettings& settings, Accounts& accounts, const FileStore& store, SessionPeer& peer,
                 ServerLog log, std::string peerName)
    : FOwnState(std::make_unique<ServerState>(settings, store, std::move(log), &accounts)),
      FState(*FOwnState),
      FSettings(FState.Settings()),
      FStore(store),
      FPeer(peer),
      FPeerName(std::move(peerName)) {}

Session::~Session() = default;

// Logged at level 1 with the peer and the user as currently set.
void Session::Log(const std::string& what) const { FState.Event(1, FPeerName, FUser, what, {}); }

// Announces at most once per session, whichever path asks first.
void Session::Announce() {
  if (FAnnounced) return;
  FAnnounced = true;
  Log("connected");
}

void Session::Event(int level, const std::string& what, const std::string& outcome) const {
  FState.Event(level, FPeerName, FUser, what, outcome);
}

// Collects lines up to ">END", which is not stored. It fails after 31 timeouts in a row, on any
// read error or lost connection, or when a 10001st line arrives.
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

// Admins may always write and users are checked against the share rights under the state lock;
// every other station is refused. With inside set, the probe "relative/x" asks about a new entry
// in the folder, and the refusal names that folder instead of the parent.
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

// Sends the word, with "::info" when info is non-empty, and then ">READY". If the first write
// fails, the second is not attempted.
bool Session::Answer(const std::string& word, const std::string& info) {
  return Send(info.empty() ? word : word + "::" + info) && Send(">READY");
}

void Session::Run(const std::atomic<bool>& stopping) {
  // A balancer's health check connects, asks ">SOCKET" and hangs up, every
  // few seconds for each server. Below log level 2 a session therefore
  // enters the log with its first other command, or with an end that is no
  // plain hang-up; a check leaves no line.
  if (FState.LogLevel.load() >= 2) Announce();
  // IdleSeconds is read anew each time, so a change takes effect from the next complete line.
  auto idleTime = [&] { return std::chrono::seconds(FState.IdleSeconds.load()); };
  auto idle = Clock::now() + idleTime();
  // A line begun must end in time: a peer that sends a byte now and then,
  // or half a line and then nothing, is not kept for the whole idle time.
  constexpr Clock::time_point kNoLine = Clock::time_point::max();
  // The deadline is set at the first timeout that finds a partial line buffered and cleared when
  // the buffer empties or a line arrives. With a 10 s LineTimeout, the session closes at the first
  // timeout more than 10 s after a partial line was first seen.
  Clock::time_point lineDue = kNoLine;
  while (!stopping && FPeer.Connected()) {
    std::string line;
    const IOStatus s = FPeer.ReadLine(line);
    if (s == IOStatus::Timeout) {
      const auto now = Clock::now();
      if (now > idle) {
        Announce();
        Log("closed: silent for " + std::to_string(FState.IdleSeconds.load()) + " s");
        break;
      }
      if (FPeer.Unended() == 0) {
        lineDue = kNoLine;
      } else if (lineDue == kNoLine) {
        lineDue = now + FSettings.LineTimeout;
      } else if (now > lineDue) {
        Announce();
        Log("closed: a line of " + std::to_string(FPeer.Unended()) + " bytes did not end within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(FSettings.LineTimeout).count()) + " s");
        break;
      }
      continue;
    }
    lineDue = kNoLine;
    if (s != IOStatus::Ok) {
      // A plain hang-up is logged only for a session already announced, so a health check leaves
      // no line. Any other read failure announces and logs its error.
      if (s != IOStatus::Closed) {
        Announce();
        Log("closed: " + FPeer.LastError());
      } else if (FAnnounced) {
        Log("disconnected");
      }
      break;
    }
    // Only a complete line moves the idle deadline; timeouts and partial lines never do.
    idle = Clock::now() + idleTime();
    if (!Handle(line)) break;
  }
  // Runs however the loop ended, including after a handler returned false.
  FPeer.Disconnect();
}

// The read-only refusal is checked before the station, so on a replica a write from a session not
// logged in is told the server is read-only. Words are matched exactly, and an unknown word
// announces the session and is answered with ">UNKNOWN".
bool Session::Handle(const std::string& line) {
  if (line.empty()) return true;  // keep-alive
  TQXResponse r;
  r.Parse(line, 0);
  if (r.Protocol.empty()) return true;  // a stray data line
  for (const Command& c : Commands()) {
    if (c.Word != r.Protocol) continue;
    // Keeps a ">SOCKET" probe and protocol replies from putting a session in the log.
    if (c.Word != ">SOCKET" && c.Run != &Handlers::Quiet) Announce();
    if (FSettings.ReadOnly && c.WritesWith(r.Params)) {
      const std::string why = ReadOnlyRefusal(FSettings.Primary);
      Event(0, r.Protocol.substr(0, 64), "refused: " + why);
      return Answer(">UNALLOWED", why);
    }
    if (FStation < c.Minimum) {
      Event(0, r.Protocol.substr(0, 64), "refused: " + StationRefusal(c.Minimum));
      return Answer(">UNALLOWED", StationRefusal(c.Minimum));
    }
    // The handler's result decides whether Run keeps reading.
    return c.Run(*this, r.Params);
  }
  Announce();
  return Answer(">UNKNOWN", "unknown command " + r.Protocol.substr(0, 64));
}

// ---------------------------------------------------------------------------

IOStatus ConnectionPeer::ReadLine(std::string& line) { return FConnection.ReadLine(line); }
// Bytes buffered without a line end yet; Run uses this for its line deadline.
std::size_t ConnectionPeer::Unended() const { return FConnection.Buffered(); }
bool ConnectionPeer::WriteLine(std::string_view line) { return FConnection.WriteLine(line) == IOStatus::Ok; }
void ConnectionPeer::SetEncoding(TTextEncoding encoding) { FConnection.SetEncoding(encoding); }
bool ConnectionPeer::Connected() const { return FConnection.Connected(); }
void ConnectionPeer::Disconnect() { FConnection.Disconnect(); }
std::string ConnectionPeer::LastError() const { return FConnection.LastError(); }

// The default refuses an upload: it reports offset 0 and sends ">CANCEL" to the peer.
TQXTransferState SessionPeer::Receive(TQXPathInfo&, TQXOverExistOption, std::uint64_t& offset, std::string& why,
                                     const PlacedFunc&) {
  offset = 0;
  why = "this peer cannot receive files";
  WriteLine(">CANCEL");
  return tsCancel;
}

// During the transfer the read timeout is widened to FBlockWait when that is positive. The line
// timeout is restored afterwards, and the offset and error come from the core after ReceiveFile
// returns.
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

// Hands the connection and the payload to HoldTransfer, which fills the caller's report.
TQXTransferState ConnectionPeer::Hold(Stream& payload, const TQXPathInfo& info, const HolderOptions& options,
                                      HolderReport& report) {
  return HoldTransfer(FConnection, payload, info, options, &report);
}

}  // namespace vexl
