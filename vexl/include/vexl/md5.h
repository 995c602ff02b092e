// MD5 (RFC 1321) behind one function: OpenSSL's libcrypto natively,
// Windows CNG in the Windows build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexl {

using MD5Digest = std::array<std::uint8_t, 16>;

// The digest of size bytes at data.
MD5Digest MD5(const void* data, std::size_t size);

// The digest of bytes given piece by piece: Add each, then Finish once.
class MD5Stream {
 public:
  MD5Stream();
  ~MD5Stream();
  MD5Stream(const MD5Stream&) = delete;
  MD5Stream& operator=(const MD5Stream&) = delete;
  void Add(const void* data, std::size_t size);
  MD5Digest Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// The digest as 32 lowercase hexadecimal digits.
std::string MD5Hex(std::string_view data);
std::string DigestHex(const MD5Digest& digest);

}  // namespace vexl
