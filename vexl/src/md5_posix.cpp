// MD5 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "vexl/md5.h"

namespace vexl {

MD5Digest MD5(const void* data, std::size_t size) {
  MD5Digest out{};
  unsigned int length = 0;
  EVP_Digest(data, size, out.data(), &length, EVP_md5(), nullptr);
  return out;
}

}  // namespace vexl
