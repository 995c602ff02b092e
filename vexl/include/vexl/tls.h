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
// Insecure checks nothing; a tool that offers it says so on every use.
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
