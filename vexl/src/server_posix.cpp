// The reference server: a listener that runs one session thread a client,
// and the session that answers the command channel.
//
// A session starts in UTF-8 at the login station "none". Queries (">SOCKET",
// ">PROTOCOL", ">ENCODING", ">UICLIENT", ">SERVER", ">VERSION", ">DATE",
// ">PATH", ">PROCESS") work at every station; file commands need a login.
// Every answer ends with ">READY", except the answer to ">LOGIN::", which is
// the single line ">IDENT::" + a random session identity: the client sends
// ">PASSWORD::" with the password enciphered for that identity right after
// it, and that step ends with ">READY". The keep-alive empty line gets no
// answer (the server reports protocol 20).
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <list>
#include <set>
#include <utility>

#include "vexl/hex.h"
#include "vexl/daynumber.h"
#include "vexl/connection_asio.h"
#include "vexl/core.h"
#include "vexl/fileutil.h"
#include "vexl/holder.h"
#include "vexl/response.h"
#include "vexl/server.h"
#include "vexl/text.h"

namespace vexl {

namespace {

using Clock = std::chrono::steady_clock;

// A file of the store as the holder's payload: read-only.
class TStoreStream final : public Stream {
 public:
  // Keeps a reference to the StoreFile, which must outlive the stream. In Download, payload is
  // declared after file, so it is destroyed first. The size is taken once, at construction.
  explicit TStoreStream(const StoreFile& file) : FFile(file), FSize(std::int64_t(file.Size())) {}
  std::int64_t Size() const override { return FSize; }
  std::int64_t Position() const override { return FPosition; }
  Error Seek(std::int64_t position) override {
    if (position < 0 || position > FSize) return Error::Fail("cannot move to byte " + std::to_string(position));
    FPosition = position;
    return Error::Ok();
  }
  // Each read is clamped to the bytes left before the size, so at the end it returns 0.
  Expected<std::size_t> Read(void* data, std::size_t size) override {
    const std::int64_t n = FFile.ReadAt(std::uint64_t(FPosition), static_cast<char*>(data),
                                        std::size_t(std::min<std::int64_t>(std::int64_t(size), FSize - FPosition)));
    if (n < 0) return Error::System("cannot read the file");
    FPosition += n;
    return std::size_t(n);
  }
  Error Write(const void*, std::size_t) override { return Error::Fail("the file is read-only"); }
  Error SetSize(std::int64_t) override { return Error::Fail("the file is read-only"); }

 private:
  const StoreFile& FFile;
  std::int64_t FSize;
  std::int64_t FPosition = 0;
};

// Permission checks compare stations with <, so this order (None, Anonymous, User, Admin) is part
// of the rules.
enum class TStation { None, Anonymous, User, Admin };

// Names a client may ask for with ">ENCODING::" (the wire names and their
// accepted spellings).
bool KnownEncodingName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Default", "OSDefault", "8Bit", "ASCII", "UTF16BE",
                                                "BigEndianUnicode", "UTF16LE", "Unicode", "UTF7", "UTF8"};
  for (std::string_view n : kNames)
    if (SameText(n, name)) return true;
  return false;
}

// A name found on disk that can travel in a data line and be asked for
// again: what a client could name, and nothing that reads as a reply word.
bool ServableName(const std::string& name) {
  // Refuses any name that NormalizeRemotePath would reject or change. A name holding '\' fails,
  // because it would be rejoined with '/'.
  if (name.empty() || name.front() == '>') return false;
  std::string relative, why;
  return NormalizeRemotePath(name, relative, why) && relative == name;
}

std::string Backslashed(std::string relative) {
  for (char& c : relative)
    if (c == '/') c = '\\';
  return relative;
}

std::string JoinRel(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Never returns zero; if RAND_bytes fails, the steady clock's tick count fills the value.
std::uint64_t RandomIdentity() {
  std::uint64_t v = 0;
  while (v == 0)
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = std::uint64_t(Clock::now().time_since_epoch().count());
  return v;
}

class TSession {
 public:
  TSession(const ServerSettings& settings, const Accounts& accounts, const FileStore& store,
           Connection& c, const std::atomic<bool>& stopping, const ServerLog& log, std::string peer)
      : FSettings(settings), FAccounts(accounts), FStore(store), FC(c), FStopping(stopping), FLog(log),
        FPeer(std::move(peer)) {}

  // The read timeout only sets how often the loop wakes. The idle deadline restarts after every
  // line, so the session ends after IdleTimeout of silence, on stop, on an I/O error, or when
  // Handle returns false.
  void Run() {
    FC.SetReadTimeout(int(FSettings.ReadTimeout.count()));
    Log("connected");
    auto idle = Clock::now() + FSettings.IdleTimeout;
    while (!FStopping && FC.Connected()) {
      std::string line;
      const IOStatus s = FC.ReadLine(line);
      if (s == IOStatus::Timeout) {
        if (Clock::now() > idle) {
          Log("closed: silent for " + std::to_string(FSettings.IdleTimeout.count() / 1000) + " s");
          break;
        }
        continue;
      }
      if (s != IOStatus::Ok) {
        if (s != IOStatus::Closed) Log("closed: " + FC.LastError());
        else Log("disconnected");
        break;
      }
      idle = Clock::now() + FSettings.IdleTimeout;
      if (!Handle(line)) break;
    }
    FC.Disconnect();
  }

 private:
  void Log(const std::string& what) {
    if (FLog) FLog(FPeer + (FUser.empty() ? "" : " (" + FUser + ")") + ": " + what);
  }
  bool Send(const std::string& line) { return FC.WriteLine(line) == IOStatus::Ok; }
  // Sends "word::info", or just the word when info is empty, and then ">READY". It returns false
  // if either write fails.
  bool Answer(const std::string& word, const std::string& info = {}) {
    return Send(info.empty() ? word : word + "::" + info) && Send(">READY");
  }

  // One command line; false when the session must end.
  bool Handle(const std::string& line) {
    if (line.empty()) return true;  // keep-alive
    TQXResponse r;
    r.Parse(line, 0);
    // A line that parses to no protocol word gets no answer at all.
    if (r.Protocol.empty()) return true;  // a stray data line
    const std::string& w = r.Protocol;
    const std::string& a = r.Params;

    if (w == ">SOCKET") return Answer(">SUCCESSED", "VEXLServer");
    if (w == ">PROTOCOL") return Answer(">SUCCESSED", std::to_string(FSettings.Protocol));
    if (w == ">UICLIENT") return Answer(">SUCCESSED");
    if (w == ">SERVER") return Answer(">SUCCESSED", FSettings.ServerName);
    if (w == ">VERSION") return Answer(">SUCCESSED", FSettings.Version);
    if (w == ">DATE") return Answer(">SUCCESSED", std::to_string(TodayDayNumber()));
    if (w == ">PATH") return Answer(">SUCCESSED", "\\");
    if (w == ">PROCESS") return Answer(">SUCCESSED", std::to_string(getpid()));
    if (w == ">ENCODING") return Encoding(a);
    if (w == ">LOGIN") return Login(a);
    if (w == ">PASSWORD") return Password(a);
    if (w == ">CRYPTOGRAM") {
      // From the User station up, this only acknowledges the command.
      if (FStation < TStation::User) return Answer(">UNALLOWED", "log in as a user first");
      return Answer(">SUCCESSED");
    }
    // Words of the client's own side that may arrive late: never commands.
    static constexpr std::string_view kQuiet[] = {">READY",  ">END",     ">SUCCESSED", ">FAILED",   ">ERROR",
                                                  ">CANCEL", ">TIMEOUT", ">SPACEFULL", ">UNKNOWN", ">SEND",
                                                  ">POSITION", ">WAIT"};
    for (std::string_view q : kQuiet)
      if (w == q) return true;

    const bool file = w == ">DOWNLOAD" || w == ">FILE" || w == ">LIST" || w == ">DIR" || w == ">SEARCH" ||
                      w == ">SUMMED";
    if (!file) return Answer(">UNKNOWN", "unknown command " + w.substr(0, 64));
    // Every file command needs the Anonymous station or higher.
    if (FStation < TStation::Anonymous) return Answer(">UNALLOWED", "log in first");
    if (w == ">DOWNLOAD") return Download(a);
    return Listing(w, a);
  }

  // The success answer goes out in the old encoding, and only then does the connection switch. A
  // send failure ends the session before any switch.
  bool Encoding(const std::string& name) {
    if (!KnownEncodingName(name)) return Answer(">FAILED", "unknown encoding " + name.substr(0, 64));
    const TTextEncoding e = TextEncodingFromName(name);
    if (!Answer(">SUCCESSED")) return false;
    FC.SetEncoding(e);
    Log("encoding " + TextEncodingName(e));
    return true;
  }

  // Drops any earlier login first, so the session stays at None until Password succeeds. Each call
  // draws a new identity, and no ">READY" follows here.
  bool Login(const std::string& name) {
    FStation = TStation::None;
    FUser.clear();
    FLoginName = name;
    FIdentity = RandomIdentity();
    FLoginPending = true;
    return Send(">IDENT::" + std::to_string(FIdentity));
  }

  bool Password(const std::string& cipher) {
    // The pending flag is cleared before any check, so one identity serves exactly one password
    // attempt.
    if (!FLoginPending) return Answer(">FAILED", "send the user name first");
    FLoginPending = false;
    std::string why;
    bool ok = false;
    std::string word;
    // The client sends EncryptString's output: at least 64 hexadecimal
    // digits. Anything else is no password.
    if (cipher.size() >= 64 && cipher.size() % 2 == 0 && IsHexText(cipher) &&
        Accounts::ValidName(FLoginName, why)) {
      // The password is deciphered with this session's identity and the configured keys.
      const std::string password = DecryptString(cipher, FIdentity, FSettings.Keys);
      AccountClass cls;
      if (!password.empty() && FAccounts.Verify(FLoginName, password, cls)) {
        ok = true;
        FStation = cls == AccountClass::Admin ? TStation::Admin
                   : cls == AccountClass::User ? TStation::User
                                                   : TStation::Anonymous;
        word = AccountClassWord(cls);
      } else if (password.empty() && FSettings.Anonymous) {
        ok = true;
        FStation = TStation::Anonymous;
        word = AccountClassWord(AccountClass::Anonymous);
      }
    }
    if (!ok) {
      FStation = TStation::None;
      Log("login refused for \"" + FLoginName.substr(0, 64) + "\"");
      // Every refused login holds this session's thread for FailedLoginDelay before the answer.
      std::this_thread::sleep_for(FSettings.FailedLoginDelay);
      return Answer(">FAILED", "wrong user name or password");
    }
    FUser = FLoginName;
    Log("logged in as " + word);
    return Answer(">SUCCESSED", word);
  }

  // An optional "|number" suffix is stripped only when it parses as a 64-bit integer. Otherwise
  // the '|' stays and NormalizeRemotePath refuses the path; the number itself is not used.
  bool Download(const std::string& args) {
    std::string remote = args;
    const std::size_t bar = args.find('|');
    if (bar != std::string::npos) {
      std::int64_t timePoint = 0;
      if (ParseInt64(args.substr(bar + 1), timePoint)) remote = args.substr(0, bar);
    }
    std::string relative, why;
    if (!NormalizeRemotePath(remote, relative, why)) {
      Log("download refused: " + why);
      return Answer(">UNALLOWED", why);
    }
    StoreFile file;
    TQXPathInfo info;
    switch (FStore.OpenRead(relative, file, info, why)) {
      case OpenResult::Inexistent: return Answer(">INEXISTENT");
      case OpenResult::Locked: Log("download of " + relative + ": " + why); return Answer(">LOCKED", why);
      case OpenResult::Unallowed: Log("download refused: " + why); return Answer(">UNALLOWED", why);
      case OpenResult::Opened: break;
    }
    // The reported path is sent back with '\' separators, the form clients send.
    info.Path = Backslashed(relative);
    TStoreStream payload(file);
    HolderOptions options;
    options.HashMinimum = 0;
    options.FinalWaitMs = 60000;
    options.ReplyWaitMs = 30000;
    HolderReport report;
    const TQXTransferState state = HoldTransfer(FC, payload, info, options, &report);
    Log("download " + info.Path + ": " + TransferStateName(state) + ", " + std::to_string(report.Sent) + " bytes" +
        (report.Resumed ? " from " + std::to_string(report.Offset) : "") +
        (report.Error.empty() ? "" : " (" + report.Error + ")"));
    // If the transfer left the connection closed, the session ends without ">READY".
    if (!FC.Connected()) return false;
    return Send(">READY");
  }

  // ">DIR" takes a plain folder; the other listing commands accept a mask. The store always lists
  // with "*", and MatchesMask filters here.
  bool Listing(const std::string& w, const std::string& args) {
    std::string folder, mask, why;
    const bool masked = w != ">DIR";
    if (masked ? !SplitRemoteMask(args, folder, mask, why) : !NormalizeRemotePath(args, folder, why))
      return Answer(">UNALLOWED", why);
    std::vector<TQXPathInfo> entries;
    if (!FStore.List(folder, "*", entries)) {
      // A path that names one file lists that file.
      TQXPathInfo one;
      // A failed listing may still name one file, but only when no mask was given. folder becomes
      // the parent so that JoinRel finds the file for ">SUMMED".
      if (mask != "*" || !FStore.Describe(folder, one) || one.Attr == faDirectory) return Answer(">INEXISTENT");
      const std::size_t slash = folder.rfind('/');
      folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
      entries.push_back(one);
    }

    bool ok = true;
    // ">SUMMED" opens each file and puts its digest before the line. Files that fail to open or
    // give an empty digest are skipped.
    if (w == ">FILE" || w == ">SUMMED") {
      for (TQXPathInfo& e : entries) {
        if (e.Attr == faDirectory || !ServableName(e.Path) || !MatchesMask(e.Path, mask)) continue;
        if (w == ">FILE") {
          // After the first failed send, ok stays false and no more lines are sent.
          ok = ok && Send(e.Join());
        } else {
          StoreFile file;
          TQXPathInfo info;
          if (FStore.OpenRead(JoinRel(folder, e.Path), file, info, why) != OpenResult::Opened) continue;
          const std::string digest = FileDigest(file);
          if (!digest.empty()) ok = ok && Send(digest + " " + info.Join());
        }
      }
    } else if (w == ">LIST") {
      // Pass 0 sends folders, marked with a trailing '\'; pass 1 sends files.
      for (int pass = 0; pass < 2; ++pass)
        for (TQXPathInfo e : entries) {
          const bool isFolder = e.Attr == faDirectory;
          if (isFolder != (pass == 0) || !ServableName(e.Path) || !MatchesMask(e.Path, mask)) continue;
          if (isFolder) e.Path += '\\';
          ok = ok && Send(e.Join());
        }
    } else {
      // The set holds the (device, inode) pairs of folders already entered by this walk.
      std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
      ok = Walk(folder, "", w == ">SEARCH", mask, entries, seen, 0);
    }
    return ok && Send(">READY");
  }

  // Depth-first walk for ">DIR" (folders) and ">SEARCH" (matching files);
  // every folder is entered once, so links cannot make it loop.
  bool Walk(const std::string& base, const std::string& sub, bool files, const std::string& mask,
            const std::vector<TQXPathInfo>& entries, std::set<std::pair<std::uint64_t, std::uint64_t>>& seen,
            int depth) {
    // Past depth 64 the walk returns true, so deeper entries are silently left out.
    if (depth > 64) return true;
    for (const TQXPathInfo& e : entries) {
      if (!ServableName(e.Path)) continue;
      const std::string rel = sub.empty() ? e.Path : sub + "/" + e.Path;
      if (e.Attr != faDirectory) {
        if (files && MatchesMask(e.Path, mask)) {
          TQXPathInfo line = e;
          line.Path = Backslashed(rel);
          if (!Send(line.Join())) return false;
        }
        continue;
      }
      std::uint64_t dev = 0, ino = 0;
      // A folder whose identity cannot be read, or that was entered already, is skipped together
      // with everything inside it.
      if (!FStore.Identity(JoinRel(base, rel), dev, ino) || !seen.insert({dev, ino}).second) continue;
      if (!files) {
        TQXPathInfo line = e;
        line.Path = Backslashed(rel) + "\\";
        if (!Send(line.Join())) return false;
      }
      std::vector<TQXPathInfo> inner;
      if (FStore.List(JoinRel(base, rel), "*", inner) && !Walk(base, rel, files, mask, inner, seen, depth + 1))
        return false;
    }
    return true;
  }

  // References to objects owned by the listener's TImpl, which joins every session thread before
  // it is destroyed.
  const ServerSettings& FSettings;
  const Accounts& FAccounts;
  const FileStore& FStore;
  Connection& FC;
  const std::atomic<bool>& FStopping;
  const ServerLog& FLog;
  std::string FPeer;
  TStation FStation = TStation::None;
  std::string FLoginName;
  std::string FUser;
  std::uint64_t FIdentity = 0;
  bool FLoginPending = false;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Listener::TImpl {
  ServerSettings Settings;
  vexl::Accounts Accounts;
  FileStore Store;
  ServerLog Log;
  asio::io_context Context;
  std::unique_ptr<asio::ip::tcp::acceptor> Acceptor;
  std::atomic<bool> Stopping{false};

  // Fd is kept so Run can shut the socket down at stop, and it is -1 once the session ends. Done
  // is set last, so a slot marked done is ready to join.
  struct TSlot {
    std::thread Thread;
    int Fd = -1;
    std::atomic<bool> Done{false};
  };
  std::mutex Mutex;
  std::list<TSlot> Slots;

  // Slots are moved out under the lock but joined outside it, because an ending thread takes Mutex
  // to clear its Fd.
  void Reap(bool all) {
    std::list<TSlot> finished;
    {
      std::lock_guard lock(Mutex);
      for (auto it = Slots.begin(); it != Slots.end();) {
        if (all || it->Done) {
          auto next = std::next(it);
          finished.splice(finished.end(), Slots, it);
          it = next;
        } else {
          ++it;
        }
      }
    }
    for (TSlot& s : finished)
      if (s.Thread.joinable()) s.Thread.join();
  }

  void Say(const std::string& line) {
    if (Log) Log(line);
  }
};

Listener::Listener() : FImpl(std::make_unique<TImpl>()) {}

// Sets the stop flag and joins every session thread, even if Run never ran.
Listener::~Listener() {
  Stop();
  FImpl->Reap(true);
}

// The accounts file is optional. host is tried as a literal address first, then resolved, using
// the first result. A non-blocking acceptor lets accept fail instead of block when a connection
// vanishes after poll.
bool Listener::Start(const ServerSettings& settings, const std::string& host, std::uint16_t port,
                      std::string& error, ServerLog log) {
  TImpl& d = *FImpl;
  d.Settings = settings;
  d.Log = std::move(log);
  if (!settings.AccountsFile.empty() && !d.Accounts.Load(settings.AccountsFile, error)) return false;
  if (!d.Store.Open(settings.Root, error)) return false;
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(d.Context);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      error = "cannot resolve the listen host " + host + ": " + ec.message();
      return false;
    }
    address = results.begin()->endpoint().address();
  }
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(d.Context);
  const asio::ip::tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor->non_blocking(true, ec);
  if (ec) {
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + ec.message();
    return false;
  }
  d.Acceptor = std::move(acceptor);
  return true;
}

std::uint16_t Listener::LocalPort() const {
  asio::error_code ec;
  return FImpl->Acceptor ? FImpl->Acceptor->local_endpoint(ec).port() : 0;
}

std::string Listener::LocalAddress() const {
  if (!FImpl->Acceptor) return {};
  asio::error_code ec;
  const auto ep = FImpl->Acceptor->local_endpoint(ec);
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// Polling every 200 ms bounds how long Stop takes to be noticed. Each round also joins sessions
// that have finished.
void Listener::Run() {
  TImpl& d = *FImpl;
  if (!d.Acceptor) return;
  const int listenFd = d.Acceptor->native_handle();
  while (!d.Stopping) {
    pollfd p{listenFd, POLLIN, 0};
    const int ready = poll(&p, 1, 200);
    d.Reap(false);
    if (ready <= 0) continue;
    asio::error_code ec;
    asio::ip::tcp::socket socket(d.Context);
    d.Acceptor->accept(socket, ec);
    if (ec) continue;
    // The accepted socket is made blocking; waits are then bounded by the Connection's read
    // timeout.
    socket.non_blocking(false, ec);
    const std::string peer = [&] {
      asio::error_code e2;
      const auto ep = socket.remote_endpoint(e2);
      return e2 ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
    }();
    std::lock_guard lock(d.Mutex);
    // Slots not yet reaped count toward MaxSessions. A refused client gets no message; the socket
    // closes when it leaves scope.
    if (d.Slots.size() >= d.Settings.MaxSessions) {
      d.Say(peer + ": refused, " + std::to_string(d.Settings.MaxSessions) + " sessions already running");
      continue;  // the socket closes here
    }
    d.Slots.emplace_back();
    TImpl::TSlot& slot = d.Slots.back();
    slot.Fd = socket.native_handle();
    auto connection = std::make_shared<Connection>(AcceptedSocket{std::move(socket)});
    // The thread holds &slot; std::list nodes keep their addresses, and Reap removes a slot only
    // when joining its thread.
    slot.Thread = std::thread([&d, &slot, connection, peer] {
      TSession session(d.Settings, d.Accounts, d.Store, *connection, d.Stopping, d.Log, peer);
      session.Run();
      {
        std::lock_guard inner(d.Mutex);
        // Fd is cleared under the mutex so the stop loop never shuts down a descriptor this
        // session has already closed.
        slot.Fd = -1;
      }
      connection->Disconnect();
      slot.Done = true;
    });
  }
  // Wake every session that waits on its socket, then wait for them.
  {
    // shutdown makes blocked reads return, so every session sees the end and its thread can be
    // joined.
    std::lock_guard lock(d.Mutex);
    for (TImpl::TSlot& s : d.Slots)
      if (s.Fd >= 0) shutdown(s.Fd, SHUT_RDWR);
  }
  d.Reap(true);
  asio::error_code ec;
  d.Acceptor->close(ec);
}

// Only sets the flag; Run notices it within one poll interval.
void Listener::Stop() { FImpl->Stopping = true; }

}  // namespace vexl
