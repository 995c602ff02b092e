// MD5 through Windows CNG (the hash object interface, present since
// Windows Vista).
#include <windows.h>
#include <bcrypt.h>

#include "vexl/md5.h"

namespace vexl {

MD5Digest MD5(const void* data, std::size_t size) {
  MD5Digest out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_MD5_ALGORITHM, nullptr, 0) < 0) return out;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0) {
    const auto* p = static_cast<const UCHAR*>(data);
    while (size > 0) {
      const ULONG n = size > 0x40000000 ? 0x40000000 : ULONG(size);
      BCryptHashData(hash, const_cast<PUCHAR>(p), n, 0);
      p += n;
      size -= n;
    }
    BCryptFinishHash(hash, out.data(), ULONG(out.size()), 0);
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

}  // namespace vexl
