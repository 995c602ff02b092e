// The client session, its command runner and the download and listing
// commands.
#include "vexl/client.h"

#include <algorithm>
#include <asio.hpp>
#include <ctime>

#include "vexl/response.h"
#include "vexl/text.h"

namespace vexl {

namespace {

// What in a command's text would end its line early on the server's side
// and make the rest a line of its own (a second command, or ">END" inside
// a body): a carriage return, a line feed or a zero byte. Empty when the
// line and its body may go out.
std::string UnsendableText(const std::string& ALine, const std::vector<std::string>* ABody) {
  // Returns the first forbidden character in scan order, so a line holding both LF and CR reports
  // whichever comes first.
  const auto forbidden = [](const std::string& text) -> const char* {
    for (const char ch : text) {
      if (ch == '\r') return "a carriage return (CR)";
      if (ch == '\n') return "a line feed (LF)";
      if (ch == '\0') return "a zero byte";
    }
    return nullptr;
  };
  if (const char* what = forbidden(ALine)) return std::string("its arguments hold ") + what;
  if (ABody) {
    // Body lines are reported counting from 1.
    for (std::size_t i = 0; i < ABody->size(); ++i)
      if (const char* what = forbidden((*ABody)[i]))
        return "line " + std::to_string(i + 1) + " of its body holds " + what;
  }
  return {};
}

// Holds the session lock for a scope.
class TSessionGuard {
 public:
  // Lock and Unlock also run the OnLock and OnUnlock hooks, and Unlock restarts the pulse
  // interval.
  explicit TSessionGuard(TVEXLClient& c) : FClient(c) { FClient.Lock(); }
  ~TSessionGuard() { FClient.Unlock(); }
  TSessionGuard(const TSessionGuard&) = delete;
  TSessionGuard& operator=(const TSessionGuard&) = delete;

 private:
  TVEXLClient& FClient;
};

// Resolves with a private io_context and returns only the first address of the requested family;
// any resolver error or exception gives an empty string.
std::string ResolveOne(const std::string& host, bool v6) {
  try {
    asio::io_context ctx;
    asio::ip::tcp::resolver resolver(ctx);
    asio::error_code ec;
    const auto results = resolver.resolve(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), host, "", ec);
    if (ec || results.empty()) return {};
    return results.begin()->endpoint().address().to_string();
  } catch (...) {
    return {};
  }
}

}  // namespace

// Hands the server's path to the callback with each '/' turned into '\', so "a/b.txt" arrives as
// "a\b.txt". Returns -1 when there is no callback.
int TVEXLPathLocal::GetPath(const std::string& S) const {
  if (!FCallback) return -1;
  if (S.find('/') == std::string::npos) return FCallback(S);
  std::string path = S;
  for (char& c : path)
    if (c == '/') c = '\\';
  return FCallback(path);
}

TVEXLClient::TVEXLClient() { FConnection.SetReadTimeout(FReadTimeout); }

// Only a core given from outside holds this client as an observer; the inner core is destroyed
// with FInnerCore.
TVEXLClient::~TVEXLClient() {
  CloseSession();
  if (FVEXLCore && FVEXLCore != FInnerCore.get()) FVEXLCore->RemoveObserver(this);
}

// --- settings -------------------------------------------------------------

void TVEXLClient::SetServer(const std::string& AServer) {
  // The text after the last ':' is the port when it parses as 1 to 65535; otherwise the default
  // stays. "host:8080" gives 8080 and "host:0" gives the default, both with host "host". Brackets
  // are stripped for FHostName, so "[fe80::1]:5000" leaves "fe80::1".
  if (AServer == FServer) return;
  CloseSession();
  FServer = AServer;
  FPort = kDefaultPort;
  std::string host = AServer;
  const std::size_t colon = AServer.rfind(':');
  if (colon != std::string::npos) {
    std::uint32_t port = 0;
    if (ParseUInt32(AServer.substr(colon + 1), port) && port > 0 && port <= 65535) FPort = std::uint16_t(port);
    host = AServer.substr(0, colon);
  }
  FHostName = host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  ResolveServerHost(host);
}

void TVEXLClient::SetTls(const TlsClientSettings& ASettings) {
  CloseSession();
  FTls = ASettings;
}

void TVEXLClient::SetProxy(const ProxySettings& ASettings) {
  CloseSession();
  FProxy = ASettings;
}

void TVEXLClient::TakeSettingsOf(const TVEXLClient& AOther) {
  SetServer(AOther.Server());
  SetSocketWord(AOther.SocketWord());
  SetUsername(AOther.Username());
  SetPassword(AOther.Password());
  SetCryptogram(AOther.Cryptogram());
  SetTextEncoding(AOther.TextEncoding());
  SetConnectTimeout(AOther.ConnectTimeout());
  SetReadTimeout(AOther.ReadTimeout());
  SetTls(AOther.Tls());
  SetProxy(AOther.Proxy());
  SetPasswordOutsideTls(AOther.PasswordOutsideTls());
}

// Tries in order: empty or "." as the loopback address, an IPv4 literal, then an IPv4 lookup. Only
// when an IPv6 lookup of localhost gives an answer longer than two characters does it try an IPv6
// literal and an IPv6 lookup. If all of these fail, the name itself is kept for the connect.
void TVEXLClient::ResolveServerHost(const std::string& AHost) {
  std::string host = AHost;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  FIPVersion = IPFamily::IPv4;
  if (host.empty() || host == ".") {
    FHost = "127.0.0.1";
    return;
  }
  asio::error_code ec;
  const auto literal = asio::ip::make_address_v4(host, ec);
  if (!ec) {
    FHost = literal.to_string();
    return;
  }
  if (const std::string v4 = ResolveOne(host, false); !v4.empty()) {
    FHost = v4;
    return;
  }
  if (ResolveOne("localhost", true).size() > 2) {
    const auto v6 = asio::ip::make_address_v6(host, ec);
    if (!ec) {
      FHost = v6.to_string();
      FIPVersion = IPFamily::IPv6;
      return;
    }
    if (const std::string r = ResolveOne(host, true); r.size() > 2) {
      FHost = r;
      FIPVersion = IPFamily::IPv6;
      return;
    }
  }
  FHost = host;
}

void TVEXLClient::SetUsername(const std::string& AValue) {
  // Each setter that changes what the login sends closes the session, so the next command
  // reconnects and logs in with the new value. An unchanged value keeps the session.
  if (SameText(AValue, FUsername)) return;
  CloseSession();
  FUsername = AValue;
}

void TVEXLClient::SetPassword(const std::string& AValue) {
  if (AValue == FPassword) return;
  CloseSession();
  FPassword = AValue;
}

void TVEXLClient::SetCryptogram(const std::string& AValue) {
  if (AValue == FCryptogram) return;
  CloseSession();
  FCryptogram = AValue;
}

void TVEXLClient::SetPasswordOutsideTls(bool AValue) {
  if (AValue == FPasswordOutsideTls) return;
  CloseSession();
  FPasswordOutsideTls = AValue;
}

bool TVEXLClient::SecretMayGo(const std::string& ASecret, const char* AWhat) {
  // An empty secret, a TLS connection or an explicit allowance lets the secret go. Otherwise the
  // reply fields are cleared, FWithheld names what was kept back, and FLastError says how to log
  // in inside TLS.
  if (ASecret.empty() || FConnection.Secure() || FPasswordOutsideTls) return true;
  // Nothing was sent: no reply of the server counts for what comes next.
  FLastRevert.clear();
  FLastInform.clear();
  FWithheld = AWhat;
  const std::string host = FHostName.empty() || FHostName == "." ? FHost : FHostName;
  FLastError = std::string("the ") + AWhat + " of \"" + FUsername + "\" was not sent to " + FHost + ":" +
               std::to_string(FPort) + ": outside TLS whoever is on the path (or a server posing as this one) can " +
               "read it; log in inside TLS (vexls://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
               ", the server's TLS address), or allow a password outside TLS on purpose";
  return false;
}

void TVEXLClient::SetTextEncoding(const std::string& AName) {
  const TTextEncoding e = TextEncodingFromName(AName);
  if (e == FEncoding) return;
  // While connected, the server must accept the new encoding before either side switches to it.
  // Otherwise the encoding is only stored, and the next handshake sends it.
  TSessionGuard guard(*this);
  if (Connected()) {
    if (SendLine(">ENCODING::" + TextEncodingName(e)) && ReadReply(rmSuccessed) > 0) {
      FEncoding = e;
      FConnection.SetEncoding(e);
    }
  } else {
    FEncoding = e;
  }
}

// Observer links exist only for a core from outside. Choosing any other core drops the inner one,
// and Core() creates a new one when none is set.
void TVEXLClient::SetVEXLCore(TVEXLCore* ACore) {
  if (ACore == FVEXLCore) return;
  if (FVEXLCore && FVEXLCore != FInnerCore.get()) FVEXLCore->RemoveObserver(this);
  FVEXLCore = ACore;
  if (ACore != FInnerCore.get()) FInnerCore.reset();
  if (ACore && ACore != FInnerCore.get()) ACore->AddObserver(this);
}

void TVEXLClient::CoreDestroyed(TVEXLCore& ACore) {
  // Only the core in use matters; its destruction ends the session.
  if (&ACore != FVEXLCore) return;
  Disconnect();
  FVEXLCore = nullptr;
}

TVEXLCore& TVEXLClient::Core() {
  if (!FVEXLCore) {
    FInnerCore = std::make_unique<TVEXLCore>();
    FVEXLCore = FInnerCore.get();
  }
  return *FVEXLCore;
}

void TVEXLClient::SetReadTimeout(int ms) {
  FReadTimeout = ms;
  FConnection.SetReadTimeout(ms);
}

// --- session ----------------------------------------------------------------

bool TVEXLClient::Lock() {
  // Nested guards, such as Connect calling Handshake and then QueryValue, take this lock again on
  // the same thread, so the lock must allow that.
  FLock.lock();
  if (OnLock) OnLock();
  return true;
}

void TVEXLClient::Unlock() {
  // Set before unlocking so that SocketPulse, which takes the lock, sees the stamp of the last
  // use.
  FPulseStamp = TClock::now() + std::chrono::milliseconds(FPulseInterval);
  FLock.unlock();
  if (OnUnlock) OnUnlock();
}

bool TVEXLClient::Connect() {
  TSessionGuard guard(*this);
  // Runs under the session lock so that no command starts on a half-built connection.
  if (Connected()) return true;
  FWithheld.clear();
  FLoginRefusal.clear();
  FConnection.SetReadTimeout(FReadTimeout);
  // The name as given: what a certificate names, and what a proxy
  // resolves itself (a client inside a company may resolve no outside name).
  const std::string name = FHostName.empty() || FHostName == "." ? FHost : FHostName;
  // A proxy is used unless the host is on its bypass list. TLS then starts over whichever
  // connection came up and is checked against the name as given.
  IOStatus s = FProxy.Enabled() && !ProxyBypassed(name, FProxy.Bypass)
                   ? FConnection.ConnectThrough(FProxy, name, FPort, FConnectTimeout)
                   : FConnection.Connect(FHost, FPort, FConnectTimeout, FIPVersion);
  if (s == IOStatus::Ok && FTls.Enabled) s = FConnection.StartTls(FTls, name, FConnectTimeout);
  if (s != IOStatus::Ok) {
    FLastError = FConnection.LastError();
    FStation = sttUnknown;
    return false;
  }
  Handshake();
  // The handshake may have disconnected, so success is judged afresh.
  return Connected();
}

void TVEXLClient::Handshake() {
  // The handshake's own commands never reconnect: a connection lost on the
  // way ends the handshake with that failure.
  FInHandshake = true;
  // Clears the flag on every way out of the handshake, early returns included.
  struct HandshakeEnd {
    bool& Flag;
    ~HandshakeEnd() { Flag = false; }
  } end{FInHandshake};
  FStation = sttNone;
  FCryptogramed = false;
  FProtocol = 0;
  FConnection.SetEncoding(TTextEncoding::UTF8);
  // Makes sure a core exists before the login needs it to encipher the password.
  Core();
  const std::string word = QueryValue(">SOCKET::" + SocketWord());
  if (word != "VEXLServer") {
    // A server that turns the session away (at its session limit, say)
    // answers the socket query with ">UNALLOWED::why".
    if (FLastRevert == ">UNALLOWED")
      FLastError = "the server at " + FHost + ":" + std::to_string(FPort) + " refused the session: " +
                   (FLastInform.empty() ? std::string("no reason given") : FLastInform);
    else if (FLastError.empty() || Connected())
      FLastError = "the server at " + FHost + ":" + std::to_string(FPort) + " is no VEXL server (it answered \"" +
                   word + "\")";
    Disconnect();
    return;
  }
  // Servers below protocol 20 are not told about a UI client.
  if (FUIClient && ServerProtocol() >= 20) QueryValue(">UICLIENT");
  if (FEncoding != TTextEncoding::UTF8) {
    if (RunCommand(">ENCODING::" + TextEncodingName(FEncoding), nullptr, sttNone)) FConnection.SetEncoding(FEncoding);
  }
  std::string refusal;  // the server's answer to a name it refused
  {
    TSessionGuard guard(*this);
    if (SendCommand(">LOGIN::" + FUsername, sttNone)) {
      ReadReply(rmOneLine);
      // The password goes out only when the server asked for it with
      // ">IDENT": a server that refuses the name never sees it.
      std::uint64_t id = 0;
      // The identity number sent with >IDENT keys the password's encipherment; a number that does
      // not parse gives 0.
      if (FLastRevert == ">IDENT") FIdentify = ParseUInt64(FLastInform, id) ? id : 0;
      if (FLastRevert != ">IDENT") {
        refusal = FLastInform;
      } else if (!SecretMayGo(FPassword, "password")) {
        // Kept back: the session stays without a login, as after a refusal.
        FLoginRefusal = FLastError;
      } else if (SendLine(">PASSWORD::" + Core().EncryptString(FPassword, FIdentify)) &&
                 ReadReply(rmSuccessed) > 0) {
        // The reply's text names the station; any text other than ADMIN or USER gives an anonymous
        // login.
        if (FLastInform == "ADMIN")
          FStation = sttAdmin;
        else if (FLastInform == "USER")
          FStation = sttUser;
        else
          FStation = sttAnonymous;
      }
    }
  }
  // A withheld password has already set FLoginRefusal, so only a real refusal is described here.
  if (FStation == sttNone && Connected() && FLoginRefusal.empty()) {
    FLastError = "the server refused the login of \"" + FUsername + "\"" + (refusal.empty() ? "" : ": " + refusal);
    FLoginRefusal = FLastError;
  }
  // A cryptogram is offered only after a user or admin login, under the same TLS rule as the
  // password. FCryptogramed records whether the server accepted it.
  if ((FStation == sttUser || FStation == sttAdmin) && SecretMayGo(FCryptogram, "cryptogram"))
    FCryptogramed = RunCommand(">CRYPTOGRAM::" + Core().EncryptString(FCryptogram, FIdentify), nullptr, sttUser);
  if (Connected() && OnConnected) OnConnected();
}

void TVEXLClient::DisconnectedHook() {
  // Resets what the session had learned and drops unread input, so a later connection starts with
  // a fresh handshake.
  FStation = sttUnknown;
  FCryptogramed = false;
  FProtocol = 0;
  FConnection.DiscardInput();
  if (OnDisconnected) OnDisconnected();
}

void TVEXLClient::Disconnect(bool ANotifyPeer) {
  // A command running on another thread owns the connection: it is only
  // woken, finds the connection closed and disconnects itself.
  if (!FLock.try_lock()) {
    FConnection.Abort();
    return;
  }
  const bool was = FConnection.Connected();
  FConnection.Disconnect();
  // The hook runs only when there was a connection or a session state to clear, so a second
  // Disconnect does not report it again.
  if (was || FStation != sttUnknown) DisconnectedHook();
  FLock.unlock();
}

// Keeps an idle session alive. At most every 127 ms it tries the lock for 1 ms, and after
// FPulseInterval without use it sends an empty line. Servers below protocol 19 answer that line
// with >READY, which is read here.
void TVEXLClient::SocketPulse() {
  if (FStation == sttUnknown) return;
  if (TClock::now() <= FCheckStamp) return;
  if (!FLock.try_lock_for(std::chrono::milliseconds(1))) return;
  if (Connected() && TClock::now() > FPulseStamp) {
    if (FConnection.WriteLine("") != IOStatus::Ok) {
      FLastError = FConnection.LastError();
      Disconnect();
    } else {
      if (ServerProtocol() < 19) ReadReply(rmReady);
      FPulseStamp = TClock::now() + std::chrono::milliseconds(FPulseInterval);
    }
  }
  // Also catches a connection that dropped while the session was idle.
  if (!Connected()) DisconnectedHook();
  FCheckStamp = TClock::now() + std::chrono::milliseconds(127);
  FLock.unlock();
}

std::string TVEXLClient::ServerName() { return QueryValue(">SERVER"); }
std::string TVEXLClient::ServerVersion() { return QueryValue(">VERSION"); }
std::string TVEXLClient::ServerPath() { return QueryValue(">PATH"); }

std::uint16_t TVEXLClient::ServerProtocol() {
  // 0 means not yet known, so a failed or out-of-range answer is asked for again on the next call.
  if (FProtocol == 0) {
    const std::string answer = QueryValue(">PROTOCOL::" + std::to_string(Core().Protocol()));
    std::uint32_t v = 0;
    FProtocol = ParseUInt32(answer, v) && v <= 0xFFFF ? std::uint16_t(v) : 0;
  }
  return FProtocol;
}

std::int32_t TVEXLClient::ServerDate() {
  std::int64_t day = 0;
  // Accepts a day number from 1 to 0x7FFFFFFE; anything else falls back to today's.
  if (ParseInt64(QueryValue(">DATE"), day) && day > 0 && day < 0x7FFFFFFF) return std::int32_t(day);
  return TodayDayNumber();
}

std::uint32_t TVEXLClient::ServerProcess() {
  std::uint32_t v = 0;
  return ParseUInt32(QueryValue(">PROCESS"), v) ? v : 0;
}

// --- command runner -----------------------------------------------------------

bool TVEXLClient::SendCommand(const std::string& ALine, TQXStation AMinStation,
                              const std::vector<std::string>* ABody) {
  FLastRevert.clear();
  FLastInform.clear();
  // Nothing goes out, not even a reconnect, for a command whose text would
  // split into several lines.
  if (const std::string why = UnsendableText(ALine, ABody); !why.empty()) {
    // Cuts the command's name for the message at "::" or at the first CR, LF or zero byte. The
    // three-character std::string is needed because a literal would end at its zero. For
    // ">LIST::a\nb" the name is ">LIST".
    const std::size_t end = std::min(ALine.find("::"), ALine.find_first_of(std::string("\r\n\0", 3)));
    FLastError = "the command " + ALine.substr(0, end) + " was not sent: " + why;
    return false;
  }
  // A peer that has hung up (its end of stream is waiting in the input)
  // means a lost session: the command reconnects instead of writing into
  // a dead socket.
  if (Connected() && FConnection.DiscardInput() != IOStatus::Ok) Disconnect();
  if (!Connected()) {
    FStation = sttUnknown;
    FIdentify = 0;
    FCryptogramed = false;
    // During the handshake a lost connection is final, which keeps Connect and Handshake from
    // calling each other.
    if (FInHandshake) {
      if (FLastError.empty()) FLastError = "the connection was lost during the login";
      return false;
    }
    if (!Connect()) return false;
  }
  if (!Connected()) return false;
  // Stations are ordered, so a command that needs sttUser is refused under sttNone or
  // sttAnonymous; a remembered login refusal is added to say why.
  if (FStation < AMinStation) {
    FLastError = "the session's login does not allow " + ALine.substr(0, ALine.find("::")) +
                 (FStation == sttNone && !FLoginRefusal.empty() ? " (" + FLoginRefusal + ")" : "");
    return false;
  }
  IOStatus s = FConnection.WriteLine(ALine);
  // A body goes out line by line and ends with ">END", which is why UnsendableText refuses line
  // breaks inside it.
  if (s == IOStatus::Ok && ABody) {
    for (const std::string& line : *ABody)
      if ((s = FConnection.WriteLine(line)) != IOStatus::Ok) break;
    if (s == IOStatus::Ok) s = FConnection.WriteLine(">END");
  }
  if (s != IOStatus::Ok) {
    FLastError = "sending " + ALine.substr(0, ALine.find("::")) + " failed: " + FConnection.LastError();
    Disconnect();
    return false;
  }
  return true;
}

// Sends one line into the running exchange, such as the password or a >CANCEL, with no reconnect,
// no station check and no text check.
bool TVEXLClient::SendLine(const std::string& ALine) {
  FLastRevert.clear();
  FLastInform.clear();
  if (!Connected()) return false;
  if (FConnection.DiscardInput() != IOStatus::Ok) {
    FLastError = "sending a line failed: " + FConnection.LastError();
    Disconnect();
    return false;
  }
  if (FConnection.WriteLine(ALine) != IOStatus::Ok) {
    FLastError = "sending a line failed: " + FConnection.LastError();
    Disconnect();
    return false;
  }
  return true;
}

// Reads lines until >READY, a lost or broken connection, or, in rmOneLine, the first line. Text
// lines fill FLastInform, or in rmList go to the callback. A '>' line holding "::" is split into
// the word and FLastInform, and unknown words land in FLastRevert. The count depends on the mode:
// rmList counts text lines, rmSuccessed and rmProgress count >SUCCESSED, and rmReady and rmOneLine
// count the >READY or the single line.
int TVEXLClient::ReadReply(TQXReplyMode AMode, const TQXGetStrFunc& ACallback) {
  FLastRevert.clear();
  FLastInform.clear();
  int n = 0;
  bool ready = false;
  FReadyRead = false;
  try {
    while (Connected()) {
      std::string line;
      const IOStatus s = FConnection.ReadLine(line);
      if (s == IOStatus::Closed) {
        // The connection ended: the answer is over with what came.
        FLastError = FConnection.LastError();
        Disconnect();
        break;
      }
      if (s == IOStatus::TooLong || s == IOStatus::Error || s == IOStatus::Invalid) {
        FLastError = FConnection.LastError();
        Disconnect();
        n = 0;
        break;
      }
      if (line.empty()) {
        FLastError = s == IOStatus::Timeout ? FConnection.LastError() : "the server sent an empty line";
        Disconnect();
        break;
      }
      if (line[0] != '>') {
        if (AMode == rmList) {
          // List lines count negative until >READY flips the sign. Three lines then >READY give 3,
          // and three lines then a closed connection give -3. Nothing at all without >READY gives
          // -1, while an empty list with >READY gives 0.
          --n;
          if (ACallback) ACallback(line);
        } else {
          FLastInform = line;
        }
      } else {
        std::string word = line;
        if (const std::size_t p = line.find("::"); p != std::string::npos) {
          FLastInform = line.substr(p + 2);
          word = line.substr(0, p);
        }
        if (word == ">SESSION") {
          // A >SESSION query is answered at once, and reading goes on.
          if (FConnection.WriteLine(">READY") != IOStatus::Ok) {
            FLastError = FConnection.LastError();
            Disconnect();
            n = 0;
            break;
          }
        } else if (word == ">READY") {
          ready = true;
          if (AMode == rmList)
            n = n < 0 ? -n : n;
          else if (AMode == rmReady || AMode == rmOneLine)
            ++n;
          break;
        } else if (word == ">SUCCESSED") {
          if (AMode == rmSuccessed || AMode == rmProgress) ++n;
        } else if (word == ">WAIT") {
          if (AMode == rmProgress && ACallback) ACallback(FLastInform);
        } else {
          FLastRevert = word;
        }
      }
      if (AMode == rmOneLine) {
        ++n;
        break;
      }
    }
  } catch (const std::exception& e) {
    FLastError = std::string("reading the answer failed: ") + e.what();
    Disconnect();
    n = 0;
  }
  // Tells RunDownload whether its single line was already the closing >READY.
  FReadyRead = ready;
  if (AMode == rmList && !ready && n == 0) return -1;
  return n;
}

std::string TVEXLClient::QueryValue(const std::string& ALine) {
  TSessionGuard guard(*this);
  // A value counts only when the reply closed with >READY; the value is the last text line or the
  // part after "::".
  if (SendCommand(ALine, sttNone) && ReadReply(rmReady) == 1) return FLastInform;
  return {};
}

int TVEXLClient::RunList(const std::string& ALine, TQXStation AMinStation, const TQXGetStrFunc& ACallback) {
  if (!ACallback) return 0;
  TSessionGuard guard(*this);
  if (!SendCommand(ALine, AMinStation)) return 0;
  return ReadReply(rmList, ACallback);
}

// Needs a user login; >WAIT texts reach the callback as progress.
bool TVEXLClient::RunJob(const std::string& ALine, const TQXGetStrFunc& ACallback) {
  if (!ACallback) return false;
  TSessionGuard guard(*this);
  return SendCommand(ALine, sttUser) && ReadReply(rmProgress, ACallback) > 0;
}

bool TVEXLClient::RunCommand(const std::string& ALine, const std::vector<std::string>* ABody,
                             TQXStation AMinStation) {
  TSessionGuard guard(*this);
  return SendCommand(ALine, AMinStation, ABody) && ReadReply(rmSuccessed) > 0;
}

void TVEXLClient::CloseSession() {
  TSessionGuard guard(*this);
  if (Connected()) Disconnect();
}

void TVEXLClient::InitEncryptArray(PQXEncryptArray PEncryptArray, std::int32_t AIdentity) {
  // The key text is the cryptogram followed by the lowercase user name.
  Core().SetEncryptArray(PEncryptArray, FCryptogram + LowerAscii(FUsername), AIdentity);
}

// --- downloads ------------------------------------------------------------------

std::string TVEXLClient::DownloadLine(const std::string& AFileName, std::int64_t ATimePoint) {
  std::string line = ">DOWNLOAD::" + AFileName;
  // A time point of 0 adds nothing; a nonzero point gives, for example, ">DOWNLOAD::a.txt|42".
  if (ATimePoint != 0) line += "|" + std::to_string(ATimePoint);
  return line;
}

// Shared by every download form. It sends the command under the lock, reads the first line, and
// lets AOnUpload receive the file after >UPLOAD. >LOCKED and >INEXISTENT map to their own states,
// and any other answer leaves tsUnknown.
TQXTransferState TVEXLClient::RunDownload(const std::string& AFileName, std::int64_t ATimePoint,
                                          const UploadFunc& AOnUpload) {
  TSessionGuard guard(*this);
  TQXTransferState result = tsUnknown;
  try {
    const std::string line = DownloadLine(AFileName, ATimePoint);
    // A send refused while connected, or refused for its text, gives tsUnallowed; a failed
    // connection gives tsConnect.
    if (!SendCommand(line, sttAnonymous))
      return Connected() || !UnsendableText(line, nullptr).empty() ? tsUnallowed : tsConnect;
    const bool gotLine = ReadReply(rmOneLine) == 1;
    bool wasReady = false;
    bool engineRan = false;
    if (gotLine) {
      const std::string revert = FLastRevert;
      if (revert == ">UPLOAD" && !FLastInform.empty()) {
        TQXPathInfo info;
        info.Parse(FLastInform);
        result = AOnUpload(info, engineRan);
      } else if (revert == ">LOCKED") {
        result = tsLocked;
      } else if (revert == ">INEXISTENT") {
        result = tsInexistent;
      }
      // A first line ">READY" ends the answer: nothing more to read.
      wasReady = FReadyRead;
    }
    if (!Connected()) {
      Disconnect();  // the engine may have closed it: the session is over
      // tsConnect is set only when nothing was decided and the engine never ran, so a state
      // returned by the engine stands.
      if (result == tsUnknown && !engineRan) result = tsConnect;
    } else if (!wasReady) {
      // Reads the rest of the answer up to >READY so the next command starts on a clean stream.
      ReadReply(rmReady);
    }
  } catch (const std::exception& e) {
    FLastError = std::string("downloading ") + AFileName + " failed: " + e.what();
    Disconnect();
    result = tsConnect;
  }
  return result;
}

TQXTransferState TVEXLClient::Download(const std::string& AFileName, const std::string& ADestFile,
                                       TQXOverExistOption AOverExistOption, std::int64_t ATimePoint) {
  const std::string dest = ADestFile.empty() ? AFileName : ADestFile;
  return RunDownload(AFileName, ATimePoint, [&](TQXPathInfo& info, bool& engineRan) -> TQXTransferState {
    info.Path = dest;  // the announced name is never used locally
    // An enciphered file needs a cryptogram the server accepted; >CANCEL turns the offer down.
    if (!FCryptogramed && (info.Attr & kAttrEnciphered)) {
      SendLine(">CANCEL");
      FLastError = "the file is enciphered and the session has no accepted cryptogram";
      return tsUnallowed;
    }
    engineRan = true;
    try {
      TVEXLCore& core = Core();
      const TQXTransferState state = core.ReceiveFile(
          FConnection, info, [this](PQXEncryptArray a, std::int32_t id) { InitEncryptArray(a, id); },
          AOverExistOption);
      if (!core.LastError().empty()) FLastError = core.LastError();
      return state;
    } catch (const std::exception& e) {
      FLastError = std::string("receiving ") + AFileName + " failed: " + e.what();
      return tsError;
    }
  });
}

TQXTransferState TVEXLClient::Download(const std::string& AFileName, Stream* AStream, std::int64_t ATimePoint) {
  return DownloadStream(AFileName, AStream, ATimePoint, nullptr, nullptr, false);
}

TQXTransferState TVEXLClient::Download(const std::string& AFileName, Stream* AStream, std::uint32_t& AAge,
                                       std::uint32_t& AAttr, std::int64_t ATimePoint, bool ADisaffinity) {
  return DownloadStream(AFileName, AStream, ATimePoint, &AAge, &AAttr, ADisaffinity);
}

TQXTransferState TVEXLClient::DownloadStream(const std::string& AFileName, Stream* AStream,
                                             std::int64_t ATimePoint, std::uint32_t* AAge, std::uint32_t* AAttr,
                                             bool ADisaffinity) {
  if (!AStream) return tsUnknown;
  // Emptying a caller's stream: a stream that cannot be emptied is found
  // out by the engine, which empties it again.
  (void)AStream->SetSize(0);
  (void)AStream->Seek(0);
  return RunDownload(AFileName, ATimePoint, [&](TQXPathInfo& info, bool& engineRan) -> TQXTransferState {
    info.Path = AFileName;
    const bool enciphered = !FCryptogramed && (info.Attr & kAttrEnciphered);
    // Without an age, every offer is taken. With ADisaffinity any different age is taken;
    // otherwise only a newer one is. A local age of 100 takes 120 but refuses 100 and 90.
    const bool wanted = !AAge || (ADisaffinity ? info.Age != *AAge : *AAge < info.Age);
    if (!wanted || enciphered) {
      SendLine(">CANCEL");
      FLastError = enciphered ? "the file is enciphered and the session has no accepted cryptogram"
                              : "the local copy of " + AFileName + " is current";
      // With an age given, the refusal is tsCancel as a normal outcome; without one, it is
      // tsUnallowed.
      return AAge ? tsCancel : tsUnallowed;
    }
    engineRan = true;
    try {
      TVEXLCore& core = Core();
      const std::uint32_t age = info.Age;
      const TQXTransferState state = core.ReceiveStream(
          FConnection, AStream, info, [this](PQXEncryptArray a, std::int32_t id) { InitEncryptArray(a, id); });
      if (!core.LastError().empty()) FLastError = core.LastError();
      // Age and attributes are reported only for a completed transfer.
      if (state == tsSuccessed && AAge) {
        *AAge = age;
        *AAttr = info.Attr;
      }
      return state;
    } catch (const std::exception& e) {
      FLastError = std::string("receiving ") + AFileName + " failed: " + e.what();
      (void)AStream->SetSize(0);
      return tsError;
    }
  });
}

// --- listings -------------------------------------------------------------------

int TVEXLClient::RunPathList(const std::string& ALine, const TQXGetStrFunc& ACallback, bool AConvert) {
  if (!ACallback) return 0;
  // Summed output is passed on as sent; the other listings get their paths converted through
  // TVEXLPathLocal.
  if (!AConvert) return RunList(ALine, sttAnonymous, ACallback);
  const TVEXLPathLocal local(ACallback);
  return RunList(ALine, sttAnonymous, [&local](const std::string& s) { return local.GetPath(s); });
}

int TVEXLClient::List(const std::string& APath, const TQXGetStrFunc& ACallback) {
  return RunPathList(">LIST::" + APath, ACallback, true);
}
int TVEXLClient::ListDir(const std::string& APath, const TQXGetStrFunc& ACallback) {
  return RunPathList(">DIR::" + APath, ACallback, true);
}
int TVEXLClient::ListFile(const std::string& APath, const TQXGetStrFunc& ACallback) {
  return RunPathList(">FILE::" + APath, ACallback, true);
}
int TVEXLClient::Search(const std::string& APath, const TQXGetStrFunc& ACallback) {
  return RunPathList(">SEARCH::" + APath, ACallback, true);
}
int TVEXLClient::Summed(const std::string& APath, const TQXGetStrFunc& ACallback) {
  return RunPathList(">SUMMED::" + APath, ACallback, false);
}

namespace {
// Empties the list first, then appends each line; the callback returns the running count.
TQXGetStrFunc Collect(std::vector<std::string>& list) {
  list.clear();
  return [&list](const std::string& s) {
    list.push_back(s);
    return int(list.size());
  };
}
}  // namespace

int TVEXLClient::List(const std::string& APath, std::vector<std::string>& AStrings) {
  return List(APath, Collect(AStrings));
}
int TVEXLClient::ListDir(const std::string& APath, std::vector<std::string>& AStrings) {
  return ListDir(APath, Collect(AStrings));
}
int TVEXLClient::ListFile(const std::string& APath, std::vector<std::string>& AStrings) {
  return ListFile(APath, Collect(AStrings));
}
int TVEXLClient::Search(const std::string& APath, std::vector<std::string>& AStrings) {
  return Search(APath, Collect(AStrings));
}
int TVEXLClient::Summed(const std::string& APath, std::vector<std::string>& AStrings) {
  return Summed(APath, Collect(AStrings));
}

}  // namespace vexl
