// SHA-256 behind one function: OpenSSL's libcrypto natively, Windows CNG in
// the Windows build.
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

using SHA256Digest = std::array<std::uint8_t, 32>;

SHA256Digest SHA256(const void* data, std::size_t size);
// The digest as 64 lowercase hexadecimal digits.
std::string SHA256Hex(std::string_view data);
// The digest of a stream's bytes from its start; the stream is read to its
// end. An error names the read that failed.
Expected<SHA256Digest> SHA256Of(Stream& stream);

// An incremental digest (for streams and files too large to hold).
class SHA256Context {
 public:
  SHA256Context();
  ~SHA256Context();
  SHA256Context(const SHA256Context&) = delete;
  SHA256Context& operator=(const SHA256Context&) = delete;
  void Update(const void* data, std::size_t size);
  SHA256Digest Final();

 private:
  struct State;
  std::unique_ptr<State> FState;  // the platform unit defines it
};

}  // namespace vexl
