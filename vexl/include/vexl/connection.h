// One TCP connection of the protocol, for either side: the client connects
// with a time-out, a server wraps each socket it has accepted.
//
// Everything is synchronous on the calling thread: every read and write
// waits for the socket with an explicit deadline (no hidden threads, no
// run loop). Errors come back as values, never as exceptions: each
// operation reports a IOStatus and, on failure, LastError() says what
// failed and why. A failed read or write leaves the connection open; the
// caller decides whether to Disconnect (the protocol's session does).
//
// Lines are framed in the current text encoding (TTextEncoding): a line
// read comes back as UTF-8 text without its terminator and trimmed on the
// right; a line written gets CR LF appended. A received line longer than
// kMaxLineLength encoded bytes is the error TooLong.
//
// Counted byte blocks carry a big-endian byte count, 4 bytes wide (signed
// 32-bit) or 8 bytes wide (signed 64-bit), followed by exactly that many
// bytes.
//
// One connection is used by one thread at a time; only Abort may come from
// another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vexl/proxy.h"
#include "vexl/response.h"
#include "vexl/tls.h"

namespace vexl {

// An accepted asio socket (defined in vexl/connection_asio.h, which a
// server includes; this header keeps asio and the socket headers out).
struct AcceptedSocket;

enum class IOStatus {
  Ok,
  Timeout,   // the deadline passed before the operation completed
  Closed,    // the peer closed the connection, or it is not connected
  TooLong,   // a received line is longer than kMaxLineLength bytes
  Invalid,   // a counted block with a negative count, or refused by the sink
  Error,     // any other socket error
};

const char* IOStatusName(IOStatus s);

// Direction of a byte transfer reported by the work events.
enum class WorkMode { Read, Write };

// Progress of one counted block: begin with the byte count to come, work
// with the count so far (after every piece), end when the block is done or
// has failed.
using WorkBeginEvent = std::function<void(WorkMode, std::int64_t countMax)>;
using WorkCountEvent = std::function<void(WorkMode, std::int64_t count)>;
using WorkEndEvent = std::function<void(WorkMode)>;

struct WorkHandlers {
  WorkBeginEvent OnWorkBegin;
  WorkCountEvent OnWork;
  WorkEndEvent OnWorkEnd;
};

// Receives the bytes of a counted block, piece by piece; returns false to
// stop (the read then fails with Invalid; the rest of the block stays
// unread).
using BlockSink = std::function<bool(const char* data, std::size_t size)>;
// Supplies the bytes of a counted block: fills up to size bytes and returns
// how many it gave, 0 when it has nothing more (the write then fails).
using BlockSource = std::function<std::size_t(char* data, std::size_t size)>;

// IP version of an address.
enum class IPFamily { IPv4, IPv6 };

class Connection {
 public:
  Connection();
  // Wraps a socket that a server has accepted. The io_context that the
  // socket belongs to must outlive this connection; it is never run by it.
  explicit Connection(AcceptedSocket&& accepted);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to a host (an IPv4 or IPv6 literal or a name to resolve) and
  // port, waiting at most timeoutMs (<= 0: no limit) for the connection to
  // stand. A name is resolved for the given IP version. Closes any earlier
  // connection first and starts again in UTF-8 with no unread input.
  IOStatus Connect(const std::string& host, std::uint16_t port, int timeoutMs,
                      IPFamily version = IPFamily::IPv4);
  // Connects to host and port through an HTTP proxy: to the proxy, then a
  // "CONNECT host:port" tunnel, answering a 407 with the proxy's
  // authenticator (a challenge of several legs may need the connection
  // made again where the proxy closes it). The whole exchange, every
  // connection and answer of it, ends within timeoutMs (<= 0: no limit),
  // and what the proxy's answers may hold is bounded (vexl/proxy.h). A
  // host that cannot go into the request (a line break, a blank) is
  // refused before anything is sent. On failure LastError names the proxy
  // and its answer.
  IOStatus ConnectThrough(const ProxySettings& proxy, const std::string& host, std::uint16_t port, int timeoutMs);
  // Closes the socket; unread input is dropped. Called by the thread that
  // uses the connection.
  void Disconnect();
  // Ends the connection from another thread: a read or write waiting on it
  // returns Closed at once, and its thread then calls Disconnect. Safe to
  // call at any time, from any thread.
  void Abort();
  bool Connected() const;

  // Puts the connected socket inside TLS as its client: the handshake and
  // the check of the server that settings ask for (vexl/tls.h), within
  // timeoutMs (<= 0: no limit). host is the name connected to. On failure
  // the connection is closed and LastError names the check that failed.
  // Everything read and written afterwards goes through TLS.
  IOStatus StartTls(const TlsClientSettings& settings, const std::string& host, int timeoutMs);
  // The same as a server with its credentials.
  IOStatus AcceptTls(const std::shared_ptr<TlsServerCredentials>& credentials, int timeoutMs);
  // True inside TLS.
  bool Secure() const;
  // The protocol version and cipher of the TLS session; empty outside TLS.
  std::string SecureDescription() const;

  // Address of the peer and of this end as "host:port" ("[v6]:port").
  std::string PeerAddress() const;
  std::string LocalAddress() const;

  // Line encoding, for reading and writing at once.
  void SetEncoding(TTextEncoding e);
  TTextEncoding Encoding() const;

  // Deadline of every single read (a line, or one piece of a block), in
  // milliseconds; <= 0 waits without limit. Default 3000.
  void SetReadTimeout(int ms) { FReadTimeout = ms; }
  int ReadTimeout() const { return FReadTimeout; }
  // Deadline of every single write; default 60000 ms.
  void SetWriteTimeout(int ms) { FWriteTimeout = ms; }
  int WriteTimeout() const { return FWriteTimeout; }

  // Reads one line. On Ok, line holds its text (possibly empty for an
  // empty line); on any other status line is empty.
  IOStatus ReadLine(std::string& line);
  // Writes one line (text in UTF-8, terminator appended).
  IOStatus WriteLine(std::string_view text);

  // Raw bytes: exactly size bytes (bytes already buffered behind the last
  // line come first), or a failure status.
  IOStatus ReadRaw(void* data, std::size_t size);
  IOStatus WriteRaw(const void* data, std::size_t size);

  // Reads a counted block: the count (8 bytes wide when large, else 4) and
  // then that many bytes, handed to the sink. received tells how many bytes
  // of the block arrived (also on failure), count the announced count (-1
  // when the count itself did not arrive). The optional limit refuses a
  // block whose count is negative or larger than limit before any of its
  // bytes is read (Invalid); < 0 means no limit.
  IOStatus ReadBlock(const BlockSink& sink, bool large, std::int64_t& received,
                        std::int64_t& count, std::int64_t limit = -1);
  // Writes a counted block of exactly count bytes taken from the source.
  IOStatus WriteBlock(const BlockSource& source, std::int64_t count, bool large);
  // The same from memory.
  IOStatus WriteBlock(std::string_view data, bool large);
  // Writes a counted block of count bytes of an open file (a descriptor,
  // Stream::SendableFile) from offset, which the system sends straight
  // from the file where it can (no copy through the process). Where it
  // cannot, the bytes come from the fallback source instead, which then
  // supplies them from offset. sent tells how many bytes of the block went
  // (also on failure). A file that ends early fails with Invalid.
  IOStatus WriteFileBlock(std::intptr_t file, std::uint64_t offset, std::int64_t count, bool large,
                          const BlockSource& fallback, std::int64_t& sent);

  // Drops every byte that has arrived and not been read yet (also the bytes
  // buffered behind the last line), without waiting. Closed when the peer's
  // end of stream was seen: the peer has hung up, and the connection is of
  // no use any more (the caller disconnects).
  IOStatus DiscardInput();
  // Bytes received and buffered but not read yet.
  std::size_t Buffered() const;

  // Work events of the counted blocks. Work() gives the current handlers so
  // that a caller can put others in place and restore them afterwards.
  WorkHandlers& Work() { return FWork; }

  // What failed last, and why (empty after success of the first operation).
  const std::string& LastError() const { return FLastError; }

 private:
  struct Impl;
  struct Deadline;
  IOStatus Fill(const Deadline& deadline);  // reads what is there into the buffer
  IOStatus ReadLineUntil(std::string& line, const Deadline& deadline);
  IOStatus SkipUntil(std::int64_t size, const Deadline& deadline);  // drops size bytes
  IOStatus SkipProxyBody(bool chunked, std::int64_t length, const Deadline& deadline);
  IOStatus Fail(IOStatus s, std::string why);
  IOStatus WriteAll(const char* data, std::size_t size);
  IOStatus WriteBlockCount(std::int64_t count, bool large);
  IOStatus WriteBlockPieces(const BlockSource& source, std::int64_t count, std::int64_t& sent);
  IOStatus Handshake(int timeoutMs, const std::string& what, const std::string& silentPeer);

  std::unique_ptr<Impl> FImpl;
  LineBuffer FLines;
  WorkHandlers FWork;
  std::string FLastError;
  int FReadTimeout = 3000;
  int FWriteTimeout = 60000;
};

}  // namespace vexl
