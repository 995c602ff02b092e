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

}  // namespace vexl
