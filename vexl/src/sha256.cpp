#include "vexl/sha256.h"

namespace vexl {

std::string Sha256::Hex(std::string_view data) {
  Sha256 digest;
  digest.Update(data.data(), data.size());
  return digest.FinishHex();
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace vexl
