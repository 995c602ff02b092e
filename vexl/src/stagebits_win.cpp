// Stage bits on Windows: the file attributes 0x1000 and 0x2000 themselves.
#include <windows.h>

#include "vexl/stagebits.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

namespace vexl {

namespace {
// The stage bits are kept within the file's own attribute word.
constexpr DWORD kBits = kAttrCompressed | kAttrEnciphered;
}  // namespace

std::uint32_t ReadStageBits(const std::string& path) {
  const DWORD a = GetFileAttributesW(Wide(path).c_str());
  return a == INVALID_FILE_ATTRIBUTES ? 0 : std::uint32_t(a & kBits);
}

bool WriteStageBits(const std::string& path, std::uint32_t bits) {
  const std::wstring p = Wide(path);
  const DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  // Other attributes are kept and only the stage bits replaced; the directory flag is dropped from
  // what is set.
  DWORD want = (a & ~kBits) | (bits & kBits);
  want &= ~DWORD(FILE_ATTRIBUTE_DIRECTORY);
  // An empty set becomes FILE_ATTRIBUTE_NORMAL, and an unchanged set skips the call.
  if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
  return want == a || SetFileAttributesW(p.c_str(), want) != 0;
}

}  // namespace vexl
