// Compressed containers from a peer: decompression ends with true or false,
// never a crash or a runaway allocation, and true only with exactly the
// size the header names.
#include <cstdlib>
#include <cstring>

#include "vexl/compressor.h"

namespace {

std::uint64_t HeaderSize(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return ~0ull;
  std::size_t at = 5, n = 0;
  if (std::memcmp(data, "Zlib", 4) == 0) {
    at = 8;
    n = 8;
  } else {
    n = data[4] % 9;
  }
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = at + i < size ? v << 8 | data[at + i] : ~0ull;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vexl::TVEXLCompressor compressor;
  vexl::MemoryStream in(std::string(reinterpret_cast<const char*>(data), size)), out;
  if (compressor.StreamDecompress(nullptr, &in, &out)) {
    if (std::uint64_t(out.Size()) != HeaderSize(data, size)) std::abort();
  }
  if (compressor.ProcessorCount() != 0) std::abort();
  return 0;
}
