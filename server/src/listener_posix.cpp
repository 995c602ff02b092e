// The listener on POSIX: a non-blocking acceptor polled so that Stop is seen
// within a fifth of a second, one thread a session, and a shutdown of every
// session's socket to wake it when the server stops.
#include "server/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <list>
#include <mutex>
#include <thread>

#include "vexl/connection_asio.h"

namespace vexl {

struct Listener::Impl {
  ServerSettings Settings;
  FileStore Store;
  std::unique_ptr<ServerState> State;
  ServerLog Log;
  std::atomic<bool> Graceful{false};
  std::atomic<bool> Restart{false};
  asio::io_context Context;
  std::unique_ptr<asio::ip::tcp::acceptor> Acceptor;
  std::atomic<bool> Stopping{false};

  struct Slot {
    std::thread Thread;
    int Fd = -1;
    std::atomic<bool> Done{false};
  };
  std::mutex Mutex;
  std::list<Slot> Slots;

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
      if (s.Thread.joinable()) s.Thread.join();
  }

  void Say(const std::string& line) {
    if (Log) Log(line);
  }
};

Listener::Listener() : FImpl(std::make_unique<Impl>()) {}

Listener::~Listener() {
  Stop();
  FImpl->Reap(true);
}

Error Listener::Start(const ServerSettings& settings, const std::string& host, std::uint16_t port, ServerLog log) {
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
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) {
    asio::ip::tcp::resolver resolver(d.Context);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty())
      return Error::Fail("cannot resolve the listen host " + host + ": " + ec.message());
    address = results.begin()->endpoint().address();
  }
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(d.Context);
  const asio::ip::tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor->non_blocking(true, ec);
  if (ec) return Error::System("cannot listen on " + host + ":" + std::to_string(port), ec.value());
  d.Acceptor = std::move(acceptor);
  return Error::Ok();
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

void Listener::Run() {
  Impl& d = *FImpl;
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
    socket.non_blocking(false, ec);
    const std::string peer = [&] {
      asio::error_code e2;
      const auto ep = socket.remote_endpoint(e2);
      return e2 ? std::string("?") : ep.address().to_string() + ":" + std::to_string(ep.port());
    }();
    std::lock_guard lock(d.Mutex);
    if (d.Slots.size() >= d.State->MaxSessions) {
      d.Say(peer + ": refused, " + std::to_string(d.State->MaxSessions.load()) + " sessions already running");
      continue;  // the socket closes here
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
    slot.Thread = std::thread([&d, &slot, connection, peer, id, live] {
      connection->SetReadTimeout(int(d.Settings.ReadTimeout.count()));
      ConnectionPeer client(*connection);
      Session session(*d.State, client, peer, id);
      session.Run(d.Stopping);
      d.State->Unregister(id);
      {
        std::lock_guard inner(live->Mutex);
        live->Fd = -1;
      }
      {
        std::lock_guard inner(d.Mutex);
        slot.Fd = -1;
      }
      connection->Disconnect();
      slot.Done = true;
    });
  }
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
  d.Acceptor->close(ec);
}

void Listener::Stop() { FImpl->Stopping = true; }

bool Listener::RestartRequested() const { return FImpl->Restart; }

}  // namespace vexl
