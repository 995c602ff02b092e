// SHA-256 through OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "vexl/hex.h"
#include "vexl/sha256.h"

namespace vexl {

// Good turns false after any failed call and after FinishHex. From then on Update does nothing and
// FinishHex returns empty until Reset restarts the context.
struct Sha256::State {
  EVP_MD_CTX* Context = EVP_MD_CTX_new();
  bool Good = false;
  ~State() { EVP_MD_CTX_free(Context); }
  void Start() { Good = Context && EVP_DigestInit_ex(Context, EVP_sha256(), nullptr) == 1; }
};

Sha256::Sha256() : FState(std::make_unique<State>()) { FState->Start(); }
Sha256::~Sha256() = default;

void Sha256::Reset() { FState->Start(); }

void Sha256::Update(const void* data, std::size_t size) {
  // Empty updates are skipped.
  if (FState->Good && size > 0) FState->Good = EVP_DigestUpdate(FState->Context, data, size) == 1;
}

std::string Sha256::FinishHex() {
  if (!FState->Good) return {};
  FState->Good = false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Anything other than a 32-byte digest yields an empty string.
  if (EVP_DigestFinal_ex(FState->Context, md, &length) != 1 || length != 32) return {};
  return ToHex(md, length);
}

}  // namespace vexl

namespace vexl {

// getrandom may return fewer bytes than asked, so it is called until the whole buffer is filled.
// EINTR is retried.
Expected<std::string> RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = getrandom(out.data() + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System("cannot read the system's random source");
    }
    done += std::size_t(n);
  }
  return out;
}

}  // namespace vexl
