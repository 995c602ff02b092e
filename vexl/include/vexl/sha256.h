// SHA-256 (FIPS 180-4) fed piece by piece: OpenSSL's libcrypto natively,
// Windows CNG in the Windows build. It gives the digest of a whole payload
// that travels beside the transfer sub-protocol's own tail digest.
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

// A Sha256 on a thread of its own: Update copies the bytes and returns,
// so that a receiver digests what arrives without slowing its reading
// (at most 8 MiB wait to be digested; beyond that Update waits).
class Sha256Pipe {
 public:
  Sha256Pipe();
  ~Sha256Pipe();
  Sha256Pipe(const Sha256Pipe&) = delete;
  Sha256Pipe& operator=(const Sha256Pipe&) = delete;

  void Update(const void* data, std::size_t size);
  // Waits until everything handed over is digested: the digest as
  // Sha256::FinishHex gives it. The pipe is spent afterwards.
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> FState;
};

// True for 64 hexadecimal digits in lower case: the text form FinishHex
// gives and the only one a receiver compares with.
bool IsSha256Hex(std::string_view text);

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

}  // namespace vexl
