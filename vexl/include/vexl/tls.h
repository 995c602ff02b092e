// Transport security: a connection's bytes inside TLS. The protocol's lines
// and blocks stay as they are; only the stream below them is enciphered.
//
// A client checks the server one of two ways:
//   - its certificate chain against the authorities of a PEM file (CaFile)
//     or, without one, the system's store, and the name it was reached by
//     against the certificate's names;
//   - or, with a pin, only that the server's public key is the pinned one
//     (the SHA-256 of its SubjectPublicKeyInfo): for a maker's own
//     authority or a self-signed certificate; chain, name and dates then
//     do not count.
// A pin, when one is set, is checked whatever else the settings say, in
// both builds; Insecure without a pin checks nothing, and a tool that
// offers it says so on every use.
//
// Servers (POSIX builds) hold their certificate and key in
// TlsServerCredentials; a new one may replace it at any time, and sessions
// that have started keep the one they began with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexl/error.h"

namespace vexl {

// The port of a "vexls://HOST" address that names none.
inline constexpr std::uint16_t kDefaultTlsPort = 6950;

// "HOST[:PORT]" of a vexls:// address with the port it names, or
// kDefaultTlsPort when it names none (a port follows the last colon
// outside an IPv6 host's brackets).
std::string WithTlsPort(const std::string& server);

struct TlsClientSettings {
  bool Enabled = false;
  // The name the certificate must carry; empty: the host connected to.
  std::string ServerName;
  // PEM file of the authorities to trust; empty: the system's store.
  std::string CaFile;
  // "sha256:" and the key's digest (base64 or 64 hexadecimal digits);
  // empty: no pin.
  std::string Pin;
  bool Insecure = false;
};

// The names a server's certificate carries, for the check of the host it
// was reached by.
struct CertificateNames {
  std::vector<std::string> Dns;        // DNS alternative names, as written
  std::vector<std::string> Addresses;  // IP alternative names: 4 or 16 bytes each
  std::string CommonName;              // the subject's common name
};

enum class HostMatch { Matches, Differs };

// Whether a certificate is for the host, by the rules both builds check by
// (OpenSSL's host check with partial wildcards refused, the same rules
// written out for SChannel): an IP address only against the IP names; a
// DNS name against the DNS names, ignoring the letter case of A to Z,
// where "*" may stand only as the whole leftmost label
// of a name with at least two labels after it and stands for exactly one
// label ("*.example.com" is for "files.example.com", never for
// "example.com", "a.files.example.com" or through "f*.example.com"); the
// common name only where the certificate has no DNS name at all.
HostMatch MatchCertificateHost(std::string_view host, const CertificateNames& names);

// Why a host cannot be checked against a certificate (an address with a
// zone index; a name with a blank, a control character, a wildcard or an
// empty label; no name at all), or empty when it can. A server reached by such a host is refused: no
// check of its name would be made.
std::string UncheckableHost(std::string_view host);

// The 32 bytes of a pin ("sha256:BASE64" or "sha256:HEX"), or nothing when
// the text is no pin.
std::optional<std::array<std::uint8_t, 32>> ParsePin(std::string_view text);
// "sha256:" and the base64 of a key's digest.
std::string PinText(const std::array<std::uint8_t, 32>& digest);

// A server's certificate chain and private key, loaded once; the
// connections that begin with it keep it alive.
class TlsServerCredentials {
 public:
  // Reads a PEM certificate file (the server's certificate, then any
  // intermediate ones) and its PEM private key, and checks that they belong
  // together.
  static Expected<std::shared_ptr<TlsServerCredentials>> Load(const std::string& certFile,
                                                              const std::string& keyFile);
  ~TlsServerCredentials();
  TlsServerCredentials(const TlsServerCredentials&) = delete;
  TlsServerCredentials& operator=(const TlsServerCredentials&) = delete;

  // The certificate's subject and end of validity, for the log.
  const std::string& Summary() const { return FSummary; }
  // The pin of the certificate's key ("sha256:BASE64").
  const std::string& Pin() const { return FPin; }
  // The library's own context (SSL_CTX on POSIX).
  void* Native() const { return FNative; }

 private:
  TlsServerCredentials() = default;
  void* FNative = nullptr;
  std::string FSummary;
  std::string FPin;
};

}  // namespace vexl
