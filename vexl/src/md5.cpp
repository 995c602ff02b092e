#include "vexl/md5.h"

namespace vexl {

std::string DigestHex(const TQXDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string MD5Hex(std::string_view data) { return DigestHex(MD5(data.data(), data.size())); }

}  // namespace vexl
