#include "vexl/sha256.h"

#include <vector>

#include "vexl/hex.h"
#include "vexl/stream.h"

namespace vexl {

SHA256Digest SHA256(const void* data, std::size_t size) {
  SHA256Context context;
  context.Update(data, size);
  return context.Final();
}

std::string SHA256Hex(std::string_view data) {
  const SHA256Digest d = SHA256(data.data(), data.size());
  return ToHex(d.data(), d.size());
}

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
