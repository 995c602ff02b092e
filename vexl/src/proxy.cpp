// HTTP proxies: the settings, where they come from, and the pieces of a
// CONNECT exchange. The exchange itself runs on a connection
// (Connection::Tunnel).
#include "vexl/proxy.h"

#include <algorithm>
#include <cctype>

#include "vexl/hex.h"
#include "vexl/text.h"

namespace vexl {

// Base64 with '=' padding: each 3 bytes become 4 digits, and a tail of 1 or 2 bytes becomes 2 or 3
// digits plus padding; e.g. "Ma" gives "TWE=".
std::string Base64Encode(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                            std::uint8_t(bytes[i + 2]);
    // Takes the 24-bit group six bits at a time from the top.
    for (int k = 18; k >= 0; k -= 6) out.push_back(kDigits[(v >> k) & 0x3F]);
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kDigits[(v >> 18) & 0x3F]);
    out.push_back(kDigits[(v >> 12) & 0x3F]);
    // A single remaining byte gives two digits and two '='.
    out.push_back(i + 1 < bytes.size() ? kDigits[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

// Trailing '=' are dropped and the rest read six bits at a time, so padding is optional; any
// character outside the alphabet fails.
std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    // Four digits hold 24 bits, written out as three bytes.
    bits = bits << 6 | std::uint32_t(v);
    if (++count == 4) {
      out.push_back(char(bits >> 16));
      out.push_back(char(bits >> 8));
      out.push_back(char(bits));
      bits = 0;
      count = 0;
    }
  }
  // One leftover digit holds only 6 bits, less than a byte.
  if (count == 1) return std::nullopt;
  // Two digits hold 12 bits, one byte plus 4 spare bits; three digits hold 18 bits, two bytes plus
  // 2 spare bits.
  if (count == 2) out.push_back(char(bits >> 4));
  if (count == 3) {
    out.push_back(char(bits >> 10));
    out.push_back(char(bits >> 2));
  }
  return out;
}

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A '%' followed by two hex digits becomes that byte; any other '%' is kept as is. E.g. "a%3Ab"
// gives "a:b".
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out.push_back(char(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Answers a challenge once with Basic credentials; a second challenge means the proxy refused
// them, so it gives up and sets the reason in why.
class Basic final : public ProxyAuthenticator {
 public:
  Basic(std::string user, std::string password) : FUser(std::move(user)), FPassword(std::move(password)) {}
  std::optional<std::string> Answer(const ProxyAnswer& answer, std::string& why) override {
    if (FSent) {
      why = "it refused the Basic credentials of " + FUser;
      return std::nullopt;
    }
    // Nothing is sent unless the proxy offers Basic among its challenges.
    if (OfferedScheme(answer, {"Basic"}).empty()) {
      why = "it does not take Basic credentials";
      return std::nullopt;
    }
    FSent = true;
    return "Basic " + Base64Encode(FUser + ":" + FPassword);
  }
  std::string Scheme() const override { return "Basic"; }

 private:
  std::string FUser, FPassword;
  bool FSent = false;
};

}  // namespace

std::unique_ptr<ProxyAuthenticator> BasicAuthenticator(std::string user, std::string password) {
  return std::make_unique<Basic>(std::move(user), std::move(password));
}

std::string ProxySettings::Address() const {
  // A host containing ':' counts as IPv6 and is bracketed; e.g. ::1 and 8080 give "[::1]:8080".
  const bool v6 = Host.find(':') != std::string::npos;
  return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

namespace {

// A proxy URL as messages show it: a password in it is never repeated
// (USER:***@HOST).
std::string Shown(std::string_view url) {
  std::string out(url);
  const std::size_t scheme = out.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = out.rfind('@');
  if (at == std::string::npos || at < start) return Printable(out);
  const std::size_t colon = out.find(':', start);
  if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  return Printable(out);
}

}  // namespace

Expected<ProxySettings> ParseProxyUrl(std::string_view whole) {
  ProxySettings p;
  // Error messages use the masked form, so the password is not repeated in them.
  const std::string url = Shown(whole);  // for messages
  std::string_view rest = whole;
  if (const std::size_t at = rest.find("://"); at != std::string_view::npos) {
    const std::string scheme = Lower(rest.substr(0, at));
    if (scheme != "http")
      return Error::Fail("the proxy " + std::string(url) + " is no http:// proxy (only HTTP proxies are spoken)");
    rest.remove_prefix(at + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos)
    return Error::Fail("the proxy " + std::string(url) + " has a path; give http://HOST:PORT");
  // The last '@' splits credentials from host, so a password may itself contain '@'.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const std::size_t colon = credentials.find(':');
    p.User = PercentDecoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) p.Password = PercentDecoded(credentials.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest, port;
  // For "[::1]:8080" the host is ::1 and the port 8080; anything after ']' other than ":PORT"
  // fails.
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error::Fail("the proxy " + std::string(url) + " has an unclosed [");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return Error::Fail("the proxy " + std::string(url) + " is no HOST:PORT");
      port = rest.substr(close + 2);
    }
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return Error::Fail("the proxy " + std::string(url) + " names no host");
  p.Host = std::string(host);
  p.Port = 1080;
  if (!port.empty()) {
    std::uint32_t n = 0;
    // The port must be a number from 1 to 65535.
    if (!ParseUInt32(std::string(port), n) || n == 0 || n > 65535)
      return Error::Fail("the proxy " + std::string(url) + " has no port number 1 to 65535");
    p.Port = std::uint16_t(n);
  }
  return p;
}

// Commas, blanks and semicolons all separate entries, and empty pieces are skipped; e.g. "a, b;;c"
// gives a, b and c.
std::vector<std::string> SplitBypassList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find_first_of(", ;", start), list.size());
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool ProxyBypassed(std::string_view host, const std::vector<std::string>& patterns) {
  std::string name = Lower(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (std::string p : patterns) {
    p = Lower(p);
    if (p == "*") return true;
    if (p.size() >= 2 && p.front() == '[' && p.back() == ']') p = p.substr(1, p.size() - 2);
    while (!p.empty() && p.front() == '.') p.erase(0, 1);
    if (p.empty()) continue;
    if (name == p) return true;
    if (name.size() > p.size() && name.compare(name.size() - p.size(), p.size(), p) == 0 &&
        name[name.size() - p.size() - 1] == '.')
      return true;
  }
  return false;
}

// For TLS, https_proxy is tried before all_proxy; otherwise only all_proxy is read. A lowercase
// name wins unless it is unset or empty. No URL gives empty settings, a bad URL returns its error,
// and no_proxy fills the bypass list.
Expected<ProxySettings> ProxyFromEnvironment(bool tls, const std::function<const char*(const char*)>& getenv) {
  const auto value = [&](const char* lower, const char* upper) -> std::string {
    const char* v = getenv(lower);
    if (!v || !*v) v = getenv(upper);
    return v ? v : "";
  };
  std::string url = tls ? value("https_proxy", "HTTPS_PROXY") : std::string();
  if (url.empty()) url = value("all_proxy", "ALL_PROXY");
  if (url.empty()) return ProxySettings{};
  Expected<ProxySettings> p = ParseProxyUrl(url);
  if (!p) return p;
  p->Bypass = SplitBypassList(value("no_proxy", "NO_PROXY"));
  return p;
}

// Returns why a host cannot go on a CONNECT line, or empty when it can; blanks, control characters
// and DEL would break the request line.
std::string UnsendableConnectHost(std::string_view host) {
  if (host.empty()) return "no host to CONNECT to";
  for (const char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
      return "the host \"" + Printable(host) + "\" holds a line break, a blank or a control character";
  return {};
}

// Splits a Proxy-Authenticate value into challenges. Commas inside quoted strings do not split,
// and name=value elements join the challenge before them; e.g. 'Digest realm="x", nonce="y",
// Basic' gives 'Digest realm="x", nonce="y"' and 'Basic'. A parameter with no challenge before it
// is dropped.
std::vector<std::string> SplitChallenges(std::string_view value) {
  // The elements between commas outside quoted strings.
  std::vector<std::string_view> elements;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || (!quoted && value[i] == ',')) {
      elements.push_back(value.substr(start, i - start));
      start = i + 1;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (quoted && value[i] == '\\') {
      ++i;  // an escaped character, a quote too
    }
  }
  const auto isTokenChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  std::vector<std::string> out;
  for (std::string_view e : elements) {
    e = Trimmed(e);
    if (e.empty()) continue;
    std::size_t n = 0;
    while (n < e.size() && isTokenChar(e[n])) ++n;
    std::size_t after = n;
    while (after < e.size() && (e[after] == ' ' || e[after] == '\t')) ++after;
    // "name=value" (blanks around "=" allowed) is a parameter of the
    // challenge before it; anything else begins a challenge.
    const bool parameter = n > 0 && after < e.size() && e[after] == '=';
    if (!parameter) out.emplace_back(e);
    else if (!out.empty()) out.back() += ", " + std::string(e);
  }
  return out;
}

// Host and port form both the request target and the Host header, with an IPv6 host bracketed; the
// authorization line is added only when one is given, and the blank line ends the headers.
std::string ConnectRequest(const std::string& host, std::uint16_t port, const std::string& authorization) {
  const std::string target =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
  return request + "Proxy-Connection: Keep-Alive\r\n\r\n";
}

bool ParseStatusLine(std::string_view line, ProxyAnswer& answer) {
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line.find(' ') == std::string_view::npos) return false;
  const std::size_t space = line.find(' ');
  const std::string_view code = line.substr(space + 1, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (line.size() > space + 4 && line[space + 4] != ' ') return false;
  answer.Status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  answer.Reason = line.size() > space + 5 ? std::string(line.substr(space + 5)) : std::string();
  return true;
}

namespace {

bool StartsWithLower(std::string_view text, std::string_view lowerPrefix) {
  // The prefix must already be lowercase; only the text is lowered.
  return text.size() >= lowerPrefix.size() && Lower(text.substr(0, lowerPrefix.size())) == lowerPrefix;
}

// A Windows proxy list as messages show it: each entry as Shown shows a
// URL.
std::string ShownList(std::string_view list) {
  // Splits at ';', keeps each "scheme=" prefix as is and masks the address that follows it.
  std::string out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    std::string_view entry = list.substr(start, end - start);
    if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
      out += std::string(entry.substr(0, eq + 1));
      entry.remove_prefix(eq + 1);
    }
    out += Shown(entry);
    // ';' goes only between entries, so the list keeps its shape.
    if (end < list.size()) out += ';';
    start = end + 1;
  }
  return out;
}

// One proxy of a Windows list: "HOST[:PORT]", maybe after "http://"; port 80
// when none is given.
Expected<ProxySettings> WindowsProxyAddress(std::string_view entry, std::string_view list) {
  std::string_view address = entry;
  if (StartsWithLower(address, "http://")) address.remove_prefix(7);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.empty()) return Error::Fail("the proxy setting \"" + ShownList(list) + "\" has an empty entry");
  const std::size_t close = address.rfind(']');
  const std::size_t colon = address.rfind(':');
  // A ':' counts as a port separator only after a closing ']', or, unbracketed, when it is the
  // only ':'. So "p:8080" keeps its port, while a bare "::1" gets ":80" and parses as host ::1.
  const bool hasPort = colon != std::string_view::npos && (close == std::string_view::npos || colon > close) &&
                       (address.front() == '[' || address.find(':') == colon);
  // ParseProxyUrl does the rest, so credentials and brackets are handled as in a URL.
  Expected<ProxySettings> p = ParseProxyUrl(std::string(address) + (hasPort ? "" : ":80"));
  if (!p) return Error::Fail("the proxy setting \"" + ShownList(list) + "\" names no proxy I can use: " +
                             p.error().Message());
  return p;
}

// Whether a pattern with "*" for any characters matches the whole text.
bool Matches(std::string_view pattern, std::string_view text) {
  // Backtracks to the last '*' on a mismatch, letting it take one more character and resuming from
  // there; '?' matches any single character. E.g. "*.corp" matches "a.b.corp".
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The lowered first word of a challenge, e.g. "basic" from "Basic realm=x".
std::string SchemeOf(std::string_view challenge) {
  challenge = Trimmed(challenge);
  return Lower(challenge.substr(0, challenge.find(' ')));
}

}  // namespace

// Reads a ';'-separated list in the Windows proxy setting or PAC answer form and returns the first
// usable proxy for the wanted scheme; "DIRECT" or the end of the list means no proxy. E.g.
// "http=p1:80;https=p2:8080" with tls gives p2:8080.
Expected<ProxySettings> ProxyFromWindowsList(std::string_view list, bool tls) {
  const std::string wanted = tls ? "https" : "http";
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    std::string_view entry = Trimmed(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    // Entries are taken in order, so a DIRECT before any proxy wins.
    if (Lower(entry) == "direct") return ProxySettings{};
    // PAC form "PROXY host:port".
    if (StartsWithLower(entry, "proxy ")) return WindowsProxyAddress(Trimmed(entry.substr(6)), list);
    // SOCKS and HTTPS proxies of a PAC answer: not spoken here.
    if (entry.find(' ') != std::string_view::npos && entry.find('=') == std::string_view::npos &&
        (StartsWithLower(entry, "socks") || StartsWithLower(entry, "https ")))
      continue;
    if (const std::size_t eq = entry.find('='); eq != std::string_view::npos) {
      // An entry for the other scheme is skipped; an entry without '=' serves both.
      if (Lower(Trimmed(entry.substr(0, eq))) != wanted) continue;
      entry = Trimmed(entry.substr(eq + 1));
    }
    // Several proxies separated by blanks: the first.
    entry = entry.substr(0, entry.find_first_of(" \t"));
    if (!entry.empty()) return WindowsProxyAddress(entry, list);
  }
  return ProxySettings{};
}

bool WindowsProxyBypassed(std::string_view host, std::uint16_t port, std::string_view list) {
  std::string name = Lower(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const bool v6 = name.find(':') != std::string::npos;
  const std::string bracketed = v6 ? "[" + name + "]" : name;
  const std::string withPort = bracketed + ":" + std::to_string(port);
  for (std::string entry : SplitBypassList(list)) {
    entry = Lower(Trimmed(entry));
    if (entry == "<local>") {
      if (!v6 && name.find('.') == std::string::npos) return true;
      continue;
    }
    for (const char* scheme : {"http://", "https://"})
      if (entry.rfind(scheme, 0) == 0) entry.erase(0, std::string_view(scheme).size());
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (entry.empty()) continue;
    if (Matches(entry, name) || Matches(entry, bracketed) || Matches(entry, withPort)) return true;
  }
  return false;
}

// Returns the first scheme, in the caller's order of preference, that the proxy offers, spelled as
// in preferred; empty when none is offered.
std::string OfferedScheme(const ProxyAnswer& answer, const std::vector<std::string>& preferred) {
  for (const std::string& scheme : preferred)
    for (const std::string& c : answer.Challenges)
      if (SchemeOf(c) == Lower(scheme)) return scheme;
  return {};
}

// Uses the first challenge of the scheme. With nothing after the scheme name the result is an
// empty string; otherwise it is the Base64-decoded rest, or nullopt when that rest is not Base64.
// A scheme that is not offered also gives nullopt.
std::optional<std::string> ChallengeToken(const ProxyAnswer& answer, std::string_view scheme) {
  for (const std::string& c : answer.Challenges) {
    if (SchemeOf(c) != Lower(scheme)) continue;
    const std::string_view whole = Trimmed(c);
    const std::size_t space = whole.find(' ');
    if (space == std::string_view::npos) return std::string();
    return Base64Decode(Trimmed(whole.substr(space + 1)));
  }
  return std::nullopt;
}

}  // namespace vexl
