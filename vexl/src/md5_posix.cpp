// MD5 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "vexl/md5.h"

namespace vexl {

MD5Digest MD5(const void* data, std::size_t size) {
  MD5Digest out{};
  unsigned int length = 0;
  // EVP_Digest runs init, update and final in one call; its result is not checked, and out starts
  // zero-filled.
  EVP_Digest(data, size, out.data(), &length, EVP_md5(), nullptr);
  return out;
}

struct MD5Stream::Impl {
  // Null when the context cannot be allocated; every member then checks it and does nothing, so
  // Finish returns the zero-filled digest.
  EVP_MD_CTX* Context = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(Context); }
};

MD5Stream::MD5Stream() : FImpl(std::make_unique<Impl>()) {
  if (FImpl->Context) EVP_DigestInit_ex(FImpl->Context, EVP_md5(), nullptr);
}

MD5Stream::~MD5Stream() = default;

void MD5Stream::Add(const void* data, std::size_t size) {
  if (FImpl->Context) EVP_DigestUpdate(FImpl->Context, data, size);
}

MD5Digest MD5Stream::Finish() {
  MD5Digest out{};
  unsigned int length = 0;
  // Finishing closes the digest; the context is freed only with Impl.
  if (FImpl->Context) EVP_DigestFinal_ex(FImpl->Context, out.data(), &length);
  return out;
}

}  // namespace vexl
