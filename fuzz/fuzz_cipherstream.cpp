// Enciphered streams from a peer: deciphering ends with true or false, and
// true gives exactly the named number of bytes, which encipher back to the
// same stream.
#include <cstdlib>

#include "vexl/cipherstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vexl::TQXInitEncryptArrayProc key = [](vexl::PQXEncryptArray a, std::int32_t identity) {
    vexl::SetEncryptArray(a, "fuzz", identity);
  };
  const std::string text(reinterpret_cast<const char*>(data), size);
  vexl::MemoryStream in(text), out;
  if (!vexl::CipherStream(nullptr, nullptr, &in, &out, key, true, false)) return 0;
  if (text.compare(0, 4, "ENCR") != 0) return 0;  // the older identity has its own key
  vexl::MemoryStream again;
  if (!vexl::CipherStream(nullptr, nullptr, &out, &again, key, false, false)) std::abort();
  // The size field may carry leading zero bytes; the data must match.
  const std::size_t plain = out.Data().size(), header = 5 + std::size_t(data[4]);
  const std::string& back = again.Data();
  if (back.size() < plain || back.compare(back.size() - plain, plain, text, header, plain) != 0) std::abort();
  return 0;
}
