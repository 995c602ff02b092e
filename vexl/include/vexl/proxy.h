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
// Proxy-Authorization, or empty). The host must have passed
// UnsendableConnectHost.
std::string ConnectRequest(const std::string& host, std::uint16_t port, const std::string& authorization);

// Why a host cannot go into a CONNECT request (a line break would end the
// request line and start headers of the host's own making; a blank or
// another control character would end the target), or empty when it can.
std::string UnsendableConnectHost(std::string_view host);

// What a proxy's answer may hold: header lines (each at most the
// connection's line limit), challenges of one 407, and bytes of a 407's
// body read past on a kept-alive connection (a larger one is left with its
// connection). The whole exchange, every leg and connection of it, ends
// within the time-out given to ConnectThrough.
inline constexpr int kMaxProxyHeaderLines = 100;
inline constexpr std::size_t kMaxProxyChallenges = 16;
inline constexpr std::int64_t kMaxProxyBody = 1 << 20;

// The challenges of one Proxy-Authenticate value, which may hold several
// separated by commas ("Negotiate, Basic realm=\"corp\""): each one its
// scheme with what follows it, its parameters joined by ", "; commas
// inside quoted strings do not separate.
std::vector<std::string> SplitChallenges(std::string_view value);

// Parses an answer's status line ("HTTP/1.1 407 Proxy Authentication
// Required"); false when it is none.
bool ParseStatusLine(std::string_view line, ProxyAnswer& answer);

// --- The proxy Windows is set to use ----------------------------------------
//
// Windows keeps a proxy as a list: "HOST:PORT" for every scheme, or per
// scheme "http=HOST:PORT;https=HOST:PORT" (socks= and ftp= entries are for
// others), or what a PAC script answers: "PROXY HOST:PORT; DIRECT". The
// first entry that applies wins; DIRECT, or nothing that applies, means a
// direct connection. A connection inside TLS goes as an https:// address
// would, a plain one as http://. A proxy without a port is on port 80.
// The answer's Host is empty for a direct connection.
Expected<ProxySettings> ProxyFromWindowsList(std::string_view list, bool tls);

// Whether Windows' bypass list (the "Exceptions" of the Internet settings:
// entries separated by ";", "*" standing for any characters, matched against
// the host and against "HOST:PORT", ignoring letter case, an optional
// "http://" or "https://" before them; "<local>" for every name without a
// dot) sends a host directly. Loopback is not bypassed by itself.
bool WindowsProxyBypassed(std::string_view host, std::uint16_t port, std::string_view list);

// A 407's challenges, read for an authenticator of several legs: the first
// of the schemes preferred that the proxy offers (empty: none), and the
// token a challenge of a scheme carries, base64-decoded ("" when the
// challenge is the bare scheme, nothing when the scheme is not offered or
// its token is no base64).
std::string OfferedScheme(const ProxyAnswer& answer, const std::vector<std::string>& preferred);
std::optional<std::string> ChallengeToken(const ProxyAnswer& answer, std::string_view scheme);
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

#ifdef _WIN32
// The proxy Windows is set to use for HOST:PORT: the user's Internet
// settings (a PAC file named there, or found by automatic detection, then
// the proxy and exceptions typed in), or where the user has none (a
// service, a scheduled task) the machine's WinHTTP setting. Its 407s are
// answered with the user's own logon (UserAuthenticator). source, if
// given, says where the answer came from, for the log.
Expected<ProxySettings> WindowsProxyFor(const std::string& host, std::uint16_t port, bool tls,
                                        std::string* source = nullptr);

// Answers a proxy's 407 as the user who runs the program, without asking:
// Negotiate, else NTLM, through Windows' security packages, in as many legs
// as the package needs. A proxy that takes only Basic is refused (there is
// no password to give without asking the user; inside TLS or not).
std::unique_ptr<ProxyAuthenticator> UserAuthenticator(const std::string& proxyHost, bool tls);
#endif

}  // namespace vexl
