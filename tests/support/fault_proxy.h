// A loopback TCP proxy that sits between a client and a server and breaks
// the connections it carries by a script: per accepted connection a list of
// faults, each in one direction at one byte offset of that direction's
// stream. A fault is
//   Cut   the bytes before the offset go through, then the connection
//         ends there: the side they came from is reset (still sending, it
//         fails at once), the other side reads them and then the end;
//   Stall the bytes before the offset go through, then that direction
//         pauses for a time before the rest follows;
//   Flip  the byte at the offset goes through inverted (XOR 0xFF).
// The offset is absolute, or counted from the first byte after the n-th
// occurrence of a text (a protocol line, say) in that direction, or from
// the end of the line that text is on; a Cut can also fall just before the
// text. Connections beyond the scripted ones pass through untouched.
// Native tests only (POSIX sockets); the window tests' driver has a
// Winsock counterpart with the same Started, Port, Address and Accepted
// (tests/setup/fault_proxy.h).
//
//   vexl::test::TFaultProxy proxy(server.Port(), {
//       {TFault::Cut(TDirection::ToClient).After(">RECEIVE::").EndOfLine().Plus(4 + 1000)}});
//   client.SetServer(proxy.Address());
//   ... proxy.Fired(0) tells whether the cut happened ...
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexl::test {

enum class TDirection { ToServer, ToClient };

inline const char* DirectionName(TDirection d) { return d == TDirection::ToServer ? "to server" : "to client"; }

struct TFault {
  enum class TKind { Cut, Stall, Flip };
  TKind Kind = TKind::Cut;
  TDirection Direction = TDirection::ToClient;
  std::uint64_t Offset = 0;         // absolute, or after the anchor
  std::string Anchor;               // empty: Offset is absolute
  int Occurrence = 1;               // which occurrence of Anchor counts
  bool AfterLine = false;           // count from the end of the anchor's line
  bool BeforeAnchor = false;        // a Cut just before the anchor
  std::string Since;                // the anchor counts only after this text
  std::chrono::milliseconds Pause{0};

  static TFault Cut(TDirection d) { return Make(TKind::Cut, d); }
  static TFault Flip(TDirection d) { return Make(TKind::Flip, d); }
  static TFault Stall(TDirection d, std::chrono::milliseconds pause) {
    TFault f = Make(TKind::Stall, d);
    f.Pause = pause;
    return f;
  }
  TFault At(std::uint64_t offset) const {
    TFault f = *this;
    f.Offset = offset;
    return f;
  }
  TFault After(std::string anchor, int occurrence = 1) const {
    TFault f = *this;
    f.Anchor = std::move(anchor);
    f.Occurrence = occurrence;
    return f;
  }
  TFault Before(std::string anchor, int occurrence = 1) const {
    TFault f = After(std::move(anchor), occurrence);
    f.BeforeAnchor = true;
    return f;
  }
  // The anchor is looked for only after this text has passed.
  TFault Following(std::string since) const {
    TFault f = *this;
    f.Since = std::move(since);
    return f;
  }
  TFault EndOfLine() const {
    TFault f = *this;
    f.AfterLine = true;
    return f;
  }
  TFault Plus(std::uint64_t offset) const { return At(offset); }

  std::string Describe() const {
    std::string text = Kind == TKind::Cut ? "cut" : Kind == TKind::Flip ? "flip" : "stall";
    text += std::string(" ") + DirectionName(Direction);
    if (Anchor.empty()) return text + " at " + std::to_string(Offset);
    text += BeforeAnchor ? " before \"" : " after \"";
    text += Anchor + "\"";
    if (Occurrence != 1) text += " #" + std::to_string(Occurrence);
    if (!Since.empty()) text += " following \"" + Since + "\"";
    if (AfterLine) text += " line";
    if (Offset) text += " +" + std::to_string(Offset);
    return text;
  }

 private:
  static TFault Make(TKind k, TDirection d) {
    TFault f;
    f.Kind = k;
    f.Direction = d;
    return f;
  }
};

class TFaultProxy {
 public:
  // script[i] holds the faults of the i-th accepted connection.
  TFaultProxy(std::uint16_t serverPort, std::vector<std::vector<TFault>> script = {})
      : FServerPort(serverPort), FScript(std::move(script)) {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (FListener < 0 || bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(FListener, 16) != 0 || getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    FPort = ntohs(a.sin_port);
    FAcceptor = std::thread([this] { Accept(); });
  }

  ~TFaultProxy() {
    FStopping = true;
    FWake.notify_all();
    if (FListener >= 0) shutdown(FListener, SHUT_RDWR);
    if (FAcceptor.joinable()) FAcceptor.join();
    std::vector<std::shared_ptr<TLink>> links;
    {
      std::lock_guard lock(FMutex);
      links = FLinks;
    }
    for (auto& l : links) l->Break();
    for (auto& l : links)
      for (auto& t : l->Pumps)
        if (t.joinable()) t.join();
    if (FListener >= 0) close(FListener);
  }
  TFaultProxy(const TFaultProxy&) = delete;
  TFaultProxy& operator=(const TFaultProxy&) = delete;

  bool Started() const { return FPort != 0; }
  std::uint16_t Port() const { return FPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(FPort); }

  // Faults for the connections that come later (the i-th accepted
  // connection takes script[i]).
  void SetScript(std::vector<std::vector<TFault>> script) {
    std::lock_guard lock(FMutex);
    FScript = std::move(script);
  }

  int Accepted() const {
    std::lock_guard lock(FMutex);
    return int(FLinks.size());
  }
  // How many faults of connection i have happened.
  int Fired(int connection) const {
    std::lock_guard lock(FMutex);
    return connection < int(FLinks.size()) ? FLinks[std::size_t(connection)]->FiredCount.load() : 0;
  }
  // Bytes carried so far by connection i in a direction.
  std::uint64_t Carried(int connection, TDirection d) const {
    std::lock_guard lock(FMutex);
    if (connection >= int(FLinks.size())) return 0;
    return FLinks[std::size_t(connection)]->Sent[d == TDirection::ToServer ? 0 : 1].load();
  }
  // Keeps every byte the connections accepted from now on carry, for
  // Recorded.
  void Record() { FRecording = true; }
  // The bytes recorded in a direction, connection after connection.
  std::string Recorded(TDirection d) const {
    std::lock_guard lock(FMutex);
    std::string all;
    for (const auto& l : FLinks) {
      std::lock_guard inner(l->RecordMutex);
      all += l->Record[d == TDirection::ToServer ? 0 : 1];
    }
    return all;
  }
  // Waits until connection i has ended in both directions, at most the
  // given time; true when it did.
  bool WaitEnded(int connection, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(FMutex);
    return FWake.wait_for(lock, limit, [&] {
      return connection < int(FLinks.size()) && FLinks[std::size_t(connection)]->Running == 0;
    });
  }

 private:
  struct TLink {
    int Client = -1, Server = -1;
    std::vector<TFault> Faults;
    std::atomic<int> FiredCount{0};
    std::atomic<std::uint64_t> Sent[2] = {0, 0};
    mutable std::mutex RecordMutex;
    std::string Record[2];  // what was read in each direction, when recording
    int Running = 2;  // pumps still running; guarded by the proxy's mutex
    std::vector<std::thread> Pumps;
    std::atomic<bool> Broken{false};
    void Break() {
      if (Broken.exchange(true)) return;
      // Unread data on close makes the kernel reset the connection; a
      // shutdown first wakes both pumps.
      shutdown(Client, SHUT_RDWR);
      shutdown(Server, SHUT_RDWR);
    }
    // A cut resets the side whose bytes it cut, once both pumps are done,
    // as a router that drops the connection would: that side, still
    // sending, fails at once instead of waiting out its time limit on a
    // window that never opens again. What the proxy carried to that side
    // before the cut is delivered first (a reset drops what is still
    // queued), unless that side reads nothing for 2 s. The other side has
    // had its end (shutdown) after every byte before the cut and is left so.
    int CutFrom = -1;  // the socket of the side whose bytes were cut
    void ResetCutSide() {
      int* fd = CutFrom == Client ? &Client : CutFrom == Server ? &Server : nullptr;
      if (!fd || *fd < 0) return;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      for (int queued = 0; ioctl(*fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
                           std::chrono::steady_clock::now() < giveUp;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const linger abort = {1, 0};
      setsockopt(*fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(*fd);
      *fd = -1;
    }
    ~TLink() {
      if (Client >= 0) close(Client);
      if (Server >= 0) close(Server);
    }
  };

  void Accept() {
    for (;;) {
      const int client = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (FStopping || (errno != EINTR && errno != ECONNABORTED)) return;
        continue;
      }
      auto link = std::make_shared<TLink>();
      link->Client = client;
      link->Server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(FServerPort);
      const bool connected =
          link->Server >= 0 && connect(link->Server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      const int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connected) setsockopt(link->Server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(FMutex);
      if (FLinks.size() < FScript.size()) link->Faults = FScript[FLinks.size()];
      FLinks.push_back(link);
      if (!connected) {
        link->Break();
        link->Running = 0;
        continue;
      }
      link->Pumps.emplace_back([this, link] { Pump(*link, TDirection::ToServer); });
      link->Pumps.emplace_back([this, link] { Pump(*link, TDirection::ToClient); });
    }
  }

  // A fault of one direction while it is carried: where it falls once its
  // anchor has been seen.
  struct TPending {
    const TFault* Fault;
    bool Done = false;  // it happened: never again
    bool Placed = false;
    std::uint64_t At = 0;
    int Seen = 0;
    bool LookingForLineEnd = false;
    bool SinceSeen = false;
  };

  // The length of the longest end of held that begins anchor (shorter than
  // anchor itself).
  static std::size_t Prefix(const std::string& held, const std::string& anchor) {
    for (std::size_t k = std::min(held.size(), anchor.size() - 1); k > 0; --k)
      if (held.compare(held.size() - k, k, anchor, 0, k) == 0) return k;
    return 0;
  }

  static bool WriteAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= std::size_t(w);
    }
    return true;
  }

  // Finds where anchored faults fall in the bytes seen so far: text holds
  // the stream from offset base on (a window kept long enough for anchors
  // that straddle reads).
  static void Place(std::vector<TPending>& pending, const std::string& text, std::uint64_t base,
                    std::uint64_t& scanned) {
    for (TPending& p : pending) {
      if (p.Placed || p.Done) continue;
      const TFault& f = *p.Fault;
      if (f.Anchor.empty()) {
        p.Placed = true;
        p.At = f.Offset;
        continue;
      }
      // Search only what this fault has not yet searched.
      std::size_t from = scanned > base ? std::size_t(scanned - base) : 0;
      const std::size_t back = std::max(f.Anchor.size(), f.Since.size());
      from = from >= back ? from - (back - 1) : 0;
      if (!f.Since.empty() && !p.SinceSeen) {
        const std::size_t since = text.find(f.Since, from);
        if (since == std::string::npos) continue;
        p.SinceSeen = true;
        from = since + f.Since.size();
      }
      while (!p.LookingForLineEnd) {
        const std::size_t hit = text.find(f.Anchor, from);
        if (hit == std::string::npos) break;
        from = hit + 1;
        if (++p.Seen < f.Occurrence) continue;
        if (f.BeforeAnchor) {
          p.Placed = true;
          p.At = base + hit;
        } else if (f.AfterLine) {
          p.LookingForLineEnd = true;
          from = hit + f.Anchor.size();
        } else {
          p.Placed = true;
          p.At = base + hit + f.Anchor.size() + f.Offset;
        }
        break;
      }
      if (p.LookingForLineEnd) {
        const std::size_t lf = text.find('\n', from);
        if (lf != std::string::npos) {
          p.Placed = true;
          p.At = base + lf + 1 + f.Offset;
        }
      }
    }
    scanned = base + text.size();
  }

  void Pump(TLink& link, TDirection d) {
    const int from = d == TDirection::ToServer ? link.Client : link.Server;
    const int to = d == TDirection::ToServer ? link.Server : link.Client;
    std::vector<TPending> pending;
    std::size_t anchorLength = 0;
    for (const TFault& f : link.Faults)
      if (f.Direction == d) {
        pending.push_back({&f});
        anchorLength = std::max(anchorLength, f.Anchor.size());
      }
    std::string window;            // recent bytes, for anchors across reads
    std::uint64_t windowBase = 0;  // stream offset of window[0]
    std::uint64_t scanned = 0;
    std::uint64_t sent = 0;        // stream offset of the next byte to send
    std::string held;              // bytes read but not yet sent (an anchor may end in them)
    std::vector<char> buffer(65536);
    bool open = true;
    while (open && !link.Broken) {
      const ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
      } else {
        held.append(buffer.data(), std::size_t(n));
        window.append(buffer.data(), std::size_t(n));
        if (FRecording) {
          std::lock_guard lock(link.RecordMutex);
          link.Record[d == TDirection::ToServer ? 0 : 1].append(buffer.data(), std::size_t(n));
        }
        Place(pending, window, windowBase, scanned);
        if (window.size() > 2 * anchorLength + 65536) {
          const std::size_t drop = window.size() - anchorLength - 65536;
          window.erase(0, drop);
          windowBase += drop;
        }
      }
      // What may go now: everything, except that an unplaced anchored
      // fault keeps back the bytes its anchor may still begin in.
      std::uint64_t limit = sent + held.size();
      if (open)
        for (const TPending& p : pending)
          if (!p.Placed && p.Fault->BeforeAnchor) limit = std::min(limit, sent + held.size() - Prefix(held, p.Fault->Anchor));
      // Faults in order of their offsets within what may go.
      while (sent < limit && !link.Broken) {
        TPending* next = nullptr;
        for (TPending& p : pending)
          if (p.Placed && p.At >= sent && p.At < limit && (!next || p.At < next->At)) next = &p;
        const std::uint64_t upTo = next ? next->At : limit;
        if (upTo > sent) {
          if (!WriteAll(to, held.data(), std::size_t(upTo - sent))) {
            link.Break();
            break;
          }
          held.erase(0, std::size_t(upTo - sent));
          link.Sent[d == TDirection::ToServer ? 0 : 1] += upTo - sent;
          sent = upTo;
        }
        if (!next) break;
        next->Placed = false;
        next->Done = true;
        ++link.FiredCount;
        switch (next->Fault->Kind) {
          case TFault::TKind::Cut:
            link.CutFrom = from;
            link.Break();
            break;
          case TFault::TKind::Flip:
            held[0] = char(~held[0]);
            break;
          case TFault::TKind::Stall: {
            std::unique_lock lock(FMutex);
            FWake.wait_for(lock, next->Fault->Pause, [&] { return FStopping.load() || link.Broken.load(); });
            break;
          }
        }
      }
      // A fault placed exactly at the end of what went: a Cut there fires
      // when the direction ends too.
      if (!open && !link.Broken)
        for (TPending& p : pending)
          if (p.Placed && p.At == sent && p.Fault->Kind == TFault::TKind::Cut) {
            ++link.FiredCount;
            link.Break();
          }
    }
    if (!link.Broken) shutdown(to, SHUT_WR);  // pass the end on
    bool last = false;
    {
      std::lock_guard lock(FMutex);
      last = --link.Running == 0;
      if (last) link.Break();
    }
    FWake.notify_all();
    // Only this pump touches the sockets now; the proxy joins it before
    // they close.
    if (last) link.ResetCutSide();
  }

  const std::uint16_t FServerPort;
  std::vector<std::vector<TFault>> FScript;
  int FListener = -1;
  std::uint16_t FPort = 0;
  std::thread FAcceptor;
  std::atomic<bool> FStopping{false};
  std::atomic<bool> FRecording{false};
  mutable std::mutex FMutex;
  mutable std::condition_variable FWake;
  std::vector<std::shared_ptr<TLink>> FLinks;
};

}  // namespace vexl::test
