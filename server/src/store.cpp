// What the file store does the same way everywhere: the digest of an open
// file.
#include "server/store.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "vexl/hex.h"

namespace vexl {

// Reads the whole file through ReadAt in 1 MiB chunks from offset 0 and feeds each chunk to an MD5
// context; the hex text of the digest is the result, so MD5 gives 32 hex characters.
Expected<std::string> FileDigest(const StoreFile& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Error::Fail("cannot start an MD5 digest");
  std::vector<char> buf(1 << 20);
  std::uint64_t offset = 0;
  for (;;) {
    const Expected<std::uint64_t> n = file.ReadAt(offset, buf.data(), buf.size());
    if (!n) return n.error();
    // ReadAt keeps reading until the buffer is full or the file ends, so a count of zero means the
    // previous chunk was the last one.
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), std::size_t(*n));
    offset += *n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return Error::Fail("cannot finish an MD5 digest");
  return ToHex(md, len);
}

}  // namespace vexl
