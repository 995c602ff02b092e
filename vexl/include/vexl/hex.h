// Hexadecimal text of bytes and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexl {

enum class HexCase { Lower, Upper };

// Two digits a byte, most significant first.
std::string ToHex(std::string_view bytes, HexCase letters = HexCase::Lower);
std::string ToHex(const void* data, std::size_t size, HexCase letters = HexCase::Lower);
// The value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);
// True when every character is a hexadecimal digit (either case).
bool IsHexText(std::string_view text);
// The bytes of an even-length hexadecimal text (either case); nothing for an
// odd length or any other character.
std::optional<std::string> FromHex(std::string_view hex);

}  // namespace vexl
