// The user's decimal separator on Windows: the locale settings.
#include <windows.h>

#include <string>

namespace vexl {

std::string DecimalSeparator() {
  wchar_t buf[8] = {};
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, 8) > 1) {
    std::string out;
    for (const wchar_t* p = buf; *p; ++p) out += *p < 0x80 ? char(*p) : '.';
    return out;
  }
  return ".";
}

}  // namespace vexl
