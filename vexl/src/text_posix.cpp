// Code pages natively: the system's text is UTF-8.
#include "vexl/text.h"

namespace vexl {

std::string ToCodePage(std::string_view utf8, CodePage, bool* lossless) {
  if (lossless) *lossless = true;
  return std::string(utf8);
}

std::string FromCodePage(std::string_view bytes, CodePage) {
  return IsValidUtf8(bytes) ? std::string(bytes) : Utf16ToUtf8(Utf8ToUtf16(bytes));
}

}  // namespace vexl
