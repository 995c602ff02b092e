/*
 * Converts bytes to two hex digits each, high nibble first, in a chosen letter case, and back;
 * decoding accepts either case and returns nullopt for an odd length or any non-hex character.
 */
#include "vexl/hex.h"

namespace vexl {

std::string ToHex(const void* data, std::size_t size, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string ToHex(std::string_view bytes, HexCase letters) { return ToHex(bytes.data(), bytes.size(), letters); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Empty text counts as hex.
bool IsHexText(std::string_view text) {
  for (char c : text)
    if (HexDigitValue(c) < 0) return false;
  return true;
}

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "4f" gives 4 * 16 + 15 = 79.
    out.push_back(char(hi * 16 + lo));
  }
  return out;
}

}  // namespace vexl
