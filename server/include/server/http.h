// A small HTTP/1.1 listener for the server's own pages (/metrics, /healthz,
// the status page): GET and HEAD only, no request bodies, one thread of its
// own that waits on every connection at once (Asio), so nothing a client of
// this address does reaches the protocol's sessions, their threads or their
// address.
//
// What a client can make it spend is bounded:
//   - at most MaxConnections connections at once; one more evicts the
//     oldest connection that is still waiting for its request (a client
//     that connects and says nothing cannot crowd out a balancer's check),
//     and when none waits the new one is closed;
//   - a request's head (request line and header lines) holds at most
//     MaxHead bytes (beyond: 431) and must arrive whole within
//     RequestTimeout from its first wait (beyond: 408), however slowly its
//     bytes trickle in;
//   - an answer must be taken within WriteTimeout, or the connection is
//     closed;
//   - a connection serves at most MaxRequests requests, and waits
//     RequestTimeout for the next one.
// A malformed request is answered 400 (or 405, 408, 414, 431, 505) with a
// line that says what was wrong, and the connection is closed.
//
//   client                                  listener
//   GET /metrics HTTP/1.1 CRLF
//   Host: x CRLF
//   CRLF                           ->       handler(request)
//                                  <-       HTTP/1.1 200 OK, Content-Type,
//                                           Content-Length, Connection, body
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vexl/error.h"

namespace vexl {

struct HttpRequest {
  std::string Method;  // "GET" or "HEAD"
  std::string Path;    // the target before any "?"
  std::string Query;   // after the "?", undecoded
  int Minor = 1;       // HTTP/1.Minor
  bool KeepAlive = false;
};

struct HttpResponse {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // beyond the ones the listener writes
};

// What a request's head parses to: the request, or the status that refuses
// it with why.
struct HttpParsed {
  HttpRequest Request;
  int Refusal = 0;  // 0: the request is good
  std::string Why;
};

// Parses a head: the request line and the header lines, each ended by CRLF
// (or a bare LF), up to and including the empty line. Refused: a request
// line that is not METHOD SP TARGET SP HTTP/1.x (400), another version
// (505), a method other than GET and HEAD (405; 400 for one that is no
// token), a target that is not an absolute path (400) or over 2048 bytes
// (414), a header line without a name and ":" or with control characters
// (400), folded header lines (400), a body (Content-Length above 0 or
// Transfer-Encoding: 400), more than 100 header lines (431).
HttpParsed ParseHttpHead(std::string_view head);

// The reason phrase of a status.
std::string_view HttpReason(int status);

// A whole response: status line, Content-Type, Content-Length (of the
// body, also for HEAD), Cache-Control: no-store, X-Content-Type-Options,
// Connection, the extra headers, and the body unless head.
std::string FormatHttpResponse(const HttpResponse& response, bool head, bool keepAlive);

struct HttpLimits {
  std::size_t MaxConnections = 64;
  std::size_t MaxHead = 8192;
  std::chrono::milliseconds RequestTimeout{5000};
  std::chrono::milliseconds WriteTimeout{10000};
  unsigned MaxRequests = 100;
};

class HttpListener {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpListener();
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds HOST:PORT (port 0 picks a free one) and starts the listener's
  // thread. handler answers every good request on that thread. tick, when
  // set, runs on the same thread every tickEvery (and never at the same
  // time as a handler).
  Error Start(const std::string& host, std::uint16_t port, Handler handler, HttpLimits limits = {},
              std::function<void()> tick = {}, std::chrono::milliseconds tickEvery = std::chrono::seconds(10));
  // "HOST:PORT" bound (an IPv6 host in brackets).
  std::string LocalAddress() const;
  // Requests refused before the handler saw them (malformed, too large, too
  // slow), and connections closed to make room for a new one. Any thread.
  std::uint64_t Refused() const;
  std::uint64_t Evicted() const;
  // Closes the address and every connection; joins the thread. Any thread
  // but the listener's own.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

}  // namespace vexl
