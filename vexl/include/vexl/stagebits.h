// The payload stage bits (0x1000 compressed, 0x2000 enciphered) of a local
// file at rest. Windows keeps them as file attributes (NTFS does; Wine's
// file system drops them); a POSIX file system has no such bits, so there
// they live in an extended attribute of the file.
#pragma once

#include <cstdint>
#include <string>

namespace vexl {

// The stage bits of an existing file (0 when it has none or cannot be read).
std::uint32_t ReadStageBits(const std::string& path);
// Sets exactly these stage bits on an existing file.
bool WriteStageBits(const std::string& path, std::uint32_t bits);

}  // namespace vexl
