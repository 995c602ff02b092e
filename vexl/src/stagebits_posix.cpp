// Stage bits on POSIX: the extended attribute "user.vexl.stages" holds them
// as a decimal number; a file without stage bits has no such attribute.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "vexl/stagebits.h"
#include "vexl/pathinfo.h"

namespace vexl {

namespace {
constexpr const char* kName = "user.vexl.stages";
constexpr std::uint32_t kBits = kAttrCompressed | kAttrEnciphered;
}  // namespace

std::uint32_t ReadStageBits(const std::string& path) {
  char value[16] = {};
  const ssize_t n = getxattr(path.c_str(), kName, value, sizeof(value) - 1);
  if (n <= 0) return 0;
  return std::uint32_t(std::strtoul(value, nullptr, 10)) & kBits;
}

bool WriteStageBits(const std::string& path, std::uint32_t bits) {
  bits &= kBits;
  if (bits == 0) return removexattr(path.c_str(), kName) == 0 || errno == ENODATA;
  const std::string value = std::to_string(bits);
  return setxattr(path.c_str(), kName, value.data(), value.size(), 0) == 0;
}

}  // namespace vexl
