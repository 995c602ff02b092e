// A loopback TCP proxy between Setup.exe and the reference server that
// makes a broken network real: it can hold the server's bytes to a rate
// (so that a download phase lasts long enough to act in), cut every
// connection once a number of bytes has gone to the client, refusing every
// later connection (a cable pulled for good), or cut one connection alone
// once a number of bytes has gone to the client through it (one session
// broken while the others carry on).
//
//   Setup.exe ──> 127.0.0.1:Port() ──> 127.0.0.1:upstream (vexl-server)
//             <── counted, held to the rate, cut after CutAfter bytes
//
// The Windows build's counterpart of the native tests' scripted proxy
// (tests/support/fault_proxy.h), with the same Started, Port, Address and
// Accepted. They stay two: this one runs inside the window tests' driver
// under Wine (Winsock) and breaks the network as a whole (a rate, a cable
// pulled, one session cut); the scripted one breaks a connection at a byte
// of the protocol (POSIX sockets), which the window tests do not need.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexl::test {

class TFaultProxy {
 public:
  explicit TFaultProxy(std::uint16_t upstream) : FUpstream(upstream) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    FListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FListen, 16);
    int len = sizeof a;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~TFaultProxy() {
    FStopping = true;
    closesocket(FListen);
    FAccept.join();
    {
      std::lock_guard lock(FLock);
      for (SOCKET s : FSockets) shutdown(s, SD_BOTH);
    }
    for (std::thread& t : FPumps) t.join();
    std::lock_guard lock(FLock);
    for (SOCKET s : FSockets) closesocket(s);
  }
  TFaultProxy(const TFaultProxy&) = delete;
  TFaultProxy& operator=(const TFaultProxy&) = delete;

  bool Started() const { return FPort != 0; }
  std::uint16_t Port() const { return FPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }
  // Bytes per second from the server to the client; 0: no limit.
  void Throttle(std::int64_t bytesPerSecond) { FRate = bytesPerSecond; }
  // Cuts every connection once this many bytes have gone to the client in
  // all, and refuses the later ones; 0: never.
  void CutAfter(std::int64_t bytes) { FCutAfter = bytes; }
  bool Cut() const { return FCut; }
  // Cuts the first connection through which this many bytes have gone to
  // the client; the others and the later ones go on. 0: never.
  void CutOneAfter(std::int64_t bytes) { FCutOneAfter = bytes; }
  bool OneCut() const { return FOneCut; }
  // Connections accepted and passed on so far.
  int Accepted() const { return FConnections; }
  std::int64_t Downstream() const { return FDown; }

 private:
  void AcceptLoop() {
    for (;;) {
      SOCKET client = accept(FListen, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      if (FStopping || FCut) {
        closesocket(client);
        continue;
      }
      ++FConnections;
      SOCKET server = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(FUpstream);
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The server is down: the client sees its connection closed.
        closesocket(server);
        closesocket(client);
        continue;
      }
      std::lock_guard lock(FLock);
      FSockets.push_back(client);
      FSockets.push_back(server);
      FPumps.emplace_back([this, client, server] { Pump(client, server, false); });
      FPumps.emplace_back([this, client, server] { Pump(server, client, true); });
    }
  }

  void Pump(SOCKET from, SOCKET to, bool downstream) {
    char buffer[16384];
    auto next = std::chrono::steady_clock::now();
    std::int64_t mine = 0;  // bytes to the client through this connection
    for (;;) {
      const int n = recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (downstream) {
        mine += n;
        if (FCutOneAfter > 0 && mine >= FCutOneAfter && !FOneCut.exchange(true)) break;
        const std::int64_t total = FDown += n;
        if (FCutAfter > 0 && total >= FCutAfter) {
          FCut = true;
          CutAll();
          break;
        }
        if (FRate > 0) {
          // Holds the stream to the rate: these bytes are due one share of
          // a second after the last ones, or after now when the connection
          // sat idle (idle time earns no burst: a long login must not let
          // the first files through at full speed).
          next = std::max(next, std::chrono::steady_clock::now()) +
                 std::chrono::microseconds(std::int64_t(n) * 1000000 / FRate);
          std::this_thread::sleep_until(next);
        }
      }
      if (send(to, buffer, n, 0) != n) break;
    }
    shutdown(from, SD_BOTH);
    shutdown(to, SD_BOTH);
  }

  void CutAll() {
    std::lock_guard lock(FLock);
    for (SOCKET s : FSockets) shutdown(s, SD_BOTH);
  }

  std::uint16_t FUpstream;
  std::uint16_t FPort = 0;
  SOCKET FListen = INVALID_SOCKET;
  std::thread FAccept;
  std::mutex FLock;
  std::vector<SOCKET> FSockets;
  std::vector<std::thread> FPumps;
  std::atomic<bool> FStopping{false}, FCut{false}, FOneCut{false};
  std::atomic<int> FConnections{0};
  std::atomic<std::int64_t> FRate{0}, FCutAfter{0}, FDown{0}, FCutOneAfter{0};
};

}  // namespace vexl::test
