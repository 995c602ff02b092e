// SHA-256 (FIPS 180-4) fed piece by piece: OpenSSL's libcrypto natively,
// Windows CNG in the Windows build. It gives the digests that a catalogue
// lists of its contents and that its signature covers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vexl/error.h"

namespace vexl {

class Stream;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds size bytes at data.
  void Update(const void* data, std::size_t size);
  // The digest of everything added, as 64 lowercase hexadecimal digits;
  // empty when the platform could not compute it. The object is spent
  // afterwards (Reset starts again).
  std::string FinishHex();
  // Starts a new digest.
  void Reset();

  // One whole block of bytes.
  static std::string Hex(std::string_view data);

 private:
  struct State;
  std::unique_ptr<State> FState;
};

// The digest as bytes, for the signed forms that carry it.
using SHA256Digest = std::array<std::uint8_t, 32>;

SHA256Digest SHA256(const void* data, std::size_t size);
// The digest as 64 lowercase hexadecimal digits.
std::string SHA256Hex(std::string_view data);
// The digest of a stream's bytes from its start; the stream is read to its
// end. An error names the read that failed.
Expected<SHA256Digest> SHA256Of(Stream& stream);

// Sha256 giving bytes (a digest the platform could not compute is all
// zeros, which no content has).
class SHA256Context {
 public:
  void Update(const void* data, std::size_t size) { FDigest.Update(data, size); }
  SHA256Digest Final();

 private:
  Sha256 FDigest;
};

// HMAC-SHA-256 (RFC 2104) of data under key, as 64 lowercase hexadecimal
// digits.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// size bytes from the system's random source; an error when it gives none.
Expected<std::string> RandomBytes(std::size_t size);

}  // namespace vexl
