// OS error texts on Windows: GetLastError and FormatMessage, in English where
// the system has it so that logs read the same on every machine.
#include <windows.h>

#include "vexl/error.h"
#include "vexl/text.h"

namespace vexl {

std::int32_t LastSystemError() { return std::int32_t(GetLastError()); }

std::string SystemErrorText(std::int32_t code) {
  wchar_t* buf = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, DWORD(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = (n && buf) ? std::string(TrimRight(Narrow(buf))) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace vexl
