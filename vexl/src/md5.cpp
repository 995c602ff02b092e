/*
 * Renders MD5 digests as hex text; MD5Hex hashes a string view before rendering.
 */
#include "vexl/md5.h"

#include "vexl/hex.h"

namespace vexl {

std::string DigestHex(const MD5Digest& digest) { return ToHex(digest.data(), digest.size()); }

std::string MD5Hex(std::string_view data) { return DigestHex(MD5(data.data(), data.size())); }

}  // namespace vexl
