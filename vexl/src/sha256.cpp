/*
 * Builds SHA-256 helpers on the Sha256 class: hex digests, raw digests, a whole-stream digest and
 * HMAC-SHA-256. Raw digests come from Sha256's hex output decoded back to bytes. So a failed hash
 * shows up as empty hex, or as the zero-filled array that Final returns when the hex does not
 * decode to the digest's length.
 */
#include "vexl/sha256.h"

#include <vector>

#include "vexl/hex.h"
#include "vexl/stream.h"

namespace vexl {

std::string Sha256::Hex(std::string_view data) {
  Sha256 digest;
  digest.Update(data.data(), data.size());
  return digest.FinishHex();
}

SHA256Digest SHA256Context::Final() {
  SHA256Digest out{};
  const std::optional<std::string> bytes = FromHex(FDigest.FinishHex());
  if (bytes && bytes->size() == out.size())
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t((*bytes)[i]);
  return out;
}

SHA256Digest SHA256(const void* data, std::size_t size) {
  SHA256Context context;
  context.Update(data, size);
  return context.Final();
}

std::string SHA256Hex(std::string_view data) { return Sha256::Hex(data); }

// Seeks to the start first, so the digest covers the whole stream wherever its position was. Seek
// and read errors come back with "digest" as context.
Expected<SHA256Digest> SHA256Of(Stream& stream) {
  if (Error e = stream.Seek(0); !e.ok()) return e.Context("digest");
  SHA256Context context;
  std::vector<std::uint8_t> block(1 << 20);
  for (;;) {
    Expected<std::size_t> n = stream.Read(block.data(), block.size());
    if (!n) return n.error().Context("digest");
    if (*n == 0) break;
    context.Update(block.data(), *n);
  }
  return context.Final();
}

// Keys longer than the 64-byte block are hashed first, and every key is zero-padded to 64 bytes.
// The result is SHA-256 of (key XOR outer pad, then the inner digest), where the inner digest is
// SHA-256 of (key XOR inner pad, then data).
std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::string k(key);
  if (k.size() > kBlock) {
    const SHA256Digest d = SHA256(k.data(), k.size());
    k.assign(d.begin(), d.end());
  }
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = char(k[i] ^ 0x36);
    outer[i] = char(k[i] ^ 0x5c);
  }
  SHA256Context first;
  first.Update(inner.data(), inner.size());
  first.Update(data.data(), data.size());
  const SHA256Digest innerDigest = first.Final();
  Sha256 second;
  second.Update(outer.data(), outer.size());
  second.Update(innerDigest.data(), innerDigest.size());
  return second.FinishHex();
}

}  // namespace vexl
