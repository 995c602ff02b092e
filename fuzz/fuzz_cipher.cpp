// Cipher texts from a peer: deciphering never fails, and a text it gives
// back enciphers to something that deciphers to the same text.
#include <cstdlib>
#include <cstring>

#include "vexl/cipher.h"
#include "vexl/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t id = 0;
  std::memcpy(&id, data, 8);
  const std::string text(reinterpret_cast<const char*>(data + 8), size - 8);
  const std::string plain = vexl::DecryptString(text, id);
  if (vexl::Utf16Length(text) > 16 && !plain.empty()) {
    if (vexl::DecryptString(vexl::EncryptString(plain, id), id) != plain) std::abort();
  }
  return 0;
}
