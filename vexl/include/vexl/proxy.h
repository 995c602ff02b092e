// Reaching a server through an HTTP proxy: a "CONNECT host:port" tunnel,
// then the protocol (or TLS and then the protocol) inside it as on a
// direct connection.
//
// The proxy may ask for credentials (407). Basic credentials come from the
// settings; a Windows program adds the user's own (Negotiate, NTLM) through
// an authenticator of its own. Every failure names the proxy and what it
// answered: "proxy 10.0.0.1:3128 answered 403 to CONNECT files.example:6950".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl/error.h"

namespace vexl {

// One proxy's answer to a CONNECT: its status, reason and the values of
// its Proxy-Authenticate headers.
struct ProxyAnswer {
  int Status = 0;
  std::string Reason;
  std::vector<std::string> Challenges;
};

// Answers a proxy's 407: given the answer, the value of the
// Proxy-Authorization header to send with the next CONNECT, or nothing to
// give up (why then says why). Called again with each further 407 of the
// same exchange (a challenge in several legs).
class ProxyAuthenticator {
 public:
  virtual ~ProxyAuthenticator() = default;
  virtual std::optional<std::string> Answer(const ProxyAnswer& answer, std::string& why) = 0;
  // The scheme it speaks, for messages ("Basic", "Negotiate").
  virtual std::string Scheme() const = 0;
};

// Basic credentials; offered only where the proxy asks for Basic.
std::unique_ptr<ProxyAuthenticator> BasicAuthenticator(std::string user, std::string password);

struct ProxySettings {
  // Empty host: a direct connection.
  std::string Host;
  std::uint16_t Port = 0;
  // Basic credentials (empty user: none).
  std::string User, Password;
  // Hosts reached directly, as curl's no_proxy reads them: "*" for all,
  // else names and addresses, a name also matching the names below it
  // ("example.com" and ".example.com" both match "files.example.com").
  std::vector<std::string> Bypass;
  // Makes the authenticator that answers a 407 (the user's own
  // credentials on Windows, say); null: Basic from User and Password, if
  // any.
  std::function<std::unique_ptr<ProxyAuthenticator>()> Authenticator;

  bool Enabled() const { return !Host.empty(); }
  // "HOST:PORT" for messages.
  std::string Address() const;
};

// Reads "http://[USER[:PASSWORD]@]HOST[:PORT][/]" (a bare "HOST[:PORT]" too;
// the port defaults to 1080 as curl's does); user and password are
// percent-decoded.
Expected<ProxySettings> ParseProxyUrl(std::string_view url);

// Whether a host is reached directly by the patterns (comma-separated, as
// no_proxy holds them, or one a string).
bool ProxyBypassed(std::string_view host, const std::vector<std::string>& patterns);
std::vector<std::string> SplitBypassList(std::string_view list);

// The proxy that the environment names for a connection, as curl reads it:
// inside TLS https_proxy (or HTTPS_PROXY), then all_proxy (ALL_PROXY); a
// plain connection all_proxy only; no_proxy (NO_PROXY) lists the hosts
// reached directly. getenv gives a variable's value or null.
Expected<ProxySettings> ProxyFromEnvironment(bool tls, const std::function<const char*(const char*)>& getenv);

// The request line and headers of a CONNECT (authorization: the value of
// Proxy-Authorization, or empty).
std::string ConnectRequest(const std::string& host, std::uint16_t port, const std::string& authorization);

// Parses an answer's status line ("HTTP/1.1 407 Proxy Authentication
// Required"); false when it is none.
bool ParseStatusLine(std::string_view line, ProxyAnswer& answer);

}  // namespace vexl
