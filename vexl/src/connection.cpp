// The TCP connection: asio sockets in non-blocking mode. Every socket
// operation runs through Run, the one place that waits: it tries the
// operation and, while the socket would block, waits for it (poll, select
// on Windows: connection_*.cpp) until the operation's deadline. Nothing
// runs on another thread. Inside TLS every read and write goes through the
// TLS layer (tls_layer.h), which says which way to wait.
#include "vexl/connection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "connection_os.h"
#include "tls_layer.h"
#include "vexl/connection_asio.h"
#include "vexl/hex.h"
#include "vexl/text.h"

namespace vexl {

namespace {

using Clock = std::chrono::steady_clock;

// The largest buffer that a block's read or write allocates, and the largest part handed to one
// file-send call.
constexpr std::size_t kPieceSize = 1 << 20;  // one piece of a counted block

// The errors that mean the connection is gone. Callers map them to IOStatus::Closed; every other
// error becomes IOStatus::Error.
bool IsClosedError(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::error::shut_down ||
         ec == asio::error::bad_descriptor;
}

// Ends the work events of a block however the block ends: also when the
// sink or the source throws.
class WorkEnd {
 public:
  // Holds a reference to the handlers, so they must outlive the block. In practice they are the
  // connection's own FWork.
  WorkEnd(const WorkHandlers& work, WorkMode mode) : FWork(work), FMode(mode) {}
  // Fires only when Fire was never called, that is, when the sink or source threw. An exception
  // from the handler is then swallowed.
  ~WorkEnd() {
    if (FDone || !FWork.OnWorkEnd) return;
    try {
      FWork.OnWorkEnd(FMode);
    } catch (...) {
      // Already unwinding from the block's own failure.
    }
  }
  WorkEnd(const WorkEnd&) = delete;
  WorkEnd& operator=(const WorkEnd&) = delete;
  // The normal path. An exception from OnWorkEnd reaches the caller here, and the destructor will
  // not fire a second time.
  void Fire() {
    FDone = true;
    if (FWork.OnWorkEnd) FWork.OnWorkEnd(FMode);
  }

 private:
  const WorkHandlers& FWork;
  WorkMode FMode;
  bool FDone = false;
};

// An IPv6 address is put in brackets, so the colon before the port is not mistaken for one of its
// own.
std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

// A value outside the enumeration gives "?".
const char* IOStatusName(IOStatus s) {
  switch (s) {
    case IOStatus::Ok: return "ok";
    case IOStatus::Timeout: return "time-out";
    case IOStatus::Closed: return "connection closed";
    case IOStatus::TooLong: return "line too long";
    case IOStatus::Invalid: return "invalid data";
    case IOStatus::Error: return "socket error";
  }
  return "?";
}

// When an operation must be done: a time limit from now, or none.
struct Connection::Deadline {
  bool Limited = false;
  Clock::time_point At{};

  // ms <= 0: no limit.
  static Deadline After(int ms) {
    Deadline d;
    d.Limited = ms > 0;
    if (d.Limited) d.At = Clock::now() + std::chrono::milliseconds(ms);
    return d;
  }
  // Milliseconds left (0 once passed); -1 without a limit.
  int Left() const {
    if (!Limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(At - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
  }
};

struct Connection::Impl {
  // Only Connect uses it. Reads and writes go through Run, which waits on the native handle
  // instead.
  asio::io_context Context;  // for connecting and resolving only
  std::unique_ptr<asio::ip::tcp::socket> Socket;
  std::unique_ptr<tls::Layer> Tls;  // set inside TLS
  // Connect and Disconnect hold it while the socket pointer is replaced or closed, so Abort,
  // called from another thread, never shuts down a handle that is being closed.
  std::mutex AbortLock;  // the socket's handle stays valid while Abort uses it

  // Runs one non-blocking socket operation to its end: tries it, and while
  // the socket would block waits for it to become ready, until the
  // deadline. The operation may turn the way to wait (a TLS read that must
  // write first). The result is the operation's own (no error on success),
  // or timed_out when the deadline passed first. An interrupted call is
  // tried again.
  template <typename Operation>
  asio::error_code Run(bool forWrite, const Deadline& deadline, Operation&& operation) {
    // waitWrite is reset before every try, so a direction the TLS layer asked for earlier does not
    // carry over to the next try.
    for (;;) {
      bool waitWrite = forWrite;
      const asio::error_code ec = operation(waitWrite);
      if (ec == asio::error::interrupted) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
      // The deadline is checked only after a try, so data that is already there is taken even once
      // the deadline has passed.
      const int left = deadline.Left();
      if (left == 0) return asio::error::timed_out;
      asio::error_code failed;
      switch (os::WaitSocket(Socket->native_handle(), waitWrite, left, failed)) {
        // When the socket is ready, the loop tries the operation again.
        case os::Readiness::Ready: break;
        case os::Readiness::TimedOut: return asio::error::timed_out;
        case os::Readiness::Failed: return failed;
      }
    }
  }

  // Up to size bytes from the peer (deciphered inside TLS).
  asio::error_code ReadSome(void* data, std::size_t size, std::size_t& n, const Deadline& deadline) {
    // Zeroed first, so a failed try reports no bytes.
    n = 0;
    return Run(false, deadline, [&](bool& waitWrite) {
      asio::error_code e;
      if (Tls) {
        tls::Want want = tls::Want::Read;
        e = Tls->Read(data, size, n, want);
        // A TLS read may first have to write. The layer's answer turns the wait toward
        // writability.
        waitWrite = want == tls::Want::Write;
        return e;
      }
      n = Socket->read_some(asio::buffer(data, size), e);
      return e;
    });
  }
  // Up to size bytes to the peer.
  asio::error_code WriteSome(const void* data, std::size_t size, std::size_t& n, const Deadline& deadline) {
    n = 0;
    return Run(true, deadline, [&](bool& waitWrite) {
      asio::error_code e;
      if (Tls) {
        tls::Want want = tls::Want::Write;
        e = Tls->Write(data, size, n, want);
        waitWrite = want == tls::Want::Write;
        return e;
      }
      n = Socket->write_some(asio::buffer(data, size), e);
      return e;
    });
  }
  // What an error of a read or write means: the TLS layer's own reason
  // where it has one.
  std::string Why(const asio::error_code& ec) const {
    // An empty reason from the TLS layer falls back to the socket error's own message.
    if (Tls)
      if (std::string why = Tls->LastWhy(); !why.empty()) return why;
    return ec.message();
  }
};

Connection::Connection() : FImpl(std::make_unique<Impl>()) {}

// The socket is switched to non-blocking mode, because Run waits only when an operation reports
// that it would block.
Connection::Connection(AcceptedSocket&& accepted) : FImpl(std::make_unique<Impl>()) {
  FImpl->Socket = std::make_unique<asio::ip::tcp::socket>(std::move(accepted.Socket));
  asio::error_code ec;
  FImpl->Socket->non_blocking(true, ec);
  FImpl->Socket->set_option(asio::ip::tcp::no_delay(true), ec);
}

Connection::~Connection() { Disconnect(); }

IOStatus Connection::Fail(IOStatus s, std::string why) {
  FLastError = std::move(why);
  return s;
}

// Drops any earlier connection and resets the encoding to UTF-8. An address literal skips
// resolving; a name is resolved for IPv6 only when asked, otherwise for IPv4. async_connect tries
// the endpoints in order on the context, for at most timeoutMs, or with no limit when timeoutMs is
// 0 or less.
IOStatus Connection::Connect(const std::string& host, std::uint16_t port, int timeoutMs,
                                     IPFamily version) {
  Disconnect();
  FLines.SetEncoding(TTextEncoding::UTF8);
  FLastError.clear();
  auto& ctx = FImpl->Context;
  asio::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  const asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    asio::ip::tcp::resolver resolver(ctx);
    const auto results = resolver.resolve(version == IPFamily::IPv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                                          host, std::to_string(port), ec);
    if (ec || results.empty())
      return Fail(IOStatus::Error, "cannot resolve host \"" + host + "\": " + (ec ? ec.message() : "no address"));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  auto socket = std::make_unique<asio::ip::tcp::socket>(ctx);
  // While it still holds would_block, the connect handler has not run.
  asio::error_code result = asio::error::would_block;
  asio::async_connect(*socket, endpoints,
                      [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) { result = e; });
  // A context that ran out of work stays stopped until it is restarted.
  ctx.restart();
  if (timeoutMs > 0)
    ctx.run_for(std::chrono::milliseconds(timeoutMs));
  else
    ctx.run();
  if (result == asio::error::would_block) {
    // Running the context after the close lets the cancelled handler finish, so neither the socket
    // nor result is used by it later.
    socket->close(ec);  // cancels the attempt; let its handler run
    ctx.restart();
    ctx.run();
    return Fail(IOStatus::Timeout, "cannot connect to " + host + ":" + std::to_string(port) + ": no answer within " +
                                          std::to_string(timeoutMs) + " ms");
  }
  if (result) {
    // A refused connection counts as Closed, like the peer hanging up.
    return Fail(IsClosedError(result) || result == asio::error::connection_refused ? IOStatus::Closed
                                                                                    : IOStatus::Error,
                "cannot connect to " + host + ":" + std::to_string(port) + ": " + result.message());
  }
  socket->non_blocking(true, ec);
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  // The socket is installed only after success, under the lock that Abort takes.
  std::lock_guard<std::mutex> lock(FImpl->AbortLock);
  FImpl->Socket = std::move(socket);
  return IOStatus::Ok;
}

// Opens an HTTP CONNECT tunnel. Each leg reconnects when needed, sends CONNECT with the current
// authorization, and reads the status line and headers. A 2xx answer returns with the tunnel open;
// a 407 with an authenticator computes the next authorization for the next leg. Every other ending
// disconnects and fails.
IOStatus Connection::ConnectThrough(const ProxySettings& proxy, const std::string& host, std::uint16_t port,
                                    int timeoutMs) {
  const std::string who = "proxy " + proxy.Address();
  if (const std::string why = UnsendableConnectHost(host); !why.empty()) {
    Disconnect();
    return Fail(IOStatus::Invalid, "no CONNECT sent to the " + who + ": " + why);
  }
  // A host that contains ':' is taken as an IPv6 literal and put in brackets, for example
  // "[::1]:443".
  const std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(port);
  std::unique_ptr<ProxyAuthenticator> authenticator =
      proxy.Authenticator ? proxy.Authenticator()
                          : !proxy.User.empty() ? BasicAuthenticator(proxy.User, proxy.Password) : nullptr;
  // One deadline for the whole exchange: a proxy that answers a line now
  // and then, or asks again and again, holds the client no longer.
  const Deadline whole = Deadline::After(timeoutMs);
  const std::string within = " within " + std::to_string(timeoutMs) + " ms";
  // What a failed read of the answer means, the connection then closed.
  const auto broke = [&](IOStatus s, const std::string& part) {
    Disconnect();
    if (s == IOStatus::Timeout)
      return Fail(s, who + " did not finish " + part + " to CONNECT " + target + within);
    if (s == IOStatus::TooLong)
      return Fail(s, who + " sent a line of more than " + std::to_string(kMaxLineLength) + " bytes in " + part +
                         " to CONNECT " + target);
    return Fail(s, who + " broke off " + part + " to CONNECT " + target + ": " + FLastError);
  };
  std::string authorization;
  // A challenge takes a few legs at most; a proxy that asks on and on is
  // given up.
  for (int leg = 0; leg < 6; ++leg) {
    // A leg reconnects when a 407 answer closed the connection, and gets only the time left. With
    // no deadline, Left is -1, which Connect takes as no limit.
    if (!Connected()) {
      const int left = whole.Left();
      if (left == 0) return Fail(IOStatus::Timeout, who + " did not open a tunnel to " + target + within);
      const IOStatus s = Connect(proxy.Host, proxy.Port, left);
      if (s != IOStatus::Ok) return Fail(s, "cannot reach the " + who + ": " + FLastError);
    }
    const std::string request = ConnectRequest(host, port, authorization);
    // Any failed write of the request is reported as Closed, whatever its own status was.
    if (WriteAll(request.data(), request.size()) != IOStatus::Ok)
      return Fail(IOStatus::Closed, who + " took no CONNECT " + target + ": " + FLastError);
    std::string line;
    ProxyAnswer answer;
    if (const IOStatus s = ReadLineUntil(line, whole); s != IOStatus::Ok) {
      if (s == IOStatus::Timeout || s == IOStatus::TooLong) return broke(s, "its answer");
      Disconnect();
      return Fail(s, who + " gave no answer to CONNECT " + target + ": " + FLastError);
    }
    if (!ParseStatusLine(line, answer)) {
      Disconnect();
      return Fail(IOStatus::Invalid, who + " answered CONNECT " + target + " with no HTTP status line: \"" +
                                         Printable(line.substr(0, 80)) + "\"");
    }
    std::int64_t length = 0;
    bool chunked = false;
    // A non-2xx HTTP/1.0 answer is taken to close the connection unless nothing else is known.
    // Connection headers and Transfer-Encoding headers can also set closes.
    bool closes = answer.Status / 100 != 2 && line.rfind("HTTP/1.0", 0) == 0;
    for (int headers = 0;; ++headers) {
      if (const IOStatus s = ReadLineUntil(line, whole); s != IOStatus::Ok) return broke(s, "its answer");
      if (line.empty()) break;
      // The check comes before a line is parsed, so kMaxProxyHeaderLines lines pass and the next
      // non-empty one fails.
      if (headers == kMaxProxyHeaderLines) {
        Disconnect();
        return Fail(IOStatus::Invalid, who + " sent more than " + std::to_string(kMaxProxyHeaderLines) +
                                           " header lines in its answer to CONNECT " + target);
      }
      const std::size_t colon = line.find(':');
      // A line without a colon is skipped.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      if (SameText(name, "Proxy-Authenticate")) {
        for (std::string& challenge : SplitChallenges(value)) {
          if (answer.Challenges.size() == kMaxProxyChallenges) {
            Disconnect();
            return Fail(IOStatus::Invalid, who + " offered more than " + std::to_string(kMaxProxyChallenges) +
                                               " challenges in its answer to CONNECT " + target);
          }
          answer.Challenges.push_back(std::move(challenge));
        }
      } else if (SameText(name, "Content-Length")) {
        std::uint32_t n = 0;
        // A value that does not parse leaves the length as it was.
        if (ParseUInt32(value, n)) length = n;
      } else if (SameText(name, "Transfer-Encoding")) {
        // The last coding says how the body ends: "chunked", else only
        // with the connection.
        std::string_view last = value;
        // Only the last coding counts: "gzip, chunked" gives "chunked", while "chunked, gzip"
        // gives "gzip", which means the body runs until the connection closes.
        if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
        while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
        chunked = SameText(TrimRight(last), "chunked");
        if (!chunked) closes = true;
      } else if ((SameText(name, "Connection") || SameText(name, "Proxy-Connection")) && SameText(value, "close")) {
        closes = true;
      }
    }
    // Bytes the proxy sent after the empty line stay in the line buffer, where ReadRaw and
    // ReadBlock take them first.
    if (answer.Status / 100 == 2) return IOStatus::Ok;
    const std::string said = who + " answered " + std::to_string(answer.Status) +
                             (answer.Reason.empty() ? "" : " (" + Printable(answer.Reason) + ")") + " to CONNECT " +
                             target;
    if (answer.Status != 407) {
      Disconnect();
      return Fail(IOStatus::Error, said);
    }
    if (!authenticator) {
      std::string offered;
      for (const std::string& c : answer.Challenges)
        offered += (offered.empty() ? "" : ", ") + Printable(c.substr(0, c.find(' ')));
      Disconnect();
      return Fail(IOStatus::Error, said + ": it asks for credentials (" + (offered.empty() ? "no scheme named" : offered) +
                                       ") and none are set");
    }
    std::string why;
    // No answer, together with its reason, ends the exchange.
    const std::optional<std::string> next = authenticator->Answer(answer, why);
    if (!next) {
      Disconnect();
      return Fail(IOStatus::Error, said + ": " + why);
    }
    authorization = *next;
    // The answer's body, if the connection goes on; else a new one.
    if (!closes && SkipProxyBody(chunked, length, whole) != IOStatus::Ok) closes = true;
    if (closes) Disconnect();
  }
  // Reached after six legs that each ended in a 407.
  Disconnect();
  return Fail(IOStatus::Error, who + " kept asking for credentials for CONNECT " + target);
}

// Reads past a 407's body on a kept-alive connection: Content-Length bytes,
// or chunks, at most kMaxProxyBody bytes in all. Anything else (a larger
// body, a broken chunk) fails, and the connection is not used again.
IOStatus Connection::SkipProxyBody(bool chunked, std::int64_t length, const Deadline& deadline) {
  if (!chunked) {
    // A declared length above the limit is refused without reading anything.
    if (length > kMaxProxyBody) return IOStatus::Invalid;
    return SkipUntil(length, deadline);
  }
  std::int64_t left = kMaxProxyBody;
  for (;;) {
    std::string line;
    if (const IOStatus s = ReadLineUntil(line, deadline); s != IOStatus::Ok) return s;
    // The size in hexadecimal, maybe followed by extensions after ";".
    const std::string digits = line.substr(0, line.find_first_of("; \t"));
    std::int64_t size = 0;
    // At most 8 hexadecimal digits, so the size stays below 2^32 and the sum cannot overflow.
    if (digits.empty() || digits.size() > 8) return IOStatus::Invalid;
    for (const char c : digits) {
      const int v = HexDigitValue(c);
      if (v < 0) return IOStatus::Invalid;
      size = size * 16 + v;
    }
    if (size == 0) {
      // Trailer lines up to the empty one.
      for (int n = 0; n <= kMaxProxyHeaderLines; ++n) {
        if (const IOStatus s = ReadLineUntil(line, deadline); s != IOStatus::Ok) return s;
        if (line.empty()) return IOStatus::Ok;
      }
      return IOStatus::Invalid;
    }
    if (size > left) return IOStatus::Invalid;
    left -= size;
    if (const IOStatus s = SkipUntil(size, deadline); s != IOStatus::Ok) return s;
    // Each chunk's data must be followed by an empty line.
    if (const IOStatus s = ReadLineUntil(line, deadline); s != IOStatus::Ok) return s;
    if (!line.empty()) return IOStatus::Invalid;
  }
}

// The TLS session is closed before the socket it sits on. Emptying the line buffer keeps bytes
// from this connection out of the next one.
void Connection::Disconnect() {
  if (FImpl->Tls) {
    FImpl->Tls->Close();
    FImpl->Tls.reset();
  }
  if (FImpl->Socket) {
    std::lock_guard<std::mutex> lock(FImpl->AbortLock);
    asio::error_code ec;
    FImpl->Socket->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    FImpl->Socket->close(ec);
    FImpl->Socket.reset();
  }
  FLines.Clear();
}

// Meant for another thread. The socket is neither closed nor reset here, so the owning thread's
// handle stays valid until its own Disconnect.
void Connection::Abort() {
  std::lock_guard<std::mutex> lock(FImpl->AbortLock);
  if (!FImpl->Socket) return;
  // Only the operating system's shutdown: it wakes a thread that waits in a
  // read or write of this connection, which then finds the connection
  // closed and cleans up.
  ::shutdown(FImpl->Socket->native_handle(), asio::socket_base::shutdown_both);
}

bool Connection::Connected() const { return FImpl->Socket && FImpl->Socket->is_open(); }

bool Connection::Secure() const { return FImpl->Tls != nullptr; }

std::string Connection::SecureDescription() const { return FImpl->Tls ? FImpl->Tls->Description() : std::string(); }

// The port in the hint comes from the remote endpoint. If that query fails, the error code is set
// and the port is not relied on for anything else.
IOStatus Connection::StartTls(const TlsClientSettings& settings, const std::string& host, int timeoutMs) {
  if (!Connected()) return Fail(IOStatus::Closed, "not connected");
  const std::string what = "TLS with " + host + " (" + PeerAddress() + ")";
  std::string why;
  FImpl->Tls = tls::NewClient(FImpl->Socket->native_handle(), settings, host, why);
  if (!FImpl->Tls) {
    Disconnect();
    return Fail(IOStatus::Error, what + ": " + why);
  }
  asio::error_code ec;
  const std::string port = std::to_string(FImpl->Socket->remote_endpoint(ec).port());
  return Handshake(timeoutMs, what, "is " + host + ":" + port + " a TLS address?");
}

IOStatus Connection::AcceptTls(const std::shared_ptr<TlsServerCredentials>& credentials, int timeoutMs) {
  if (!Connected()) return Fail(IOStatus::Closed, "not connected");
  const std::string what = "TLS with " + PeerAddress();
  std::string why;
  FImpl->Tls = tls::NewServer(FImpl->Socket->native_handle(), credentials, why);
  if (!FImpl->Tls) {
    Disconnect();
    return Fail(IOStatus::Error, what + ": " + why);
  }
  return Handshake(timeoutMs, what, "does the client speak TLS?");
}

// The TLS handshake to its end, or the connection closed with the reason.
IOStatus Connection::Handshake(int timeoutMs, const std::string& what, const std::string& silentPeer) {
  std::string why;
  const asio::error_code ec = FImpl->Run(false, Deadline::After(timeoutMs), [&](bool& waitWrite) {
    tls::Want want = tls::Want::Read;
    const asio::error_code e = FImpl->Tls->Handshake(want, why);
    waitWrite = want == tls::Want::Write;
    return e;
  });
  if (!ec) return IOStatus::Ok;
  if (ec == asio::error::timed_out)
    why = "no TLS handshake within " + std::to_string(timeoutMs) + " ms: " + silentPeer;
  else if (why.empty()) why = IsClosedError(ec) ? "the peer closed the connection" : ec.message();
  // Nothing to close politely: the session never stood.
  FImpl->Tls.reset();
  Disconnect();
  return Fail(ec == asio::error::timed_out ? IOStatus::Timeout : IOStatus::Error, what + " failed: " + why);
}

// Empty when there is no connection or the endpoint query fails.
std::string Connection::PeerAddress() const {
  asio::error_code ec;
  if (!Connected()) return {};
  const auto ep = FImpl->Socket->remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string Connection::LocalAddress() const {
  asio::error_code ec;
  if (!Connected()) return {};
  const auto ep = FImpl->Socket->local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

void Connection::SetEncoding(TTextEncoding e) { FLines.SetEncoding(e); }
TTextEncoding Connection::Encoding() const { return FLines.Encoding(); }
std::size_t Connection::Buffered() const { return FLines.Size(); }

// Reads whatever the socket has (waiting until the deadline for the first
// byte) and appends it to the line buffer.
IOStatus Connection::Fill(const Deadline& deadline) {
  if (!Connected()) return Fail(IOStatus::Closed, "not connected");
  char buf[65536];
  std::size_t n = 0;
  const asio::error_code ec = FImpl->ReadSome(buf, sizeof buf, n, deadline);
  if (!ec) {
    FLines.Append(buf, n);
    return IOStatus::Ok;
  }
  if (ec == asio::error::timed_out) return Fail(IOStatus::Timeout, "no data from the peer in time");
  if (ec == asio::error::eof) return Fail(IOStatus::Closed, "the peer closed the connection");
  return Fail(IsClosedError(ec) ? IOStatus::Closed : IOStatus::Error, "reading failed: " + FImpl->Why(ec));
}

// Each line gets a fresh FReadTimeout. A time-out's reason is replaced by one that names the line.
IOStatus Connection::ReadLine(std::string& line) {
  const IOStatus s = ReadLineUntil(line, Deadline::After(FReadTimeout));
  if (s == IOStatus::Timeout)
    return Fail(IOStatus::Timeout, "no line from the peer within " + std::to_string(FReadTimeout) + " ms");
  return s;
}

// Returns a line from the buffer when one is complete, otherwise reads more. On every failure the
// line is cleared, so a caller never sees part of one.
IOStatus Connection::ReadLineUntil(std::string& line, const Deadline& deadline) {
  line.clear();
  for (;;) {
    switch (FLines.Next(line)) {
      case LineBuffer::TResult::Line: return IOStatus::Ok;
      case LineBuffer::TResult::TooLong:
        line.clear();
        return Fail(IOStatus::TooLong,
                    "received line is longer than " + std::to_string(kMaxLineLength) + " bytes");
      case LineBuffer::TResult::NeedMore: break;
    }
    // Once the deadline has passed, data that is already there still
    // counts: Run tries before it waits.
    const IOStatus s = Fill(deadline);
    if (s != IOStatus::Ok) {
      line.clear();
      return s;
    }
  }
}

// Takes bytes from the line buffer first, then reads and drops the rest from the socket, with the
// shared deadline for every read.
IOStatus Connection::SkipUntil(std::int64_t size, const Deadline& deadline) {
  std::string& pending = FLines.Pending();
  const std::size_t take = std::size_t(std::min<std::int64_t>(size, std::int64_t(pending.size())));
  pending.erase(0, take);
  size -= std::int64_t(take);
  char buf[65536];
  while (size > 0) {
    if (!Connected()) return Fail(IOStatus::Closed, "not connected");
    std::size_t n = 0;
    const asio::error_code ec =
        FImpl->ReadSome(buf, std::size_t(std::min<std::int64_t>(size, std::int64_t(sizeof buf))), n, deadline);
    if (ec == asio::error::timed_out) return Fail(IOStatus::Timeout, "no data from the peer in time");
    if (ec == asio::error::eof) return Fail(IOStatus::Closed, "the peer closed the connection");
    if (ec) return Fail(IsClosedError(ec) ? IOStatus::Closed : IOStatus::Error, "reading failed: " + FImpl->Why(ec));
    size -= std::int64_t(n);
  }
  return IOStatus::Ok;
}

// Each WriteSome gets a fresh FWriteTimeout, so the limit applies to each stall, not to the whole
// write.
IOStatus Connection::WriteAll(const char* data, std::size_t size) {
  if (!Connected()) return Fail(IOStatus::Closed, "not connected");
  while (size > 0) {
    std::size_t n = 0;
    const asio::error_code ec = FImpl->WriteSome(data, size, n, Deadline::After(FWriteTimeout));
    if (ec == asio::error::timed_out)
      return Fail(IOStatus::Timeout, "the peer took no data within " + std::to_string(FWriteTimeout) + " ms");
    if (ec)
      return Fail(IsClosedError(ec) ? IOStatus::Closed : IOStatus::Error, "writing failed: " + FImpl->Why(ec));
    data += n;
    size -= n;
  }
  return IOStatus::Ok;
}

// The text is encoded in the connection's current encoding before it is written.
IOStatus Connection::WriteLine(std::string_view text) {
  const std::string bytes = EncodeLine(FLines.Encoding(), text);
  return WriteAll(bytes.data(), bytes.size());
}

IOStatus Connection::WriteRaw(const void* data, std::size_t size) {
  return WriteAll(static_cast<const char*>(data), size);
}

// Buffered bytes behind the last line come first. Every socket read then gets a fresh
// FReadTimeout.
IOStatus Connection::ReadRaw(void* data, std::size_t size) {
  char* out = static_cast<char*>(data);
  std::string& pending = FLines.Pending();
  const std::size_t take = std::min(size, pending.size());
  std::memcpy(out, pending.data(), take);
  pending.erase(0, take);
  std::size_t got = take;
  while (got < size) {
    if (!Connected()) return Fail(IOStatus::Closed, "not connected");
    std::size_t n = 0;
    const asio::error_code ec = FImpl->ReadSome(out + got, size - got, n, Deadline::After(FReadTimeout));
    if (!ec) {
      got += n;
      continue;
    }
    if (ec == asio::error::timed_out)
      return Fail(IOStatus::Timeout, "no data from the peer within " + std::to_string(FReadTimeout) + " ms");
    if (ec == asio::error::eof)
      return Fail(IOStatus::Closed, "the peer closed the connection after " + std::to_string(got) + " of " +
                                           std::to_string(size) + " bytes");
    return Fail(IsClosedError(ec) ? IOStatus::Closed : IOStatus::Error, "reading failed: " + FImpl->Why(ec));
  }
  return IOStatus::Ok;
}

// The count is big-endian: 4 bytes, or 8 when large. For example, 00 00 01 00 gives 256. A limit
// below zero means no limit. The begin event goes out only after the count passes its checks, and
// WorkEnd guarantees the matching end event. The sink refusing any piece fails the block as
// Invalid.
IOStatus Connection::ReadBlock(const BlockSink& sink, bool large, std::int64_t& received,
                                       std::int64_t& count, std::int64_t limit) {
  received = 0;
  count = -1;
  unsigned char head[8];
  const std::size_t width = large ? 8 : 4;
  if (const IOStatus s = ReadRaw(head, width); s != IOStatus::Ok) return s;
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < width; ++i) u = (u << 8) | head[i];
  // A 4-byte count is read as signed: FF FF FF FF gives -1, which the next check refuses.
  count = large ? std::int64_t(u) : std::int64_t(std::int32_t(std::uint32_t(u)));
  if (count < 0) return Fail(IOStatus::Invalid, "data block with a negative byte count " + std::to_string(count));
  if (limit >= 0 && count > limit)
    return Fail(IOStatus::Invalid, "data block of " + std::to_string(count) + " bytes where at most " +
                                          std::to_string(limit) + " may come");
  if (FWork.OnWorkBegin) FWork.OnWorkBegin(WorkMode::Read, count);
  WorkEnd end(FWork, WorkMode::Read);
  IOStatus status = IOStatus::Ok;
  // Bytes already buffered behind the last line come first.
  std::string& pending = FLines.Pending();
  if (!pending.empty()) {
    const std::size_t take = std::size_t(std::min<std::int64_t>(count, std::int64_t(pending.size())));
    if (take > 0 && !sink(pending.data(), take)) {
      status = Fail(IOStatus::Invalid, "the receiver refused the data");
    } else {
      pending.erase(0, take);
      received = std::int64_t(take);
      if (take > 0 && FWork.OnWork) FWork.OnWork(WorkMode::Read, received);
    }
  }
  // A buffer of the block's own, gone with it: an idle connection keeps
  // none. Left as it comes: every byte the sink sees was read into it.
  const std::size_t pieceSize = std::size_t(std::min<std::int64_t>(count - received, std::int64_t(kPieceSize)));
  const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(pieceSize, 1));
  while (status == IOStatus::Ok && received < count) {
    if (!Connected()) {
      status = Fail(IOStatus::Closed, "not connected");
      break;
    }
    const std::size_t want = std::size_t(std::min<std::int64_t>(count - received, std::int64_t(pieceSize)));
    std::size_t n = 0;
    const asio::error_code ec = FImpl->ReadSome(piece.get(), want, n, Deadline::After(FReadTimeout));
    if (!ec) {
      // A read that returns no bytes and no error is simply tried again.
      if (n == 0) continue;
      if (!sink(piece.get(), n)) {
        status = Fail(IOStatus::Invalid, "the receiver refused the data");
        break;
      }
      received += std::int64_t(n);
      if (FWork.OnWork) FWork.OnWork(WorkMode::Read, received);
      continue;
    }
    const std::string after = " after " + std::to_string(received) + " of " + std::to_string(count) + " bytes";
    if (ec == asio::error::timed_out)
      status = Fail(IOStatus::Timeout, "no data from the peer within " + std::to_string(FReadTimeout) + " ms" + after);
    else if (ec == asio::error::eof)
      status = Fail(IOStatus::Closed, "the peer closed the connection" + after);
    else
      status = Fail(IsClosedError(ec) ? IOStatus::Closed : IOStatus::Error, "reading failed: " + FImpl->Why(ec) + after);
  }
  end.Fire();
  return status;
}

// The block's count: 4 bytes, or 8 for a large block.
IOStatus Connection::WriteBlockCount(std::int64_t count, bool large) {
  if (count < 0) return Fail(IOStatus::Invalid, "cannot write a data block of negative size");
  if (!large && count > 0x7FFFFFFF)
    return Fail(IOStatus::Invalid, "a data block of " + std::to_string(count) + " bytes needs an 8-byte count");
  unsigned char head[8];
  const std::size_t width = large ? 8 : 4;
  std::uint64_t u = std::uint64_t(count);
  // Fills the buffer from its last byte backward, taking the lowest byte of the count each time.
  for (std::size_t i = width; i-- > 0; u >>= 8) head[i] = static_cast<unsigned char>(u & 0xFF);
  return WriteAll(reinterpret_cast<const char*>(head), width);
}

// The block's bytes from source, piece by piece, from sent up to count.
IOStatus Connection::WriteBlockPieces(const BlockSource& source, std::int64_t count, std::int64_t& sent) {
  std::vector<char> piece(std::size_t(std::min<std::int64_t>(count - sent, std::int64_t(kPieceSize))));
  while (sent < count) {
    const std::size_t want = std::size_t(std::min<std::int64_t>(count - sent, std::int64_t(piece.size())));
    const std::size_t n = source(piece.data(), want);
    if (n == 0 || n > want)
      return Fail(IOStatus::Invalid, "the data source ended after " + std::to_string(sent) + " of " +
                                         std::to_string(count) + " bytes");
    if (const IOStatus status = WriteAll(piece.data(), n); status != IOStatus::Ok) return status;
    sent += std::int64_t(n);
    if (FWork.OnWork) FWork.OnWork(WorkMode::Write, sent);
  }
  return IOStatus::Ok;
}

IOStatus Connection::WriteBlock(const BlockSource& source, std::int64_t count, bool large) {
  if (const IOStatus s = WriteBlockCount(count, large); s != IOStatus::Ok) return s;
  if (FWork.OnWorkBegin) FWork.OnWorkBegin(WorkMode::Write, count);
  WorkEnd end(FWork, WorkMode::Write);
  std::int64_t sent = 0;
  const IOStatus status = WriteBlockPieces(source, count, sent);
  end.Fire();
  return status;
}

// Inside TLS, the bytes go through the fallback source. Otherwise the file is sent from offset +
// sent in parts of up to kPieceSize, each part with a fresh FWriteTimeout.
IOStatus Connection::WriteFileBlock(std::intptr_t file, std::uint64_t offset, std::int64_t count, bool large,
                                    const BlockSource& fallback, std::int64_t& sent) {
  sent = 0;
  if (!Connected()) return Fail(IOStatus::Closed, "not connected");
  if (const IOStatus s = WriteBlockCount(count, large); s != IOStatus::Ok) return s;
  if (FWork.OnWorkBegin) FWork.OnWorkBegin(WorkMode::Write, count);
  WorkEnd end(FWork, WorkMode::Write);
  IOStatus status = IOStatus::Ok;
  if (FImpl->Tls) {
    // The file's bytes are enciphered on their way: copied through the process.
    status = WriteBlockPieces(fallback, count, sent);
    end.Fire();
    return status;
  }
  while (sent < count) {
    if (!Connected()) {
      status = Fail(IOStatus::Closed, "not connected");
      break;
    }
    const std::size_t want = std::size_t(std::min<std::int64_t>(count - sent, std::int64_t(kPieceSize)));
    std::size_t n = 0;
    // SendFilePart sets n to the bytes it sent. A send that would block waits for writability,
    // like any other write.
    const asio::error_code ec = FImpl->Run(true, Deadline::After(FWriteTimeout), [&](bool&) {
      return os::SendFilePart(FImpl->Socket->native_handle(), file, offset + std::uint64_t(sent), want, n);
    });
    // The switch to the fallback happens only before any byte has gone out, so the fallback source
    // also starts at the beginning of the block.
    if (ec == asio::error::operation_not_supported && sent == 0) {
      // Copied through the process instead, from the same offset.
      status = WriteBlockPieces(fallback, count, sent);
      break;
    }
    if (ec == asio::error::timed_out) {
      status = Fail(IOStatus::Timeout, "the peer took no data within " + std::to_string(FWriteTimeout) + " ms");
      break;
    }
    if (ec) {
      status = Fail(IsClosedError(ec) ? IOStatus::Closed : IOStatus::Error, "sending the file failed: " + ec.message());
      break;
    }
    // A part that sends nothing means the file ended before count bytes.
    if (n == 0) {
      status = Fail(IOStatus::Invalid, "the file to send ended after " + std::to_string(sent) + " of " +
                                               std::to_string(count) + " bytes");
      break;
    }
    sent += std::int64_t(n);
    if (FWork.OnWork) FWork.OnWork(WorkMode::Write, sent);
  }
  end.Fire();
  return status;
}

// The source copies from at onward. Because count is the size of the string, it never returns 0
// before every byte has gone out.
IOStatus Connection::WriteBlock(std::string_view data, bool large) {
  std::size_t at = 0;
  return WriteBlock(
      [&](char* out, std::size_t size) {
        const std::size_t n = std::min(size, data.size() - at);
        std::memcpy(out, data.data() + at, n);
        at += n;
        return n;
      },
      std::int64_t(data.size()), large);
}

// Empties the line buffer, then reads without ever waiting, until the socket would block or a read
// returns nothing. Both of those count as success.
IOStatus Connection::DiscardInput() {
  FLines.Clear();
  if (!Connected()) return Fail(IOStatus::Closed, "not connected");
  char buf[65536];
  for (;;) {
    asio::error_code ec;
    std::size_t n = 0;
    if (FImpl->Tls) {
      tls::Want want = tls::Want::Read;
      ec = FImpl->Tls->Read(buf, sizeof buf, n, want);
    } else {
      n = FImpl->Socket->read_some(asio::buffer(buf), ec);
    }
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) return IOStatus::Ok;
    if (ec == asio::error::eof) return Fail(IOStatus::Closed, "the peer closed the connection");
    if (ec) return Fail(IsClosedError(ec) ? IOStatus::Closed : IOStatus::Error, "reading failed: " + FImpl->Why(ec));
    if (n == 0) return IOStatus::Ok;
  }
}

}  // namespace vexl
