// SHA-256 through Windows CNG (the hash object interface).
#include <windows.h>
#include <bcrypt.h>

#include "vexl/sha256.h"

namespace vexl {

struct SHA256Context::State {
  BCRYPT_ALG_HANDLE Algorithm = nullptr;
  BCRYPT_HASH_HANDLE Hash = nullptr;
  ~State() {
    if (Hash) BCryptDestroyHash(Hash);
    if (Algorithm) BCryptCloseAlgorithmProvider(Algorithm, 0);
  }
};

SHA256Context::SHA256Context() : FState(std::make_unique<State>()) {
  if (BCryptOpenAlgorithmProvider(&FState->Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) {
    FState->Algorithm = nullptr;
    return;
  }
  if (BCryptCreateHash(FState->Algorithm, &FState->Hash, nullptr, 0, nullptr, 0, 0) < 0) FState->Hash = nullptr;
}

SHA256Context::~SHA256Context() = default;

void SHA256Context::Update(const void* data, std::size_t size) {
  if (!FState->Hash) return;
  const auto* p = static_cast<const UCHAR*>(data);
  while (size > 0) {
    const ULONG n = size > 0x40000000 ? 0x40000000 : ULONG(size);
    BCryptHashData(FState->Hash, const_cast<PUCHAR>(p), n, 0);
    p += n;
    size -= n;
  }
}

SHA256Digest SHA256Context::Final() {
  SHA256Digest out{};
  if (FState->Hash) BCryptFinishHash(FState->Hash, out.data(), ULONG(out.size()), 0);
  return out;
}

}  // namespace vexl
