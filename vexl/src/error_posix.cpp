// OS error texts on POSIX: errno and strerror.
#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include "vexl/error.h"

namespace vexl {

std::int32_t LastSystemError() { return errno; }

std::string SystemErrorText(std::int32_t code) {
  char buf[256];
  // The GNU strerror_r returns its text, the XSI one fills the buffer.
  const auto r = strerror_r(code, buf, sizeof buf);
  if constexpr (std::is_same_v<decltype(r), int>) return r == 0 ? std::string(buf) : "error " + std::to_string(code);
  else return r ? std::string(r) : "error " + std::to_string(code);
}

}  // namespace vexl
