// The HTTP listener: one thread runs an io_context that waits on the
// address and every connection at once; each connection reads its head
// into a buffer bounded by MaxHead, under one deadline a request, and
// writes its answer under another.
#include <asio.hpp>
#include <atomic>
#include <list>
#include <thread>

#include "server/http.h"

namespace vexl {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Where the head ends (after its empty line), or npos.
std::size_t HeadEnd(const std::string& in) {
  for (std::size_t at = in.find('\n'); at != std::string::npos; at = in.find('\n', at + 1)) {
    if (at + 1 < in.size() && in[at + 1] == '\n') return at + 2;
    if (at + 2 < in.size() && in[at + 1] == '\r' && in[at + 2] == '\n') return at + 3;
  }
  return std::string::npos;
}

}  // namespace

struct HttpListener::Impl {
  struct Connection;

  asio::io_context Context;
  asio::ip::tcp::acceptor Acceptor{Context};
  asio::steady_timer AcceptPause{Context};
  asio::steady_timer TickTimer{Context};
  Handler OnRequest;
  std::function<void()> Tick;
  std::chrono::milliseconds TickEvery{0};
  HttpLimits Limits;
  std::thread Thread;
  std::string Bound;
  bool Stopped = false;  // on the listener's thread
  std::atomic<std::uint64_t> Refused{0}, Evicted{0};
  // Oldest first; on the listener's thread only.
  std::list<std::shared_ptr<Connection>> Live;

  void AcceptNext();
  void Admit(asio::ip::tcp::socket socket);
  void ScheduleTick();
};

struct HttpListener::Impl::Connection : std::enable_shared_from_this<Connection> {
  enum class Phase { Waiting, Reading, Writing, Closed };

  Connection(Impl& owner, asio::ip::tcp::socket socket)
      : Owner(owner), Socket(std::move(socket)), Deadline(owner.Context) {}

  Impl& Owner;
  asio::ip::tcp::socket Socket;
  asio::steady_timer Deadline;
  std::list<std::shared_ptr<Connection>>::iterator Self;
  Phase State = Phase::Waiting;
  std::string In, Out;
  std::array<char, 4096> Buffer{};
  unsigned Served = 0;
  bool KeepAlive = false;

  bool WaitingForRequest() const { return State == Phase::Waiting || State == Phase::Reading; }

  void Close() {
    if (State == Phase::Closed) return;
    State = Phase::Closed;
    asio::error_code ec;
    Deadline.cancel();
    Socket.shutdown(asio::socket_base::shutdown_both, ec);
    Socket.close(ec);
    Owner.Live.erase(Self);
  }

  // Waits for the next request (one may be in the buffer already).
  void NextRequest() {
    State = In.empty() ? Phase::Waiting : Phase::Reading;
    Deadline.expires_after(Owner.Limits.RequestTimeout);
    Deadline.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || !self->WaitingForRequest()) return;
      // A request that began and did not end in time is told so; a
      // connection that sent nothing more is just closed.
      if (self->State == Phase::Reading) self->Refuse(408, "the request did not arrive whole within " +
                                                             std::to_string(self->Owner.Limits.RequestTimeout.count()) +
                                                             " ms");
      else self->Close();
    });
    Consume();
  }

  // Serves the request in the buffer, or reads more of it.
  void Consume() {
    const std::size_t end = HeadEnd(In);
    if (end == std::string::npos) {
      if (In.size() > Owner.Limits.MaxHead)
        return Refuse(431, "the request's head is longer than " + std::to_string(Owner.Limits.MaxHead) + " bytes");
      return Read();
    }
    if (end > Owner.Limits.MaxHead)
      return Refuse(431, "the request's head is longer than " + std::to_string(Owner.Limits.MaxHead) + " bytes");
    const HttpParsed parsed = ParseHttpHead(std::string_view(In).substr(0, end));
    In.erase(0, end);
    if (parsed.Refusal) return Refuse(parsed.Refusal, parsed.Why);
    HttpResponse response;
    try {
      response = Owner.OnRequest(parsed.Request);
    } catch (const std::exception& e) {
      response = HttpResponse{500, "text/plain; charset=utf-8", std::string("the page failed: ") + e.what() + "\n", {}};
    }
    ++Served;
    KeepAlive = parsed.Request.KeepAlive && Served < Owner.Limits.MaxRequests && !Owner.Stopped;
    Write(FormatHttpResponse(response, parsed.Request.Method == "HEAD", KeepAlive));
  }

  void Read() {
    Socket.async_read_some(asio::buffer(Buffer), [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
      // A refusal already being written (the request took too long) takes
      // no more of it.
      if (!self->WaitingForRequest()) return;
      if (ec) return self->Close();
      self->In.append(self->Buffer.data(), n);
      self->State = Phase::Reading;
      self->Consume();
    });
  }

  // Answers a request that cannot be served and closes the connection.
  void Refuse(int status, const std::string& why) {
    Owner.Refused.fetch_add(1, std::memory_order_relaxed);
    KeepAlive = false;
    Write(FormatHttpResponse(HttpResponse{status, "text/plain; charset=utf-8", why + "\n", {}}, false, false));
  }

  void Write(std::string text) {
    State = Phase::Writing;
    Out = std::move(text);
    Deadline.expires_after(Owner.Limits.WriteTimeout);
    Deadline.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec && self->State == Phase::Writing) self->Close();
    });
    asio::async_write(Socket, asio::buffer(Out), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
      if (self->State == Phase::Closed) return;
      if (ec || !self->KeepAlive) return self->Close();
      self->Out.clear();
      self->NextRequest();
    });
  }
};

void HttpListener::Impl::AcceptNext() {
  if (Stopped) return;
  Acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (Stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, say: try again in a moment rather than spin.
      AcceptPause.expires_after(kAcceptPause);
      AcceptPause.async_wait([this](const asio::error_code& e) {
        if (!e) AcceptNext();
      });
      return;
    }
    Admit(std::move(socket));
    AcceptNext();
  });
}

void HttpListener::Impl::Admit(asio::ip::tcp::socket socket) {
  if (Live.size() >= Limits.MaxConnections) {
    // The oldest connection still waiting for its request makes room; when
    // every one is being answered, the new one goes.
    std::shared_ptr<Connection> oldest;
    for (const auto& c : Live)
      if (c->WaitingForRequest()) {
        oldest = c;
        break;
      }
    if (!oldest) {
      asio::error_code ec;
      socket.close(ec);
      return;
    }
    oldest->Close();
    Evicted.fetch_add(1, std::memory_order_relaxed);
  }
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  Live.push_back(c);
  c->Self = std::prev(Live.end());
  c->NextRequest();
}

void HttpListener::Impl::ScheduleTick() {
  if (!Tick || Stopped) return;
  TickTimer.expires_after(TickEvery);
  TickTimer.async_wait([this](const asio::error_code& ec) {
    if (ec || Stopped) return;
    try {
      Tick();
    } catch (const std::exception&) {
      // The next tick tries again.
    }
    ScheduleTick();
  });
}

HttpListener::HttpListener() : FImpl(std::make_unique<Impl>()) {}

HttpListener::~HttpListener() { Stop(); }

Error HttpListener::Start(const std::string& host, std::uint16_t port, Handler handler, HttpLimits limits,
                          std::function<void()> tick, std::chrono::milliseconds tickEvery) {
  Impl& d = *FImpl;
  d.OnRequest = std::move(handler);
  d.Limits = limits;
  d.Tick = std::move(tick);
  d.TickEvery = tickEvery;
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(d.Context);
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) return Error::Fail("cannot resolve the HTTP host " + host + ": " + ec.message());
    address = results.begin()->endpoint().address();
  }
  const asio::ip::tcp::endpoint endpoint(address, port);
  d.Acceptor.open(endpoint.protocol(), ec);
  if (!ec) d.Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) d.Acceptor.bind(endpoint, ec);
  if (!ec) d.Acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::System("cannot listen for HTTP on " + host + ":" + std::to_string(port), ec.value());
  const auto bound = d.Acceptor.local_endpoint(ec);
  const std::string boundHost = bound.address().to_string();
  d.Bound = (bound.address().is_v6() ? "[" + boundHost + "]" : boundHost) + ":" + std::to_string(bound.port());
  d.AcceptNext();
  d.ScheduleTick();
  d.Thread = std::thread([&d] { d.Context.run(); });
  return Error::Ok();
}

std::string HttpListener::LocalAddress() const { return FImpl->Bound; }

std::uint64_t HttpListener::Refused() const { return FImpl->Refused.load(std::memory_order_relaxed); }

std::uint64_t HttpListener::Evicted() const { return FImpl->Evicted.load(std::memory_order_relaxed); }

void HttpListener::Stop() {
  Impl& d = *FImpl;
  if (!d.Thread.joinable()) return;
  asio::post(d.Context, [&d] {
    d.Stopped = true;
    asio::error_code ec;
    d.Acceptor.close(ec);
    d.AcceptPause.cancel();
    d.TickTimer.cancel();
    while (!d.Live.empty()) {
      const auto c = d.Live.front();
      c->Close();
    }
  });
  d.Thread.join();
}

}  // namespace vexl
