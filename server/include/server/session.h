// The server's side of one client: it reads command lines and answers them.
// It knows nothing of sockets: it talks to the client through a SessionPeer
// (a real connection in the listener, recorded lines in a test) and to the
// disk through the file store.
//
// A session starts in UTF-8 at the station "none". Every answer ends with
// ">READY", except the answer to ">LOGIN::", which is the single line
// ">IDENT::" + a random session identity: the client sends ">PASSWORD::"
// with the password enciphered for that identity right after it, and that
// step ends with ">READY". The keep-alive empty line gets no answer (the
// server reports protocol 20).
//
//   client                          session
//   >WORD[::ARGS]          ->       looked up in the command table:
//                                   unknown word      >UNKNOWN::unknown command WORD
//                                   below its station >UNALLOWED::log in first (or as whom)
//                                   else its handler's answer lines, then >READY
//
// Listing lines (the data lines of the answers; remote paths use "\"; the
// numbers are decimal). In FOLDER\MASK the last part is a mask when it holds
// "*" or "?" (matched ignoring the letter case of A to Z), else the whole
// text is the folder and the mask is "*"; a path that names one file lists
// that file. An empty FOLDER is the root.
//
//   ">FILE::" FOLDER\MASK   one line a matching file (never a folder) of
//                           FOLDER: the path-information text
//                           NAME|SIZE,AGE,ATTR[,SUBS].
//   ">LIST::" FOLDER[\MASK] one line a matching entry of FOLDER, folders
//                           first, then files, each sorted by name: folders
//                           as NAME\|0,AGE,16, files as for ">FILE".
//   ">DIR::" FOLDER         one line a folder below FOLDER at any depth,
//                           parents before children: SUB\DEEPER\|0,AGE,16
//                           (the path relative to FOLDER).
//   ">SEARCH::" FOLDER\MASK one line a matching file below FOLDER at any
//                           depth: SUB\NAME|SIZE,AGE,ATTR[,SUBS] (the path
//                           relative to FOLDER).
//   ">SUMMED::" FOLDER\MASK one line a matching file of FOLDER: the MD5 of
//                           the whole file as 32 lowercase hexadecimal
//                           digits, one blank, then its path-information text.
//
// Transfers (the sub-protocol of vexl/holder.h and vexl/core.h):
//   ">DOWNLOAD::" FILE      the server holds the file: ">UPLOAD::" and the
//                           exchange, then ">READY".
//   ">UPLOAD::" NAME|SIZE,AGE,ATTR[,SUBS]
//                           the client holds a file: the server answers as
//                           the receiver (">SEND" or a resume offer, ...,
//                           its final status line), then ">READY". It needs
//                           the right to write there; a file in transfer is
//                           ">LOCKED" for the others. A staged payload is
//                           stored as it travelled, with its stage bits;
//                           SUBS 2 or 3 keeps the replaced file as the next
//                           history copy NAME.^NN.
//
// A refused path answers ">UNALLOWED::" with the reason, a folder that does
// not exist ">INEXISTENT"; either way without data lines and, as always,
// ending with ">READY". Names that could not travel in a data line or be
// asked for again (control characters, ":", "|", "\", wildcards, a leading
// ">", not UTF-8), links that lead out of the root and the metadata folder
// are never listed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <span>
#include <string>
#include <string_view>

#include "server/accounts.h"
#include "server/store.h"
#include "vexl/cipher.h"
#include "vexl/connection.h"
#include "vexl/core.h"
#include "vexl/holder.h"
#include "vexl/stream.h"

namespace vexl {

// What a server serves and how; the listener reads Root, AccountsFile,
// MaxSessions and the handshakes' limits, the sessions the rest.
struct ServerSettings {
  std::string Root;
  std::string AccountsFile;  // empty: no accounts
  std::string StateFolder;   // the server's own files (server/state.h); empty: none kept
  std::string DeviceFolder;  // additional roots must lie below it; empty: none may be added
  int LogLevel = 1;          // 0 changes and refusals, 1 also sessions and logins, 2 also reads
  bool Anonymous = false;
  KeyMaterial Keys = KeyMaterial::Defaults();
  std::string ServerName = "VEXL reference server";
  std::string Version = "1.0";
  std::uint16_t Protocol = 20;
  std::uint32_t ProcessId = 0;                    // answered to ">PROCESS"; the listener sets its own
  std::chrono::milliseconds ReadTimeout{1000};   // one read wait inside a transfer
  std::chrono::milliseconds IdleTimeout{600000}; // a session silent this long is closed
  std::chrono::milliseconds LineTimeout{30000};  // a line begun must end within this
  std::chrono::milliseconds BlockTimeout{30000}; // a peer that takes no data this long is dropped
  std::chrono::milliseconds FailedLoginDelay{500};
  // The digest of a file sent is kept for the next download of the same
  // version only once the file has not changed for this long: a file
  // rewritten within the resolution of its change time looks unchanged.
  std::chrono::milliseconds DigestSettle{3000};
  std::size_t MaxSessions = 1024;
  // TLS handshakes under way at once, and how long each may take: a
  // connection on the TLS address counts as a session only once its
  // handshake is done, so clients that say nothing there take no session
  // of the plain address.
  std::size_t MaxHandshakes = 64;
  std::chrono::milliseconds HandshakeTimeout{10000};
  // A replica: every command that writes files, accounts, groups, shares,
  // devices or settings is refused, naming Primary when it is set.
  bool ReadOnly = false;
  std::string Primary;
  // Outside TLS only the installers' logins (an account without a
  // password, or the anonymous door) are taken; every other name is refused
  // before its password is sent. SecureAddress is named in the refusal.
  bool PlainForInstallersOnly = false;
  std::string SecureAddress;
};

// Log sink: one line a call (no secret ever reaches it).
using ServerLog = std::function<void(const std::string&)>;

// Who a session is logged in as; each station may do what the ones below it
// may.
enum class Station { None, Anonymous, User, Admin };

// The client as a session sees it.
class SessionPeer {
 public:
  virtual ~SessionPeer() = default;
  // One line; Timeout when none came within one read wait.
  virtual IOStatus ReadLine(std::string& line) = 0;
  // Bytes received of a line that has not ended yet.
  virtual std::size_t Unended() const { return 0; }
  // False when the line could not be sent.
  virtual bool WriteLine(std::string_view line) = 0;
  // Both directions use this encoding from the next line on.
  virtual void SetEncoding(TTextEncoding encoding) = 0;
  virtual bool Connected() const = 0;
  // True when the client's bytes travel inside TLS.
  virtual bool Secure() const { return false; }
  virtual void Disconnect() = 0;
  // Why the last read or write failed.
  virtual std::string LastError() const = 0;
  // Runs the holder's side of one transfer of payload (vexl/holder.h).
  virtual TQXTransferState Hold(Stream& payload, const TQXPathInfo& info, const HolderOptions& options,
                                HolderReport& report) = 0;
  // Runs the receiver's side of one upload into the local file info.Path
  // with the receive engine, without a key schedule: a staged payload is
  // stored as it travelled and info.Attr keeps its stage bits. The engine
  // writes the final status line, after placed (TVEXLCore::OnPlaced) has
  // finished the placement. offset: where the data block began (above 0
  // when a partial file was resumed); why: what went wrong. A peer without
  // a data channel refuses with ">CANCEL".
  using PlacedFunc = std::function<Expected<TQXTransferState>(const TQXPathInfo&)>;
  virtual TQXTransferState Receive(TQXPathInfo& info, TQXOverExistOption over, std::uint64_t& offset,
                                   std::string& why, const PlacedFunc& placed);
};

// A session's client on a real connection.
class ConnectionPeer final : public SessionPeer {
 public:
  // blockWait: how long an upload's data may stall before the server gives
  // up on it (0 keeps the connection's own read wait).
  explicit ConnectionPeer(Connection& connection, std::chrono::milliseconds blockWait = {})
      : FConnection(connection), FBlockWait(blockWait) {}
  IOStatus ReadLine(std::string& line) override;
  std::size_t Unended() const override;
  bool WriteLine(std::string_view line) override;
  void SetEncoding(TTextEncoding encoding) override;
  bool Connected() const override;
  bool Secure() const override { return FConnection.Secure(); }
  void Disconnect() override;
  std::string LastError() const override;
  TQXTransferState Hold(Stream& payload, const TQXPathInfo& info, const HolderOptions& options,
                        HolderReport& report) override;
  TQXTransferState Receive(TQXPathInfo& info, TQXOverExistOption over, std::uint64_t& offset,
                           std::string& why, const PlacedFunc& placed) override;

 private:
  Connection& FConnection;
  std::chrono::milliseconds FBlockWait;
};

class ServerState;

class Session {
 public:
  // A command's handler: answers args; false when the session must end.
  using Handler = bool (*)(Session& session, const std::string& args);
  // Whether a command changes what the server keeps (files, accounts,
  // groups, shares, devices, settings); a read-only server refuses it.
  // WithArgs: the bare word lists, any argument writes; WithBar: only the
  // form "OLD|NEW" (a change of a secret) writes.
  // WithArgsButOpen: with arguments, except the "NAME=1" that opens an
  // existing group (its handler refuses creating one on a replica).
  enum class Writes { Never, Always, WithArgs, WithBar, WithArgsButOpen };
  struct Command {
    std::string_view Word;  // ">WORD"
    Station Minimum;        // below it the command is refused
    Handler Run;
    Writes Effect = Writes::Never;
    bool WritesWith(std::string_view args) const {
      switch (Effect) {
        case Writes::Never: return false;
        case Writes::Always: return true;
        case Writes::WithArgs: return !args.empty();
        case Writes::WithBar: return args.find('|') != std::string_view::npos;
        case Writes::WithArgsButOpen: return !args.empty() && !args.ends_with("=1");
      }
      return true;
    }
  };
  // Every command the server knows: the one place where one is added. The
  // words and minimum stations of the command catalogue's commands come
  // from the catalogue (vexl/commands.h).
  static std::span<const Command> Commands();

  // A session of a server's shared state (server/state.h).
  Session(ServerState& state, SessionPeer& peer, std::string peerName, std::uint32_t onlineId = 0);
  // A session with a state of its own made from these (they must outlive
  // it).
  Session(const ServerSettings& settings, Accounts& accounts, const FileStore& store, SessionPeer& peer,
          ServerLog log, std::string peerName);
  ~Session();

  // Reads and answers lines until the client leaves, stays silent for the
  // idle time-out, leaves a line unended for the line time-out or stopping
  // turns true; then disconnects.
  void Run(const std::atomic<bool>& stopping);
  // Answers one line; false when the session must end.
  bool Handle(const std::string& line);

  Station CurrentStation() const { return FStation; }
  // The name logged in with; empty before a login.
  const std::string& User() const { return FUser; }
  ServerState& State() { return FState; }

 private:
  struct Handlers;
  friend struct Handlers;
  struct CommandTable;

  void Log(const std::string& what) const;
  // The session's "connected" line, once: see Run.
  void Announce();
  // One event of this session: level as ServerState::Event.
  void Event(int level, const std::string& what, const std::string& outcome) const;
  bool Send(const std::string& line);
  bool Answer(const std::string& word, const std::string& info = {});
  // Lines up to ">END"; false when the client broke off or sent too many.
  bool ReadBody(std::vector<std::string>& lines);
  // Why this session may not change relative (Ok when it may). inside:
  // the change is to what is in the folder relative.
  Error MayWrite(const std::string& relative, bool inside = false) const;
  bool InstallerLogin(const std::string& name) const;

  std::unique_ptr<ServerState> FOwnState;
  ServerState& FState;
  const ServerSettings& FSettings;
  const FileStore& FStore;
  SessionPeer& FPeer;
  std::string FPeerName;
  std::uint32_t FOnlineId = 0;
  Station FStation = Station::None;
  std::string FLoginName;
  std::string FUser;
  std::uint64_t FIdentity = 0;
  bool FLoginPending = false;
  std::string FCryptogram;  // accepted in this session; never logged
  bool FCryptogramed = false;
  std::string FGroup;       // opened with ">GROUP::NAME=1"
  bool FAnnounced = false;  // "connected" is in the log
};

// The text a refused command is answered with below a station.
std::string StationRefusal(Station minimum);
// The text a read-only server answers a writing command with; primary: the
// address to name, or empty.
std::string ReadOnlyRefusal(const std::string& primary);

}  // namespace vexl
