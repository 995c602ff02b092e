// Load on the server: CLIENTS well-behaved clients transferring at once
// (each round a download and an upload) against the real vexl-server, first alone (the named peer: the same
// clients' times with no other peer), then with the server's /metrics
// scraped every second (as Prometheus would), then beside IDLE idle
// sessions and SLOW slow peers. Every transfer is checked byte for byte. Prints the
// transfers completed and correct, each phase's worst and median client
// time and their ratio (loaded / alone), how the server closed the idle and
// slow peers, the memory an idle session costs, and the server's peak
// resident memory and thread count (from /proc).
//
//   load VEXL-SERVER [CLIENTS [IDLE [SLOW]]]
//   environment: FILE_KIB (size of each served file, default 2048),
//                ROUNDS (rounds a client, default 3; a round is a
//                download and an upload, or only the download with
//                UPLOADS=0),
//                IDLE_S, LINE_S, BLOCK_S (the server's time limits),
//                SCRAPE_MS (how often /metrics is scraped in the scraped
//                phase, default 1000; 0 leaves the phase out)
//
// The slow peers are a third each: a byte a second and never a line end,
// half a command line and then silence, and a download whose data block
// the peer never takes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "vexl/cipher.h"
#include "vexl/client.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vexl::TVEXLClient;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? unsigned(std::strtoul(v, nullptr, 10)) : fallback;
}

// --- the server process and what /proc says of it ---------------------------

struct Server : bench::ServerProcess {
  // A field of /proc/PID/status in its first unit (kB for memory).
  long Status(const char* field) const {
    std::ifstream f("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(f, line))
      if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
  }
  long RssKiB() const { return Status("VmRSS"); }
  long Threads() const { return Status("Threads"); }
};

// Samples the server's thread count while it runs; the peak resident
// memory the kernel keeps itself (VmHWM).
class Sampler {
 public:
  explicit Sampler(const Server& server) : FServer(server), FThread([this] { Run(); }) {}
  ~Sampler() {
    FStop = true;
    FThread.join();
  }
  long PeakThreads() const { return FPeakThreads; }

 private:
  void Run() {
    while (!FStop) {
      FPeakThreads = std::max(FPeakThreads.load(), FServer.Threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const Server& FServer;
  std::atomic<bool> FStop{false};
  std::atomic<long> FPeakThreads{0};
  std::thread FThread;
};

// Waits until cond holds or seconds pass; whether it holds.
template <typename Cond>
bool WaitFor(Cond cond, double seconds) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!cond()) {
    if (Clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// --- bare peers on plain sockets ------------------------------------------------

// A connected socket, logged in anonymously; -1 on failure. rcvbuf > 0
// keeps the socket's receive buffer small.
int BarePeer(std::uint16_t port, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto fail = [fd] {
    close(fd);
    return -1;
  };
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail();
  auto send = [fd](const std::string& line) {
    const std::string bytes = line + "\r\n";
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  };
  // One line, byte by byte: nothing after it is taken from the socket.
  auto line = [fd](std::string& text) {
    text.clear();
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') return true;
      if (c != '\r') text += c;
    }
    return false;
  };
  std::string text;
  if (!send(">LOGIN::idle") || !line(text) || text.rfind(">IDENT::", 0) != 0) return fail();
  std::uint64_t identity = 0;
  if (!vexl::ParseUInt64(text.substr(8), identity)) return fail();
  if (!send(">PASSWORD::" + vexl::EncryptString("", identity))) return fail();
  while (line(text) && text != ">READY") {
  }
  if (text != ">READY") return fail();
  return fd;
}

bool SendRaw(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(bytes.size());
}

// A download whose block the peer never takes: it asks, answers ">SEND"
// and reads no more.
bool StartStalledDownload(int fd, const std::string& name) {
  if (!SendRaw(fd, ">DOWNLOAD::" + name + "\r\n")) return false;
  std::string text;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') {
      if (text.rfind(">UPLOAD::", 0) == 0) return SendRaw(fd, ">SEND\r\n");
      text.clear();
    } else if (c != '\r') {
      text += c;
    }
  }
  return false;
}

enum class PeerKind { Idle, Trickle, HalfLine, StalledBlock };
const char* KindName(PeerKind k) {
  switch (k) {
    case PeerKind::Idle: return "idle";
    case PeerKind::Trickle: return "a byte a second";
    case PeerKind::HalfLine: return "half a line";
    case PeerKind::StalledBlock: return "block never taken";
  }
  return "?";
}

struct Peer {
  PeerKind Kind;
  int Fd = -1;
  std::string Address;       // its end as the server logs it: 127.0.0.1:PORT
  Clock::time_point Since;   // its last complete line
  double ClosedAfter = -1;   // seconds from Since to the server's close; < 0: still open
};

// Keeps the bare peers: feeds the trickling ones a byte a second and notes
// when the server closes each: its end of stream or a reset; for a stalled
// download (whose end of stream waits behind the bytes it never takes) the
// server's log line of the broken-off transfer. Drain then reads what the
// stalled ones were sent up to the end.
class PeerSet {
 public:
  explicit PeerSet(std::string log = {}) : FLog(std::move(log)) {}
  ~PeerSet() {
    Stop();
    for (Peer& p : FPeers)
      if (p.Fd >= 0) close(p.Fd);
  }

  bool Open(std::uint16_t port, PeerKind kind, int count, const std::string& bigName) {
    for (int i = 0; i < count; ++i) {
      Peer p{kind, BarePeer(port, kind == PeerKind::StalledBlock ? 4096 : 0), {}, Clock::now(), -1};
      if (p.Fd < 0) return false;
      sockaddr_in local{};
      socklen_t size = sizeof local;
      getsockname(p.Fd, reinterpret_cast<sockaddr*>(&local), &size);
      p.Address = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
      if (kind == PeerKind::HalfLine && !SendRaw(p.Fd, ">DOWNLO")) return false;
      if (kind == PeerKind::StalledBlock && !StartStalledDownload(p.Fd, bigName)) return false;
      std::lock_guard lock(FMutex);
      FPeers.push_back(p);
    }
    return true;
  }

  void Run() {
    FThread = std::thread([this] { Loop(); });
  }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }

  int Open(PeerKind kind) const {
    std::lock_guard lock(FMutex);
    return int(std::count_if(FPeers.begin(), FPeers.end(),
                             [&](const Peer& p) { return p.Kind == kind && p.ClosedAfter < 0; }));
  }
  int Count(PeerKind kind) const {
    std::lock_guard lock(FMutex);
    return int(std::count_if(FPeers.begin(), FPeers.end(), [&](const Peer& p) { return p.Kind == kind; }));
  }
  // Reads each stalled download to its end: how many of them ended before
  // their block was complete.
  int DrainStalled() {
    int ended = 0;
    std::vector<char> buf(1 << 20);
    for (Peer& p : FPeers) {
      if (p.Kind != PeerKind::StalledBlock || p.Fd < 0) continue;
      std::size_t got = 0;
      ssize_t n;
      while ((n = recv(p.Fd, buf.data(), buf.size(), 0)) > 0) got += std::size_t(n);
      if (n == 0 && got < (std::size_t(256) << 20)) ++ended;
    }
    return ended;
  }
  // Fastest and slowest close of a kind, in seconds.
  std::pair<double, double> CloseTimes(PeerKind kind) const {
    std::lock_guard lock(FMutex);
    double lo = 1e9, hi = -1;
    for (const Peer& p : FPeers)
      if (p.Kind == kind && p.ClosedAfter >= 0) {
        lo = std::min(lo, p.ClosedAfter);
        hi = std::max(hi, p.ClosedAfter);
      }
    return {hi < 0 ? -1 : lo, hi};
  }

 private:
  void Loop() {
    auto nextTrickle = Clock::now();
    auto nextLog = Clock::now();
    std::vector<pollfd> polled;
    std::vector<std::size_t> index;
    char buf[65536];
    while (!FStop) {
      polled.clear();
      index.clear();
      {
        std::lock_guard lock(FMutex);
        for (std::size_t i = 0; i < FPeers.size(); ++i)
          if (FPeers[i].ClosedAfter < 0 && FPeers[i].Fd >= 0) {
            const short events = FPeers[i].Kind == PeerKind::StalledBlock ? 0 : POLLIN;
            polled.push_back(pollfd{FPeers[i].Fd, events, 0});
            index.push_back(i);
          }
      }
      poll(polled.data(), nfds_t(polled.size()), 100);
      const auto now = Clock::now();
      const bool trickle = now >= nextTrickle;
      if (trickle) nextTrickle = now + std::chrono::seconds(1);
      std::string log;
      if (now >= nextLog && !FLog.empty()) {
        nextLog = now + std::chrono::milliseconds(250);
        std::ifstream f(FLog, std::ios::binary);
        log.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      }
      std::lock_guard lock(FMutex);
      for (std::size_t k = 0; k < polled.size(); ++k) {
        Peer& p = FPeers[index[k]];
        bool closed = (polled[k].revents & (POLLHUP | POLLERR)) != 0;
        if (p.Kind == PeerKind::StalledBlock) {
          closed = closed || Broken(log, p.Address);
        } else if (!closed && (polled[k].revents & POLLIN)) {
          const ssize_t n = recv(p.Fd, buf, sizeof buf, MSG_DONTWAIT);
          closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!closed && trickle && p.Kind == PeerKind::Trickle) closed = !SendRaw(p.Fd, "x");
        if (closed) p.ClosedAfter = Seconds(now - p.Since);
      }
    }
  }

  // The server's log has the line of a download to ADDRESS that broke off.
  static bool Broken(const std::string& log, const std::string& address) {
    for (const std::string& head : {address + " (", address + ": "}) {
      for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("download ") != std::string::npos && line.find(": tsSuccessed") == std::string::npos &&
            line.find("big.bin: ts") != std::string::npos)
          return true;
      }
    }
    return false;
  }

  std::string FLog;
  mutable std::mutex FMutex;
  std::vector<Peer> FPeers;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// --- a scraper of /metrics ----------------------------------------------------------

// Asks the server's HTTP address for /metrics every interval, as
// Prometheus does, and checks each answer.
class Scraper {
 public:
  Scraper(std::uint16_t port, std::chrono::milliseconds interval)
      : FPort(port), FInterval(interval), FThread([this] { Run(); }) {}
  ~Scraper() {
    FStop = true;
    FThread.join();
  }
  int Scrapes() const { return FScrapes; }
  int Failures() const { return FFailures; }
  double WorstSeconds() const { return FWorst; }

 private:
  bool ScrapeOnce() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(FPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string ask = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == ssize_t(ask.size())) {
      char buf[65536];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
    }
    close(fd);
    return got.rfind("HTTP/1.1 200 ", 0) == 0 && got.find("\nvexl_sent_bytes_total ") != std::string::npos;
  }
  void Run() {
    auto next = Clock::now();
    while (!FStop) {
      if (Clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      next += FInterval;
      const auto t0 = Clock::now();
      const bool ok = ScrapeOnce();
      FWorst = std::max(FWorst.load(), Seconds(Clock::now() - t0));
      ++FScrapes;
      if (!ok) ++FFailures;
    }
  }
  std::uint16_t FPort;
  std::chrono::milliseconds FInterval;
  std::atomic<bool> FStop{false};
  std::atomic<int> FScrapes{0}, FFailures{0};
  std::atomic<double> FWorst{0};
  std::thread FThread;
};

// --- well-behaved clients ------------------------------------------------------------

struct Login {
  std::string User = "<INSTALL>", Password;
};

struct ClientResult {
  int Completed = 0;
  int Correct = 0;
  double Seconds = 0;
  std::string Error;
};

struct Phase {
  std::vector<ClientResult> Results;
  int Completed = 0, Correct = 0, Expected = 0;
  double Worst = 0, Median = 0;
  std::string FirstError;
};

// Each client's round: a download of one of the files, checked against
// it, and (with a root) an upload of another to up/NAME, checked against
// what the server's folder then holds.
Phase RunClients(std::uint16_t port, int clients, int rounds, const std::vector<std::string>& files,
                 const Login& login, const std::string& uploadRoot, const std::string& tag) {
  Phase phase;
  phase.Results.resize(std::size_t(clients));
  phase.Expected = clients * rounds * (uploadRoot.empty() ? 1 : 2);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      ClientResult& r = phase.Results[std::size_t(i)];
      TVEXLClient client;
      client.SetServer("127.0.0.1:" + std::to_string(port));
      client.SetUsername(login.User);
      client.SetPassword(login.Password);
      client.SetPasswordOutsideTls(true);  // the plain address on loopback
      client.SetConnectTimeout(10000);
      // Password logins run a slow hash each: two hundred at once take a while.
      client.SetReadTimeout(120000);
      ++ready;
      while (!go) std::this_thread::yield();
      const auto t0 = Clock::now();
      for (int round = 0; round < rounds; ++round) {
        const std::size_t f = std::size_t(i + round) % files.size();
        vexl::MemoryStream got;
        const vexl::TQXTransferState s = client.Download("f" + std::to_string(f) + ".bin", &got);
        if (s != vexl::tsSuccessed) {
          if (r.Error.empty()) r.Error = std::string(vexl::TransferStateName(s)) + ": " + client.LastError();
          continue;
        }
        ++r.Completed;
        if (got.Data() == files[f]) ++r.Correct;
        else if (r.Error.empty()) r.Error = "f" + std::to_string(f) + ".bin arrived different";
        if (uploadRoot.empty()) continue;
        const std::string& sent = files[(f + 1) % files.size()];
        const std::string name = tag + "-" + std::to_string(i) + "-" + std::to_string(round) + ".bin";
        vexl::MemoryStream source(sent);
        const vexl::TQXTransferState u = client.Upload(&source, "up\\" + name, 0, 0, false, false);
        if (u != vexl::tsSuccessed) {
          if (r.Error.empty()) r.Error = "upload: " + std::string(vexl::TransferStateName(u)) + ": " + client.LastError();
          continue;
        }
        ++r.Completed;
        if (bench::ReadAll(uploadRoot + "/" + name) == sent) ++r.Correct;
        else if (r.Error.empty()) r.Error = "the upload " + name + " is different on the server";
      }
      r.Seconds = Seconds(Clock::now() - t0);
    });
  while (ready < clients) std::this_thread::yield();
  go = true;
  for (std::thread& t : threads) t.join();
  std::vector<double> times;
  for (const ClientResult& r : phase.Results) {
    phase.Completed += r.Completed;
    phase.Correct += r.Correct;
    times.push_back(r.Seconds);
    if (phase.FirstError.empty() && !r.Error.empty()) phase.FirstError = r.Error;
  }
  std::sort(times.begin(), times.end());
  phase.Worst = times.back();
  phase.Median = times[times.size() / 2];
  return phase;
}

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: load VEXL-SERVER [CLIENTS [IDLE [SLOW]]]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const std::string serverBin = argv[1];
  const int clients = argc > 2 ? std::atoi(argv[2]) : 200;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 500;
  const int slow = argc > 4 ? std::atoi(argv[4]) : 50;
  const std::size_t fileSize = std::size_t(EnvNumber("FILE_KIB", 2048)) * 1024;
  const int rounds = int(EnvNumber("ROUNDS", 3));
  const bool uploads = EnvNumber("UPLOADS", 1) != 0;
  const unsigned idleS = EnvNumber("IDLE_S", 30), lineS = EnvNumber("LINE_S", 5), blockS = EnvNumber("BLOCK_S", 5);
  const unsigned scrapeMs = EnvNumber("SCRAPE_MS", 1000);
  if (clients < 1 || idle < 0 || slow < 0 || rounds < 1 || fileSize == 0) {
    std::fprintf(stderr, "load: CLIENTS, ROUNDS and FILE_KIB must be positive\n");
    return 2;
  }

  const fs::path work = fs::temp_directory_path() / ("vexl-load." + std::to_string(getpid()));
  fs::create_directories(work / "root");
  struct Cleanup {
    fs::path Dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(Dir, ec);
    }
  } cleanup{work};
  std::vector<std::string> files;
  for (unsigned f = 0; f < 8; ++f) {
    files.push_back(bench::PatternBytes(fileSize, f + 1));
    if (!bench::WriteAll((work / "root" / ("f" + std::to_string(f) + ".bin")).string(), files.back())) {
      std::fprintf(stderr, "load: cannot write the served files in %s\n", work.c_str());
      return 1;
    }
  }
  // The stalled downloads' file: far more than the socket buffers take.
  {
    std::ofstream big(work / "root" / "big.bin", std::ios::binary);
    big.close();
    fs::resize_file(work / "root" / "big.bin", std::uintmax_t(256) << 20);
  }

  // Uploads need a login that may write: an account made by the server's
  // own tool.
  Login login;
  const std::string accounts = (work / "accounts").string();
  if (uploads) {
    fs::create_directories(work / "root" / "up");
    login = {"loader", "load bench " + std::to_string(getpid())};
    const std::string command = serverBin + " passwd --accounts '" + accounts + "' loader ADMIN 2>/dev/null";
    std::FILE* passwd = popen(command.c_str(), "w");
    if (!passwd || std::fprintf(passwd, "%s\n", login.Password.c_str()) < 0 || pclose(passwd) != 0) {
      std::fprintf(stderr, "load: cannot make the uploading account with %s passwd\n", serverBin.c_str());
      return 1;
    }
  }
  const std::string uploadRoot = uploads ? (work / "root" / "up").string() : std::string();

  Server server;
  const std::string log = (work / "server.log").string();
  std::vector<std::string> serverArgs = {serverBin, "--root", (work / "root").string(), "--listen", "127.0.0.1:0",
                                         "--anonymous",
                                         "--idle-timeout", std::to_string(idleS), "--line-timeout", std::to_string(lineS),
                                         "--block-timeout", std::to_string(blockS), "--http", "127.0.0.1:0"};
  if (uploads) {
    serverArgs.push_back("--accounts");
    serverArgs.push_back(accounts);
  }
  if (!server.Start(serverArgs, log)) {
    std::fprintf(stderr, "load: %s did not start (its log: %s)\n", serverBin.c_str(), log.c_str());
    return 1;
  }
  struct StopServer {
    Server& S;
    ~StopServer() { S.Stop(); }
  } stopServer{server};
  Sampler sampler(server);
  std::printf("load: %d clients x %d rounds (a download%s) of %zu KiB; %d idle and %d slow peers; server limits: idle %u s, "
              "line %u s, block %u s\n",
              clients, rounds, uploads ? " and an upload" : "", fileSize / 1024, idle, slow, idleS, lineS, blockS);

  // What an idle session costs: the server's memory with and without them.
  const long baseThreads = server.Threads();
  const long rss0 = server.RssKiB();
  double perIdleKiB = -1;
  if (idle > 0) {
    PeerSet probe;
    if (!probe.Open(server.Port, PeerKind::Idle, idle, "")) {
      std::fprintf(stderr, "load: cannot open %d idle sessions\n", idle);
      return 1;
    }
    WaitFor([&] { return server.Threads() >= baseThreads + idle; }, 30);
    const long rss1 = server.RssKiB();
    perIdleKiB = double(rss1 - rss0) / idle;
    std::printf("idle sessions: %d cost %ld KiB of resident memory, %.1f KiB each (server %ld -> %ld KiB, %ld -> %ld "
                "threads)\n",
                idle, rss1 - rss0, perIdleKiB, rss0, rss1, baseThreads, server.Threads());
  }
  // They are gone once the server's threads are back.
  WaitFor([&] { return server.Threads() <= baseThreads; }, 30);

  // A first round warms the server up (its memory, the page cache); then
  // the named peer: the clients alone.
  (void)RunClients(server.Port, clients, 1, files, login, uploadRoot, "warm");
  const Phase alone = RunClients(server.Port, clients, rounds, files, login, uploadRoot, "alone");
  std::printf("alone:  %d of %d transfers completed, %d correct; client time worst %.2f s, median %.2f s\n",
              alone.Completed, alone.Expected, alone.Correct, alone.Worst, alone.Median);

  // The same clients while /metrics is scraped.
  Phase scraped;
  int scrapes = 0, scrapeFailures = 0;
  if (scrapeMs > 0) {
    if (server.HttpPort == 0) {
      std::fprintf(stderr, "load: the server printed no HTTP address\n");
      return 1;
    }
    Scraper scraper(server.HttpPort, std::chrono::milliseconds(scrapeMs));
    scraped = RunClients(server.Port, clients, rounds, files, login, uploadRoot, "scraped");
    scrapes = scraper.Scrapes();
    scrapeFailures = scraper.Failures();
    std::printf("scraped: %d of %d transfers completed, %d correct; client time worst %.2f s, median %.2f s; "
                "/metrics every %u ms: %d scrapes, %d failed, slowest %.3f s\n",
                scraped.Completed, scraped.Expected, scraped.Correct, scraped.Worst, scraped.Median, scrapeMs, scrapes,
                scrapeFailures, scraper.WorstSeconds());
  }

  // The same clients beside idle and slow peers.
  PeerSet peers(log);
  const int trickle = slow / 3, half = slow / 3, stalled = slow - trickle - half;
  const auto openStart = Clock::now();
  if (!peers.Open(server.Port, PeerKind::Idle, idle, "") || !peers.Open(server.Port, PeerKind::Trickle, trickle, "") ||
      !peers.Open(server.Port, PeerKind::HalfLine, half, "") ||
      !peers.Open(server.Port, PeerKind::StalledBlock, stalled, "big.bin")) {
    std::fprintf(stderr, "load: cannot open the idle and slow peers\n");
    return 1;
  }
  peers.Run();
  std::printf("peers:  %d idle and %d slow sessions opened in %.2f s\n", idle, slow, Seconds(Clock::now() - openStart));
  const Phase loaded = RunClients(server.Port, clients, rounds, files, login, uploadRoot, "loaded");
  std::printf("loaded: %d of %d transfers completed, %d correct; client time worst %.2f s, median %.2f s\n",
              loaded.Completed, loaded.Expected, loaded.Correct, loaded.Worst, loaded.Median);
  if (!alone.FirstError.empty()) std::printf("  first failure alone:  %s\n", alone.FirstError.c_str());
  if (!loaded.FirstError.empty()) std::printf("  first failure loaded: %s\n", loaded.FirstError.c_str());

  // Every idle and slow peer is closed by the server's limits.
  const bool allClosed = WaitFor(
      [&] {
        return peers.Open(PeerKind::Idle) + peers.Open(PeerKind::Trickle) + peers.Open(PeerKind::HalfLine) +
                   peers.Open(PeerKind::StalledBlock) ==
               0;
      },
      idleS + lineS + blockS + 30.0);
  peers.Stop();
  const int drained = peers.DrainStalled();
  for (PeerKind k : {PeerKind::Idle, PeerKind::Trickle, PeerKind::HalfLine, PeerKind::StalledBlock}) {
    if (peers.Count(k) == 0) continue;
    const auto [lo, hi] = peers.CloseTimes(k);
    std::printf("closed by the server: %-18s %3d of %3d, after %.1f to %.1f s\n", KindName(k),
                peers.Count(k) - peers.Open(k), peers.Count(k), lo, hi);
  }

  if (stalled > 0)
    std::printf("stalled downloads that ended before their block was complete: %d of %d\n", drained, stalled);
  const long peakRss = server.Status("VmHWM");
  std::printf("server peak: %ld KiB resident (%.1f MiB), %ld threads\n", peakRss, peakRss / 1024.0,
              sampler.PeakThreads());
  if (scrapeMs > 0)
    std::printf("worst client time scraped / alone: %.2f (median %.2f)\n", scraped.Worst / alone.Worst,
                scraped.Median / alone.Median);
  std::printf("worst client time loaded / alone: %.2f (median %.2f)\n", loaded.Worst / alone.Worst,
              loaded.Median / alone.Median);
  const bool scrapedOk =
      scrapeMs == 0 || (scraped.Correct == scraped.Expected && scrapes > 0 && scrapeFailures == 0);
  const bool ok = alone.Correct == alone.Expected && loaded.Correct == loaded.Expected && allClosed &&
                  drained == stalled && scrapedOk;
  std::printf("%s\n", ok ? "load: every transfer correct, every idle and slow peer closed by the server"
                         : "load: FAILED (see above)");
  return ok ? 0 : 1;
}
