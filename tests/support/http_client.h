// A plain HTTP/1.1 client on loopback for the tests of the server's HTTP
// address and of the programs around it (Prometheus's query API): one
// request a connection, the answer read to its end.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vexl::test {

struct THttpReply {
  int Status = 0;     // 0: no answer
  std::string Head;   // status line and headers
  std::string Body;
  std::string Raw;
};

// A socket connected to 127.0.0.1:port; -1 when it cannot connect.
inline int ConnectLoopback(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads until the peer closes or limit passes.
inline std::string ReadToEnd(int s, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  return got;
}

inline THttpReply ParseReply(std::string raw) {
  THttpReply r;
  r.Raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  r.Head = raw.substr(0, end);
  if (end != std::string::npos) r.Body = raw.substr(end + 4);
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) r.Status = std::atoi(raw.c_str() + 9);
  return r;
}

// Sends bytes as they are and reads the answer to the connection's end.
inline THttpReply HttpExchange(std::uint16_t port, const std::string& bytes,
                               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const int s = ConnectLoopback(port);
  if (s < 0) return {};
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  const std::string raw = ReadToEnd(s, limit);
  close(s);
  return ParseReply(raw);
}

inline THttpReply HttpGet(std::uint16_t port, const std::string& target, const std::string& method = "GET") {
  return HttpExchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// A query parameter's value, percent-encoded.
inline std::string UrlEncode(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    }
  }
  return out;
}

// The value of a sample in a /metrics text: NAME{LABELS} exactly as the
// server writes it (or NAME alone); -1 when there is no such line.
inline double MetricValue(const std::string& text, const std::string& series) {
  const std::string head = "\n" + series + " ";
  const std::size_t at = ("\n" + text).find(head);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + head.size() - 1));
}

}  // namespace vexl::test
