// Key-material files a deployment gives the server and the client: reading
// one gives valid tables or says why not, and tables it accepts encipher
// and decipher strings and key arrays like the defaults do.
#include <cstdlib>
#include <string>

#include "vexl/cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vexl::KeyMaterial keys = vexl::KeyMaterial::Defaults();
  std::string why;
  if (!vexl::ParseKeyMaterial(text, keys, why)) {
    if (why.empty()) std::abort();
    return 0;
  }
  if (!keys.Valid()) std::abort();
  vexl::TQXEncryptArray array{};
  vexl::SetEncryptArray(&array, "key text", vexl::kIdentityEncr, keys);
  vexl::SetEncryptArray(&array, "key text", vexl::kIdentityLegacy, keys);
  const std::string plain = "p\xC3\xA4ssword";
  if (vexl::DecryptString(vexl::EncryptString(plain, 77, keys), 77, keys) != plain) std::abort();
  return 0;
}
