// Pins of a server's key: "sha256:" and the SHA-256 of the key's
// SubjectPublicKeyInfo, in base64 (as curl and browsers print it) or in
// hexadecimal. The host check's rules, written out for the builds whose
// TLS library leaves the name to us (SChannel).
#include "vexl/tls.h"

#include <asio.hpp>

#include "vexl/hex.h"
#include "vexl/text.h"

namespace vexl {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  for (int i = 0; i < 64; ++i)
    if (kBase64[i] == c) return i;
  return -1;
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> ParsePin(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() < kPrefix.size() || !SameText(text.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  text.remove_prefix(kPrefix.size());
  std::array<std::uint8_t, 32> digest{};
  if (text.size() == 64) {
    const std::optional<std::string> bytes = FromHex(text);
    if (!bytes) return std::nullopt;
    for (std::size_t i = 0; i < 32; ++i) digest[i] = std::uint8_t((*bytes)[i]);
    return digest;
  }
  // 32 bytes are 43 base64 digits and one "=".
  if (text.size() == 44 && text[43] == '=') text.remove_suffix(1);
  if (text.size() != 43) return std::nullopt;
  std::uint32_t bits = 0;
  int nbits = 0;
  std::size_t out = 0;
  for (const char c : text) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | std::uint32_t(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      if (out < 32) digest[out++] = std::uint8_t((bits >> nbits) & 0xFF);
    }
  }
  // The last digit's two spare bits are zero in a canonical text.
  if (out != 32 || (bits & ((1u << nbits) - 1)) != 0) return std::nullopt;
  return digest;
}

namespace {

// Whether one DNS name of a certificate (or its common name) is for the
// host name (in lower case).
bool NameMatches(std::string_view pattern, const std::string& host) {
  const std::string p = LowerAscii(pattern);
  if (p.empty() || host.empty()) return false;
  if (p.find('*') == std::string::npos) return p == host;
  // "*." and at least two labels after it; no other "*" anywhere.
  if (p.size() < 3 || p[0] != '*' || p[1] != '.' || p.find('*', 1) != std::string::npos) return false;
  const std::string_view rest = std::string_view(p).substr(1);  // ".example.com"
  if (rest.find('.', 1) == std::string_view::npos || rest.back() == '.') return false;
  const std::size_t dot = host.find('.');
  return dot != std::string::npos && dot > 0 && std::string_view(host).substr(dot) == rest;
}

}  // namespace

std::string UncheckableHost(std::string_view host) {
  if (host.empty()) return "no host name to check the server's certificate against";
  if (host.find('%') != std::string_view::npos)
    return "the address " + std::string(host) + " has a zone index, which no certificate names";
  for (const char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
      return "the host name \"" + Printable(host) + "\" holds a blank or a control character";
  if (host.find('*') != std::string_view::npos) return "the host name " + std::string(host) + " holds a wildcard";
  if (host.front() == '.' || host.find("..") != std::string_view::npos)
    return "the host name " + std::string(host) + " has an empty label";
  return {};
}

HostMatch MatchCertificateHost(std::string_view host, const CertificateNames& names) {
  if (!UncheckableHost(host).empty()) return HostMatch::Differs;
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    std::string bytes;
    if (address.is_v4()) {
      const auto b = address.to_v4().to_bytes();
      bytes.assign(b.begin(), b.end());
    } else {
      const auto b = address.to_v6().to_bytes();
      bytes.assign(b.begin(), b.end());
    }
    for (const std::string& a : names.Addresses)
      if (a == bytes) return HostMatch::Matches;
    return HostMatch::Differs;
  }
  const std::string name = LowerAscii(host);
  for (const std::string& d : names.Dns)
    if (NameMatches(d, name)) return HostMatch::Matches;
  if (names.Dns.empty() && NameMatches(names.CommonName, name)) return HostMatch::Matches;
  return HostMatch::Differs;
}

std::string WithTlsPort(const std::string& server) {
  const std::size_t colon = server.rfind(':'), bracket = server.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) return server;
  return server + ":" + std::to_string(kDefaultTlsPort);
}

std::string PinText(const std::array<std::uint8_t, 32>& digest) {
  std::string out = "sha256:";
  std::uint32_t bits = 0;
  int nbits = 0;
  for (const std::uint8_t b : digest) {
    bits = (bits << 8) | b;
    nbits += 8;
    while (nbits >= 6) {
      nbits -= 6;
      out.push_back(kBase64[(bits >> nbits) & 0x3F]);
    }
  }
  if (nbits > 0) out.push_back(kBase64[(bits << (6 - nbits)) & 0x3F]);
  return out + "=";
}

}  // namespace vexl
