// Code pages on Windows: the system's ANSI and OEM code pages, converted
// without best-fit substitution so that no character turns into a look-alike
// that means something else.
#include <windows.h>

#include "vexl/text.h"

namespace vexl {

namespace {
UINT CodePageId(CodePage page) { return page == CodePage::Oem ? CP_OEMCP : CP_ACP; }
}  // namespace

std::string ToCodePage(std::string_view utf8, CodePage page, bool* lossless) {
  if (lossless) *lossless = true;
  const std::wstring w = Wide(utf8);
  if (w.empty()) return {};
  const UINT cp = CodePageId(page);
  // Code pages that take no flags (the UTF ones and a few others) refuse
  // WC_NO_BEST_FIT_CHARS; they are lossless.
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(cp, flags, w.data(), int(w.size()), nullptr, 0, nullptr, &usedDefault);
  if (n <= 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    n = WideCharToMultiByte(cp, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  }
  std::string out(std::size_t(n > 0 ? n : 0), '\0');
  if (n > 0) {
    usedDefault = FALSE;
    WideCharToMultiByte(cp, flags, w.data(), int(w.size()), out.data(), n, flags ? "?" : nullptr,
                        flags ? &usedDefault : nullptr);
  }
  if (lossless) *lossless = n > 0 && !usedDefault;
  return out;
}

std::string FromCodePage(std::string_view bytes, CodePage page) {
  if (bytes.empty()) return {};
  const UINT cp = CodePageId(page);
  const int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  std::wstring w(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), w.data(), n);
  return Narrow(w);
}

}  // namespace vexl
