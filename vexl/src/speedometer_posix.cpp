// The user's decimal separator on POSIX: the C locale's numeric settings.
#include <clocale>
#include <string>

namespace vexl {

std::string DecimalSeparator() {
  const std::lconv* lc = std::localeconv();
  return lc && lc->decimal_point && *lc->decimal_point ? lc->decimal_point : ".";
}

}  // namespace vexl
