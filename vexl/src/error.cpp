/*
 * System appends the system's text for an error code to a message; Context puts what was being
 * done before a failed Error's message and leaves a success untouched.
 */
#include "vexl/error.h"

namespace vexl {

Error Error::System(std::string what) { return System(std::move(what), LastSystemError()); }

Error Error::System(std::string what, std::int32_t code) {
  what += ": ";
  what += SystemErrorText(code);
  return Error(std::move(what), code);
}

Error Error::Context(const std::string& doing) const& { return Error(*this).Context(doing); }

Error Error::Context(const std::string& doing) && {
  if (FFailed) FMessage = doing + ": " + FMessage;
  return std::move(*this);
}

}  // namespace vexl
