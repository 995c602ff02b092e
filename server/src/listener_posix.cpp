// The listener on POSIX: non-blocking acceptors (a plain one, one inside
// TLS, or both) polled so that Stop is seen within a fifth of a second, one thread a session with a small stack of its
// own (a thousand idle sessions cost a few MiB), and a shutdown of every
// session's socket to wake it when the server stops.
//
// A client beyond the session limit is answered, not just dropped: the
// listener reads its first line (the socket query) and answers
//   >UNALLOWED::the server serves at most N sessions at once; try again later
//   >READY
// then closes the connection. The turned-away clients wait in the
// listener's own poll (no thread of theirs), at most kMaxRefusals at once
// and each at most kRefusalWait; beyond that a client is closed unanswered.
//
// A client of the TLS address is a session only once its handshake is
// done: until then it counts among the handshakes under way, at most
// MaxHandshakes at once, each within HandshakeTimeout, and holds no
// session of either address. While that many run, the TLS address is not
// accepted from: further clients wait in the system's queue of the address
// (the log says when the bound is reached). A handshake that ends while
// MaxSessions sessions run is answered as above, inside TLS.
#include "server/listener.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "vexl/connection_asio.h"

namespace vexl {

namespace {

// Deep enough for a session's deepest call (a transfer with its 64 KiB read
// buffer, the payload stages); only the pages touched count in memory.
constexpr std::size_t kSessionStack = 512 * 1024;
constexpr std::size_t kMaxRefusals = 64;
constexpr auto kRefusalWait = std::chrono::seconds(2);
constexpr int kPollMs = 200;
constexpr int kAcceptsAWake = 64;

using Clock = std::chrono::steady_clock;

void* RunBody(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

struct Listener::Impl {
  ServerSettings Settings;
  FileStore Store;
  std::unique_ptr<ServerState> State;
  ServerLog Log;
  std::atomic<bool> Graceful{false};
  std::atomic<bool> Restart{false};
  asio::io_context Context;
  // The addresses served; a secure one runs its sessions inside TLS.
  struct Door {
    std::unique_ptr<asio::ip::tcp::acceptor> Acceptor;
    bool Secure = false;
  };
  std::vector<Door> Doors;
  std::mutex TlsMutex;
  std::shared_ptr<TlsServerCredentials> Credentials;  // under TlsMutex
  std::atomic<bool> Stopping{false};

  struct Slot {
    pthread_t Thread{};
    bool Started = false;
    std::function<void()> Body;
    int Fd = -1;
    std::atomic<bool> Done{false};
  };
  std::mutex Mutex;
  std::list<Slot> Slots;
  // Under Mutex: the sessions running (the plain ones, and those inside
  // TLS whose handshake is done) and the TLS handshakes under way.
  std::size_t Sessions = 0, Handshakes = 0;

  // A client turned away at the limit: answered once its first line came
  // (or its wait is over).
  struct Refusal {
    asio::ip::tcp::socket Socket;
    std::string Peer;
    Clock::time_point Until;
  };
  std::list<Refusal> Refusals;

  void Reap(bool all) {
    std::list<Slot> finished;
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
    for (Slot& s : finished)
      if (s.Started) pthread_join(s.Thread, nullptr);
  }

  void Say(const std::string& line) {
    if (Log) Log(line);
  }

  std::string RefusalText() const {
    return "the server serves at most " + std::to_string(State->MaxSessions.load()) +
           " sessions at once; try again later";
  }

  // Answers a turned-away client and closes its connection.
  void Answer(Refusal& r) {
    const std::string answer = ">UNALLOWED::" + RefusalText() + "\r\n>READY\r\n";
    asio::error_code ec;
    // A fresh socket's buffer takes these few bytes at once; a client that
    // cannot take them gets nothing.
    r.Socket.non_blocking(true, ec);
    asio::write(r.Socket, asio::buffer(answer), ec);
    r.Socket.shutdown(asio::socket_base::shutdown_both, ec);
    r.Socket.close(ec);
  }

  // Reads what the turned-away clients sent; answers those whose first line
  // is complete, who hung up or whose wait is over.
  void ServeRefusals(const std::vector<pollfd>& polled) {
    const auto now = Clock::now();
    std::size_t i = Doors.size();  // the acceptors come first
    for (auto it = Refusals.begin(); it != Refusals.end(); ++i) {
      bool done = now >= it->Until;
      if (i < polled.size() && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[512];
        asio::error_code ec;
        const std::size_t n = it->Socket.read_some(asio::buffer(buf), ec);
        if (ec || n == 0 || std::memchr(buf, '\n', n)) done = true;
      }
      if (done) {
        Answer(*it);
        it = Refusals.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Refuse(asio::ip::tcp::socket socket, const std::string& peer, const std::string& why) {
    Say(peer + ": refused, " + why);
    if (Refusals.size() >= kMaxRefusals) return;  // the socket closes here
    asio::error_code ec;
    socket.non_blocking(true, ec);
    Refusals.push_back(Refusal{std::move(socket), peer, Clock::now() + kRefusalWait});
  }

  void Accept(asio::ip::tcp::socket socket, bool secure);
  // Whether another TLS handshake may begin.
  bool HandshakeRoom() {
    std::lock_guard lock(Mutex);
    return Handshakes < Settings.MaxHandshakes;
  }
  Expected<std::unique_ptr<asio::ip::tcp::acceptor>> Bind(const std::string& host, std::uint16_t port);
};

void Listener::Impl::Accept(asio::ip::tcp::socket socket, bool secure) {
  Impl& d = *this;
  asio::error_code ec;
  socket.non_blocking(false, ec);
  const std::string peer = [&] {
    asio::error_code e2;
    const auto ep = socket.remote_endpoint(e2);
    return e2 ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
  }();
  std::lock_guard lock(d.Mutex);
  if (!secure && d.Sessions >= d.State->MaxSessions) {
    d.State->Metrics.CountRefusal(SessionDoor::Plain);
    d.Refuse(std::move(socket), peer, std::to_string(d.State->MaxSessions.load()) + " sessions already running");
    return;
  }
  ++(secure ? d.Handshakes : d.Sessions);
  if (!secure) d.State->Metrics.SessionBegins(SessionDoor::Plain);
  if (secure && d.Handshakes == d.Settings.MaxHandshakes)
    d.Say(std::to_string(d.Handshakes) + " TLS handshakes under way, as many as may run at once: further clients of "
          "the TLS address wait until one ends");
  std::shared_ptr<TlsServerCredentials> credentials;
  if (secure) {
    std::lock_guard inner(d.TlsMutex);
    credentials = d.Credentials;
  }
  d.Slots.emplace_back();
  Impl::Slot& slot = d.Slots.back();
  slot.Fd = socket.native_handle();
  auto connection = std::make_shared<Connection>(AcceptedSocket{std::move(socket)});
  // What ">DISCONNECT" uses: the socket while the session runs.
  struct Live {
    std::mutex Mutex;
    int Fd = -1;
  };
  auto live = std::make_shared<Live>();
  live->Fd = slot.Fd;
  const std::uint32_t id = d.State->Register(peer, [live] {
    std::lock_guard inner(live->Mutex);
    if (live->Fd >= 0) shutdown(live->Fd, SHUT_RDWR);
  });
  slot.Body = [&d, &slot, connection, peer, id, live, credentials] {
    connection->SetReadTimeout(int(d.Settings.ReadTimeout.count()));
    connection->SetWriteTimeout(int(d.Settings.BlockTimeout.count()));
    bool running = !credentials;  // counted among the sessions
    // The handshake runs on the session's own thread: a slow client holds
    // up no other, and until it is done it holds no session either.
    if (credentials) {
      const bool secure = connection->AcceptTls(credentials, int(d.Settings.HandshakeTimeout.count())) == IOStatus::Ok;
      bool full = false;
      {
        std::lock_guard inner(d.Mutex);
        --d.Handshakes;
        full = secure && d.Sessions >= d.State->MaxSessions;
        running = secure && !full;
        if (running) ++d.Sessions;
      }
      if (!secure) d.State->Metrics.TlsHandshakeFailures.fetch_add(1, std::memory_order_relaxed);
      else if (full) d.State->Metrics.CountRefusal(SessionDoor::Tls);
      else d.State->Metrics.SessionBegins(SessionDoor::Tls);
      if (!secure) {
        d.Say(peer + ": " + connection->LastError());
      } else if (full) {
        d.Say(peer + ": refused after its TLS handshake, " + std::to_string(d.State->MaxSessions.load()) +
              " sessions already running");
        // Answered as the plain address answers: once its first line came.
        connection->SetReadTimeout(int(d.Settings.HandshakeTimeout.count()));
        std::string first;
        connection->ReadLine(first);
        if (connection->WriteLine(">UNALLOWED::" + d.RefusalText()) == IOStatus::Ok) connection->WriteLine(">READY");
      }
    }
    if (running) {
      if (credentials && d.Settings.LogLevel >= 1) d.Say(peer + ": " + connection->SecureDescription());
      ConnectionPeer client(*connection, d.Settings.BlockTimeout);
      Session session(*d.State, client, peer, id);
      session.Run(d.Stopping);
    }
    d.State->Unregister(id);
    {
      std::lock_guard inner(live->Mutex);
      live->Fd = -1;
    }
    {
      std::lock_guard inner(d.Mutex);
      slot.Fd = -1;
      if (running) --d.Sessions;
    }
    if (running) d.State->Metrics.SessionEnds(credentials ? SessionDoor::Tls : SessionDoor::Plain);
    connection->Disconnect();
    slot.Done = true;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSessionStack);
  const int rc = pthread_create(&slot.Thread, &attr, RunBody, &slot.Body);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    slot.Started = true;
    return;
  }
  // No thread for it: the connection closes unanswered.
  --(secure ? d.Handshakes : d.Sessions);
  if (!secure) d.State->Metrics.SessionEnds(SessionDoor::Plain);
  d.State->Unregister(id);
  d.Say(peer + ": refused, no thread for its session: " + std::strerror(rc));
  connection->Disconnect();
  d.Slots.pop_back();
}

Listener::Listener() : FImpl(std::make_unique<Impl>()) {}

Listener::~Listener() {
  Stop();
  FImpl->Reap(true);
}
Expected<std::unique_ptr<asio::ip::tcp::acceptor>> Listener::Impl::Bind(const std::string& host, std::uint16_t port) {
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(Context);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty())
      return Error::Fail("cannot resolve the listen host " + host + ": " + ec.message());
    address = results.begin()->endpoint().address();
  }
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(Context);
  const asio::ip::tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor->non_blocking(true, ec);
  if (ec) return Error::System("cannot listen on " + host + ":" + std::to_string(port), ec.value());
  return acceptor;
}

Error Listener::Start(const ServerSettings& settings, const std::string& host, std::uint16_t port, ServerLog log,
                      std::shared_ptr<TlsServerCredentials> credentials) {
  Impl& d = *FImpl;
  d.Settings = settings;
  d.Settings.ProcessId = std::uint32_t(getpid());
  d.Log = std::move(log);
  if (Error e = d.Store.Open(settings.Root); e.failed()) return e;
  d.State = std::make_unique<ServerState>(d.Settings, d.Store, d.Log);
  if (Error e = d.State->Load(); e.failed()) return e;
  d.State->OnShutdown = [&d](bool restart) {
    d.Restart = restart;
    d.Graceful = true;
    d.Stopping = true;
  };
  auto acceptor = d.Bind(host, port);
  if (!acceptor) return acceptor.error();
  d.Credentials = std::move(credentials);
  d.Doors.push_back(Impl::Door{std::move(*acceptor), d.Credentials != nullptr});
  return Error::Ok();
}

Error Listener::AddTls(const std::string& host, std::uint16_t port,
                       std::shared_ptr<TlsServerCredentials> credentials) {
  Impl& d = *FImpl;
  auto acceptor = d.Bind(host, port);
  if (!acceptor) return acceptor.error();
  SetTlsCredentials(std::move(credentials));
  d.Doors.push_back(Impl::Door{std::move(*acceptor), true});
  // Named in the refusals of the plain address; no session runs yet.
  if (d.Settings.SecureAddress.empty()) d.Settings.SecureAddress = TlsAddress();
  return Error::Ok();
}

void Listener::SetTlsCredentials(std::shared_ptr<TlsServerCredentials> credentials) {
  std::lock_guard lock(FImpl->TlsMutex);
  FImpl->Credentials = std::move(credentials);
}

namespace {

std::string BoundAddress(const asio::ip::tcp::acceptor& acceptor) {
  asio::error_code ec;
  const auto ep = acceptor.local_endpoint(ec);
  const std::string host = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

}  // namespace

std::uint16_t Listener::LocalPort() const {
  asio::error_code ec;
  return FImpl->Doors.empty() ? 0 : FImpl->Doors.front().Acceptor->local_endpoint(ec).port();
}

std::string Listener::LocalAddress() const {
  return FImpl->Doors.empty() ? std::string() : BoundAddress(*FImpl->Doors.front().Acceptor);
}

std::string Listener::TlsAddress() const {
  for (const Impl::Door& door : FImpl->Doors)
    if (door.Secure) return BoundAddress(*door.Acceptor);
  return {};
}

void Listener::Run() {
  Impl& d = *FImpl;
  if (d.Doors.empty()) return;
  std::vector<pollfd> polled;
  while (!d.Stopping) {
    polled.clear();
    // A TLS address whose handshakes are at their bound is not watched:
    // its clients wait in the queue until a handshake ends.
    const bool handshakeRoom = d.HandshakeRoom();
    for (const Impl::Door& door : d.Doors)
      polled.push_back(pollfd{door.Acceptor->native_handle(), short(!door.Secure || handshakeRoom ? POLLIN : 0), 0});
    for (Impl::Refusal& r : d.Refusals) polled.push_back(pollfd{r.Socket.native_handle(), POLLIN, 0});
    const int ready = poll(polled.data(), nfds_t(polled.size()), kPollMs);
    d.Reap(false);
    d.ServeRefusals(ready > 0 ? polled : std::vector<pollfd>{});
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < d.Doors.size(); ++i) {
      if (!(polled[i].revents & POLLIN)) continue;
      for (int n = 0; n < kAcceptsAWake && !d.Stopping; ++n) {
        if (d.Doors[i].Secure && !d.HandshakeRoom()) break;
        asio::error_code ec;
        asio::ip::tcp::socket socket(d.Context);
        d.Doors[i].Acceptor->accept(socket, ec);
        if (ec) break;  // none waiting any more (or a failed accept: the next wake tries again)
        d.Accept(std::move(socket), d.Doors[i].Secure);
      }
    }
  }
  for (Impl::Refusal& r : d.Refusals) d.Answer(r);
  d.Refusals.clear();
  {
    std::lock_guard lock(d.Mutex);
    d.Say("stopped accepting; " + std::to_string(d.Slots.size()) + " sessions " +
          (d.Graceful ? "end their running commands" : "are closed"));
  }
  // Wake every session that waits on its socket, then wait for them. A
  // shutdown asked for by a session lets each running command end first:
  // the sessions see Stopping after their command.
  if (!d.Graceful) {
    std::lock_guard lock(d.Mutex);
    for (Impl::Slot& s : d.Slots)
      if (s.Fd >= 0) shutdown(s.Fd, SHUT_RDWR);
  }
  d.Reap(true);
  asio::error_code ec;
  for (Impl::Door& door : d.Doors) door.Acceptor->close(ec);
}

void Listener::Stop() { FImpl->Stopping = true; }

bool Listener::Accepting() const { return !FImpl->Doors.empty() && !FImpl->Stopping; }

ServerState* Listener::State() const { return FImpl->State.get(); }

bool Listener::RestartRequested() const { return FImpl->Restart; }

}  // namespace vexl
