// HTTP proxies: the settings, where they come from, and the pieces of a
// CONNECT exchange. The exchange itself runs on a connection
// (Connection::Tunnel).
#include "vexl/proxy.h"

#include <algorithm>
#include <cctype>

#include "vexl/hex.h"
#include "vexl/text.h"

namespace vexl {

namespace {

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                            std::uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kDigits[(v >> k) & 0x3F]);
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kDigits[(v >> 18) & 0x3F]);
    out.push_back(kDigits[(v >> 12) & 0x3F]);
    out.push_back(i + 1 < bytes.size() ? kDigits[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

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

class Basic final : public ProxyAuthenticator {
 public:
  Basic(std::string user, std::string password) : FUser(std::move(user)), FPassword(std::move(password)) {}
  std::optional<std::string> Answer(const ProxyAnswer& answer, std::string& why) override {
    if (FSent) {
      why = "it refused the Basic credentials of " + FUser;
      return std::nullopt;
    }
    const bool asked = std::any_of(answer.Challenges.begin(), answer.Challenges.end(),
                                   [](const std::string& c) { return Lower(c).rfind("basic", 0) == 0; });
    if (!asked) {
      why = "it does not take Basic credentials";
      return std::nullopt;
    }
    FSent = true;
    return "Basic " + Base64(FUser + ":" + FPassword);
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
  const bool v6 = Host.find(':') != std::string::npos;
  return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

Expected<ProxySettings> ParseProxyUrl(std::string_view url) {
  ProxySettings p;
  std::string_view rest = url;
  if (const std::size_t at = rest.find("://"); at != std::string_view::npos) {
    const std::string scheme = Lower(rest.substr(0, at));
    if (scheme != "http")
      return Error::Fail("the proxy " + std::string(url) + " is no http:// proxy (only HTTP proxies are spoken)");
    rest.remove_prefix(at + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos)
    return Error::Fail("the proxy " + std::string(url) + " has a path; give http://HOST:PORT");
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const std::size_t colon = credentials.find(':');
    p.User = PercentDecoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) p.Password = PercentDecoded(credentials.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest, port;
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
    if (!ParseUInt32(std::string(port), n) || n == 0 || n > 65535)
      return Error::Fail("the proxy " + std::string(url) + " has no port number 1 to 65535");
    p.Port = std::uint16_t(n);
  }
  return p;
}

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

}  // namespace vexl
