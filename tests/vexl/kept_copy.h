// The send engine's kept copy made by a test: the payload stages run over
// data as the sender runs them, and the result left beside a local file
// the way a broken upload leaves it. A unit of its own, because the stage
// headers and the client's header cannot be included together.
#pragma once

#include <cstdint>
#include <string>

#include "vexl/core.h"

namespace vexl::test {

// What the send engine's stages make of data: compressed at level (0: not
// compressed), then enciphered with the keys (none: not enciphered).
std::string Encoded(const std::string& data, std::uint8_t level, const TQXInitEncryptArrayProc& keys);

// Puts bytes as the kept copy of local (local + ".!sc") as the send engine
// keeps one: local's age, its attributes and the stage bits.
void Keep(const std::string& local, const std::string& bytes, std::uint32_t bits);

}  // namespace vexl::test
