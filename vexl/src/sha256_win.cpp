// SHA-256 through Windows CNG (the hash object interface, present since
// Windows Vista).
#include <windows.h>
#include <bcrypt.h>

#include "vexl/hex.h"
#include "vexl/sha256.h"

namespace vexl {

// The algorithm provider lives as long as the object. Start destroys any previous hash object
// before creating a new one, which is how Reset restarts. NTSTATUS values below zero are failures.
struct Sha256::State {
  BCRYPT_ALG_HANDLE Algorithm = nullptr;
  BCRYPT_HASH_HANDLE Hash = nullptr;
  bool Good = false;
  State() {
    if (BCryptOpenAlgorithmProvider(&Algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) Algorithm = nullptr;
  }
  ~State() {
    Drop();
    if (Algorithm) BCryptCloseAlgorithmProvider(Algorithm, 0);
  }
  void Drop() {
    if (Hash) BCryptDestroyHash(Hash);
    Hash = nullptr;
  }
  void Start() {
    Drop();
    Good = Algorithm && BCryptCreateHash(Algorithm, &Hash, nullptr, 0, nullptr, 0, 0) >= 0;
    if (!Good) Hash = nullptr;
  }
};

Sha256::Sha256() : FState(std::make_unique<State>()) { FState->Start(); }
Sha256::~Sha256() = default;

void Sha256::Reset() { FState->Start(); }

void Sha256::Update(const void* data, std::size_t size) {
  const auto* p = static_cast<const UCHAR*>(data);
  while (FState->Good && size > 0) {
    // BCryptHashData takes a ULONG length, so input is fed in pieces of at most 0x40000000 bytes
    // (1 GiB). For example, 3 GiB takes three calls. A failed piece stops the loop.
    const ULONG n = size > 0x40000000 ? 0x40000000 : ULONG(size);
    FState->Good = BCryptHashData(FState->Hash, const_cast<PUCHAR>(p), n, 0) >= 0;
    p += n;
    size -= n;
  }
}

std::string Sha256::FinishHex() {
  if (!FState->Good) return {};
  FState->Good = false;
  UCHAR md[32];
  // The hash object is destroyed whether or not finishing worked, so Reset is needed before the
  // object is used again.
  const bool done = BCryptFinishHash(FState->Hash, md, sizeof md, 0) >= 0;
  FState->Drop();
  return done ? ToHex(md, sizeof md) : std::string();
}

}  // namespace vexl

namespace vexl {

// Fills the buffer in one call from the system's preferred generator. A negative status becomes an
// error that carries that status.
Expected<std::string> RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), ULONG(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) return Error::System("cannot read the system's random source", std::int32_t(status));
  return out;
}

}  // namespace vexl
