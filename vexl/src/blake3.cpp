/*
 * Wraps the BLAKE3 library's hasher behind an owned State. Callers feed bytes through Update and
 * read the digest as hex from FinishHex, which re-initialises the hasher so the object is ready
 * for a new message. Hex runs all three steps for one buffer.
 */
#include "vexl/blake3.h"

#include <blake3.h>

#include <cstdint>

#include "vexl/hex.h"

namespace vexl {

struct Blake3::State {
  blake3_hasher Hasher;
};

Blake3::Blake3() : FState(std::make_unique<State>()) { blake3_hasher_init(&FState->Hasher); }

Blake3::~Blake3() = default;

void Blake3::Update(const void* data, std::size_t size) {
  if (size > 0) blake3_hasher_update(&FState->Hasher, data, size);
}

std::string Blake3::FinishHex() {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&FState->Hasher, out, sizeof out);
  blake3_hasher_init(&FState->Hasher);
  return ToHex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

std::string Blake3::Hex(std::string_view data) {
  Blake3 digest;
  digest.Update(data.data(), data.size());
  return digest.FinishHex();
}

// Accepts exactly 64 lowercase hex digits; an uppercase digit or any other length is refused.
bool IsBlake3Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace vexl
