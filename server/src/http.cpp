// The HTTP listener's request parser and response writer.
#include "server/http.h"

#include <cstring>

#include "vexl/text.h"

namespace vexl {

namespace {

constexpr std::size_t kMaxTarget = 2048;
constexpr std::size_t kMaxHeaderLines = 100;

// RFC 9110's tchar.
bool TokenChar(char c) {
  // Digits, ASCII letters (u | 0x20 maps A-Z to a-z) and the listed symbols; the zero test is
  // needed because strchr also finds the terminating zero of its string.
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool Token(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!TokenChar(c)) return false;
  return true;
}

// Only spaces and tabs are trimmed, the whitespace HTTP allows around header values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Shown in a refusal: printable ASCII only, shortened.
std::string Shown(std::string_view s) {
  // Keeps at most 64 bytes, replaces anything outside printable ASCII with '?' and adds "..." when
  // cut, so refusal text never echoes raw bytes.
  std::string out;
  for (const char c : s.substr(0, 64)) {
    const auto u = static_cast<unsigned char>(c);
    out += u >= 0x20 && u < 0x7F ? c : '?';
  }
  if (s.size() > 64) out += "...";
  return out;
}

// The returned result has Refusal and Why set and a default Request.
HttpParsed Refuse(int status, std::string why) {
  HttpParsed p;
  p.Refusal = status;
  p.Why = std::move(why);
  return p;
}

// The lines of a head, without their CR LF (or LF), up to the empty line.
std::vector<std::string_view> HeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    // A last line without LF takes the rest of the head.
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Empty lines before the request line are skipped (a client may send
    // one after a body it sent before); after it, one ends the head.
    if (line.empty()) {
      if (lines.empty()) continue;
      break;
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

HttpParsed ParseHttpHead(std::string_view head) {
  const std::vector<std::string_view> lines = HeadLines(head);
  if (lines.empty()) return Refuse(400, "no request line");
  const std::string_view requestLine = lines.front();
  // Exactly two spaces are allowed; "GET  / HTTP/1.1" passes here with an empty target, which the
  // target check below refuses.
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos)
    return Refuse(400, "the request line is not METHOD TARGET HTTP/1.x: \"" + Shown(requestLine) + "\"");
  const std::string_view method = requestLine.substr(0, sp1);
  const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = requestLine.substr(sp2 + 1);
  if (!Token(method)) return Refuse(400, "the method \"" + Shown(method) + "\" is no token");
  // The version must read HTTP/d.d; HTTP/2.0 is well formed but gets 505, while HTTP/1.9 is
  // accepted with minor 9.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return Refuse(400, "\"" + Shown(version) + "\" is no HTTP version");
  if (version[5] != '1') return Refuse(505, "this server speaks HTTP/1.0 and HTTP/1.1, not " + Shown(version));
  HttpParsed p;
  HttpRequest& r = p.Request;
  r.Minor = version[7] - '0';
  // The checks run in this order, so an overlong target gets 414 before its bytes are examined,
  // and any target problem is reported before an unserved method gets 405.
  if (target.size() > kMaxTarget)
    return Refuse(414, "the target has " + std::to_string(target.size()) + " bytes, more than " +
                           std::to_string(kMaxTarget));
  if (target.empty() || target.front() != '/')
    return Refuse(400, "the target \"" + Shown(target) + "\" is no path beginning with \"/\"");
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return Refuse(400, "the target holds a byte that is not printable ASCII");
  }
  // The query is whatever follows the first question mark; the path keeps any percent escapes as
  // sent.
  const std::size_t question = target.find('?');
  r.Path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) r.Query = std::string(target.substr(question + 1));
  r.Method = std::string(method);
  if (r.Method != "GET" && r.Method != "HEAD")
    return Refuse(405, "the method " + Shown(method) + " is not served here: GET and HEAD only");

  // Minor versions 1 and up default to keep-alive, HTTP/1.0 only when asked.
  bool keepAlive = r.Minor >= 1, closeAsked = false;
  std::string contentLength;
  // lines holds the request line, so lines.size() - 1 is the header count and cannot underflow.
  if (lines.size() - 1 > kMaxHeaderLines)
    return Refuse(431, "more than " + std::to_string(kMaxHeaderLines) + " header lines");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Every line here is non-empty, since HeadLines ends the head at the first empty line, so
    // front() is valid.
    if (line.front() == ' ' || line.front() == '\t') return Refuse(400, "a folded header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !Token(line.substr(0, colon)))
      return Refuse(400, "the header line \"" + Shown(line) + "\" is not NAME: VALUE");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    // Tab is the only control character a value may hold.
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F)
        return Refuse(400, "the header " + std::string(name) + " holds a control character");
    }
    if (SameText(name, "Connection")) {
      // A list of options: "close", "keep-alive", others ignored.
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view option = Trim(rest.substr(0, comma));
        if (SameText(option, "close")) closeAsked = true;
        else if (SameText(option, "keep-alive")) keepAlive = true;
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      }
    } else if (SameText(name, "Transfer-Encoding")) {
      return Refuse(400, "GET and HEAD carry no body here (Transfer-Encoding)");
    } else if (SameText(name, "Content-Length")) {
      // Only all-zero lengths such as 0 or 000 pass; repeated headers must match as text, so 0 and
      // 00 together are refused.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
        return Refuse(400, "Content-Length is no number: \"" + Shown(value) + "\"");
      if (!contentLength.empty() && contentLength != value) return Refuse(400, "two different Content-Length headers");
      contentLength = std::string(value);
      if (value.find_first_not_of('0') != std::string_view::npos)
        return Refuse(400, "GET and HEAD carry no body here (Content-Length " + Shown(value) + ")");
    }
  }
  r.KeepAlive = keepAlive && !closeAsked;
  return p;
}

// Any status not listed gets the reason Unknown.
std::string_view HttpReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// The status line always says HTTP/1.1, and Content-Length gives the body size even for HEAD,
// where the body itself is left out; the response's own headers follow the fixed ones as given.
std::string FormatHttpResponse(const HttpResponse& response, bool head, bool keepAlive) {
  std::string out = "HTTP/1.1 " + std::to_string(response.Status) + " " + std::string(HttpReason(response.Status)) +
                    "\r\nContent-Type: " + response.ContentType +
                    "\r\nContent-Length: " + std::to_string(response.Body.size()) +
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: " +
                    (keepAlive ? "keep-alive" : "close") + "\r\n";
  if (response.Status == 405) out += "Allow: GET, HEAD\r\n";
  for (const auto& [name, value] : response.Headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!head) out += response.Body;
  return out;
}

}  // namespace vexl
