// MD5 through Windows CNG (the hash object interface, present since
// Windows Vista).
#include <windows.h>
#include <bcrypt.h>

#include "vexl/md5.h"

namespace vexl {

MD5Digest MD5(const void* data, std::size_t size) {
  MD5Digest out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  // A negative status means failure; the zero-filled digest is returned with no handle to close.
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) return out;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0) {
    const auto* p = static_cast<const UCHAR*>(data);
    while (size > 0) {
      // BCryptHashData takes a ULONG length, so input is fed in pieces of at most 0x40000000
      // bytes; e.g. 3 GiB goes in three calls of 1 GiB.
      const ULONG n = size > 0x40000000 ? 0x40000000 : ULONG(size);
      BCryptHashData(hash, const_cast<PUCHAR>(p), n, 0);
      p += n;
      size -= n;
    }
    BCryptFinishHash(hash, out.data(), ULONG(out.size()), 0);
    BCryptDestroyHash(hash);
  }
  // Reached on both paths, also when the hash object could not be created.
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

struct MD5Stream::Impl {
  BCRYPT_ALG_HANDLE Alg = nullptr;
  BCRYPT_HASH_HANDLE Hash = nullptr;
  // Either handle may be null when the constructor stopped early; only the ones set are released,
  // the hash before its provider.
  ~Impl() {
    if (Hash) BCryptDestroyHash(Hash);
    if (Alg) BCryptCloseAlgorithmProvider(Alg, 0);
  }
};

MD5Stream::MD5Stream() : FImpl(std::make_unique<Impl>()) {
  if (BCryptOpenAlgorithmProvider(&FImpl->Alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) {
    // Cleared so that the destructor releases nothing and Hash stays null.
    FImpl->Alg = nullptr;
    return;
  }
  // With Hash null, Add is ignored and Finish returns the zero-filled digest.
  if (BCryptCreateHash(FImpl->Alg, &FImpl->Hash, nullptr, 0, nullptr, 0, 0) < 0) FImpl->Hash = nullptr;
}

MD5Stream::~MD5Stream() = default;

void MD5Stream::Add(const void* data, std::size_t size) {
  if (!FImpl->Hash) return;
  const auto* p = static_cast<const UCHAR*>(data);
  while (size > 0) {
    // Same ULONG chunking as the one-shot MD5.
    const ULONG n = size > 0x40000000 ? 0x40000000 : ULONG(size);
    BCryptHashData(FImpl->Hash, const_cast<PUCHAR>(p), n, 0);
    p += n;
    size -= n;
  }
}

MD5Digest MD5Stream::Finish() {
  MD5Digest out{};
  if (FImpl->Hash) BCryptFinishHash(FImpl->Hash, out.data(), ULONG(out.size()), 0);
  return out;
}

}  // namespace vexl
