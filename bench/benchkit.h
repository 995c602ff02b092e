// What the benchmarks share: reproducible file contents, whole-file reads
// and writes, child processes, and a vexl-server started on a free loopback
// port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// size bytes set by seed: the same seed gives the same bytes in every run.
inline std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) c = char((x = x * 1664525u + 1013904223u) >> 24);
  return bytes;
}

inline bool WriteAll(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::string ReadAll(const std::string& path) {
  std::string bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  std::fclose(f);
  return bytes;
}

// Runs a program with its standard output to outFd (or inherited when
// negative) and its standard error to errPath; -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& argv, int outFd, const std::string& errPath = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A vexl-server child. Start takes its whole command line (give
// "--listen 127.0.0.1:0") and reads the address from the server's first
// line, and with "--http" the HTTP address's port from its line; the
// destructor stops it.
struct ServerProcess {
  pid_t Pid = -1;
  std::string Address;  // "127.0.0.1:PORT"
  std::uint16_t Port = 0;
  std::uint16_t HttpPort = 0;

  bool Start(const std::vector<std::string>& argv, const std::string& logPath = "/dev/null") {
    int out[2];
    if (pipe(out) != 0) return false;
    Pid = Spawn(argv, out[1], logPath);
    close(out[1]);
    const auto readLine = [&] {
      std::string line;
      char c;
      while (Pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
      return line;
    };
    const std::string first = readLine();
    if (std::find(argv.begin(), argv.end(), "--http") != argv.end()) {
      for (std::string line = readLine(); !line.empty(); line = readLine()) {
        const std::size_t end = line.rfind(" (HTTP)");
        if (end == std::string::npos) continue;
        HttpPort = std::uint16_t(std::atoi(line.c_str() + line.rfind(':', end) + 1));
        break;
      }
    }
    close(out[0]);
    const std::size_t colon = first.rfind(':');
    if (Pid <= 0 || first.rfind("listening on ", 0) != 0 || colon == std::string::npos) return false;
    Address = first.substr(13);
    Port = std::uint16_t(std::atoi(first.c_str() + colon + 1));
    return Port != 0;
  }

  void Stop() {
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
  }

  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }
};

// A link of a given speed in front of a loopback port: every connection to
// Port() is relayed to the upstream port, and the bytes of each direction,
// all connections together, are held to bytesPerSecond (a shared line, as
// between a user and a server). The benchmarks measure a transfer and its
// peer through the same link.
class LinkRelay {
 public:
  LinkRelay(std::uint16_t upstream, double bytesPerSecond) : FUpstream(upstream), FRate(bytesPerSecond) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FListen, 64);
    socklen_t len = sizeof a;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~LinkRelay() {
    FStopping = true;
    shutdown(FListen, SHUT_RDWR);
    close(FListen);
    FAccept.join();
    {
      std::lock_guard lock(FLock);
      for (const int s : FSockets) shutdown(s, SHUT_RDWR);
    }
    for (std::thread& t : FPumps) t.join();
    for (const int s : FSockets) close(s);
  }
  LinkRelay(const LinkRelay&) = delete;
  LinkRelay& operator=(const LinkRelay&) = delete;

  std::uint16_t Port() const { return FPort; }

 private:
  // One direction of the line: the time at which its next byte may go.
  struct Line {
    std::mutex Lock;
    std::chrono::steady_clock::time_point Free{};
  };

  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void AcceptLoop() {
    for (;;) {
      const int down = accept(FListen, nullptr, nullptr);
      if (down < 0 || FStopping) {
        if (down >= 0) close(down);
        return;
      }
      const int up = socket(AF_INET, SOCK_STREAM, 0);
      const sockaddr_in a = Loopback(FUpstream);
      if (connect(up, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(up);
        close(down);
        continue;
      }
      const int one = 1;
      setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(down, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(FLock);
      FSockets.push_back(up);
      FSockets.push_back(down);
      FPumps.emplace_back([this, down, up] { Pump(down, up, FToServer); });
      FPumps.emplace_back([this, down, up] { Pump(up, down, FToClient); });
    }
  }

  void Pump(int from, int to, Line& line) {
    std::vector<char> buffer(16384);
    for (;;) {
      const ssize_t n = read(from, buffer.data(), buffer.size());
      if (n <= 0) break;
      std::chrono::steady_clock::time_point due;
      {
        std::lock_guard lock(line.Lock);
        const auto now = std::chrono::steady_clock::now();
        due = std::max(line.Free, now) +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(double(n) / FRate));
        line.Free = due;
      }
      std::this_thread::sleep_until(due);
      bool ok = true;
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = write(to, buffer.data() + done, std::size_t(n - done));
        ok = w > 0;
        if (ok) done += w;
      }
      if (!ok) break;
    }
    shutdown(to, SHUT_WR);
    shutdown(from, SHUT_RD);
  }

  std::uint16_t FUpstream;
  double FRate;
  int FListen = -1;
  std::uint16_t FPort = 0;
  std::atomic<bool> FStopping{false};
  Line FToServer, FToClient;
  std::mutex FLock;
  std::vector<int> FSockets;
  std::vector<std::thread> FPumps;
  std::thread FAccept;
};

}  // namespace bench
