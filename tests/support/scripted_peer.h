// A tiny loopback server for protocol tests: it accepts connections on
// 127.0.0.1 (or ::1) and plays a script against each, on a thread of its
// own. The script talks through the same Connection the library uses,
// so it can write any line or byte a hostile or broken server would.
//
//   vexl::test::TScriptedPeer peer([](TScriptedPeer& p, vexl::Connection& c) {
//     p.Read(c);  // recorded in Received()
//     c.WriteLine(">SUCCESSED::VEXLServer");
//   });
//   client.SetServer(peer.Address());
//
// Every line the script reads with Expect/Read is kept in Received() so the
// test can check what the client sent after Join().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexl/connection_asio.h"

namespace vexl::test {

class TScriptedPeer {
 public:
  // The script gets the accepted connection and the number of the
  // connection (0 for the first). The peer accepts up to maxConnections.
  using TScript = std::function<void(TScriptedPeer&, Connection&, int)>;

  explicit TScriptedPeer(std::function<void(Connection&)> script, bool ipv6 = false)
      : TScriptedPeer([s = std::move(script)](TScriptedPeer&, Connection& c, int) { s(c); }, 1, ipv6) {}
  // The script also gets the peer, for Read and Expect.
  explicit TScriptedPeer(std::function<void(TScriptedPeer&, Connection&)> script, bool ipv6 = false)
      : TScriptedPeer([s = std::move(script)](TScriptedPeer& p, Connection& c, int) { s(p, c); }, 1, ipv6) {}

  TScriptedPeer(TScript script, int maxConnections, bool ipv6 = false)
      : FAcceptor(FContext), FScript(std::move(script)), FMax(maxConnections) {
    const asio::ip::tcp::endpoint ep(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                          : asio::ip::address(asio::ip::address_v4::loopback()),
                                     0);
    FAcceptor.open(ep.protocol());
    FAcceptor.bind(ep);
    FAcceptor.listen();
    FAcceptor.non_blocking(true);
    FPort = FAcceptor.local_endpoint().port();
    FIPv6 = ipv6;
    FThread = std::thread([this] { Run(); });
  }

  ~TScriptedPeer() {
    FStop = true;
    Join();
  }

  TScriptedPeer(const TScriptedPeer&) = delete;
  TScriptedPeer& operator=(const TScriptedPeer&) = delete;

  std::uint16_t Port() const { return FPort; }
  // "127.0.0.1:port" or "[::1]:port"-style text for a client's Server
  // property ("::1:port" parses as host "::1" and the port).
  std::string Address() const { return (FIPv6 ? "::1:" : "127.0.0.1:") + std::to_string(FPort); }

  // Waits until the script of every accepted connection has ended (or, when
  // fewer clients came, until the peer gives up waiting: 20 seconds).
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  // Number of connections accepted so far.
  int Accepted() const { return FAccepted; }

  // Lines the script has read through Read/Expect, in order.
  std::vector<std::string> Received() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FReceived;
  }

  // For scripts: reads one line and records it; "" on time-out or close.
  std::string Read(Connection& c) {
    std::string line;
    if (c.ReadLine(line) != IOStatus::Ok) return {};
    std::lock_guard<std::mutex> lock(FMutex);
    FReceived.push_back(line);
    return line;
  }

  // Reads lines until one starts with prefix (recording all); returns it,
  // or "" when the connection ends or times out first.
  std::string Expect(Connection& c, const std::string& prefix) {
    for (;;) {
      std::string line;
      const IOStatus s = c.ReadLine(line);
      if (s != IOStatus::Ok) return {};
      {
        std::lock_guard<std::mutex> lock(FMutex);
        FReceived.push_back(line);
      }
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
  }

 private:
  void Run() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> sessions;
    while (!FStop && FAccepted < FMax && std::chrono::steady_clock::now() < giveUp) {
      asio::error_code ec;
      asio::ip::tcp::socket socket(FContext);
      FAcceptor.accept(socket, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const int number = FAccepted++;
      sessions.emplace_back([this, number, s = std::move(socket)]() mutable {
        Connection connection(AcceptedSocket{std::move(s)});
        connection.SetReadTimeout(10000);
        FScript(*this, connection, number);
        connection.Disconnect();
      });
    }
    for (auto& t : sessions) t.join();
    asio::error_code ec;
    FAcceptor.close(ec);
  }

  asio::io_context FContext;
  asio::ip::tcp::acceptor FAcceptor;
  TScript FScript;
  int FMax;
  std::uint16_t FPort = 0;
  bool FIPv6 = false;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  mutable std::mutex FMutex;
  std::vector<std::string> FReceived;
  std::thread FThread;
};

}  // namespace vexl::test
