// SHA-256 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "vexl/sha256.h"

namespace vexl {

struct SHA256Context::State {
  EVP_MD_CTX* Context = nullptr;
  ~State() { EVP_MD_CTX_free(Context); }
};

SHA256Context::SHA256Context() : FState(std::make_unique<State>()) {
  FState->Context = EVP_MD_CTX_new();
  if (FState->Context) EVP_DigestInit_ex(FState->Context, EVP_sha256(), nullptr);
}

SHA256Context::~SHA256Context() = default;

void SHA256Context::Update(const void* data, std::size_t size) {
  if (FState->Context && size > 0) EVP_DigestUpdate(FState->Context, data, size);
}

SHA256Digest SHA256Context::Final() {
  SHA256Digest out{};
  unsigned int length = 0;
  if (FState->Context) EVP_DigestFinal_ex(FState->Context, out.data(), &length);
  return out;
}

}  // namespace vexl
