// The engine's small symmetric cipher: its key material, the key schedule
// that builds a 256-byte key array for a stream identity, and the string
// cipher used for passwords and key texts in login commands.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexl {

// 16 rows of 16; every row a permutation of 0..15.
using TQXEncryptArray = std::array<std::uint8_t, 256>;
using PQXEncryptArray = TQXEncryptArray*;

// Stream identities: the 4 bytes "ENCR" (current format) and "Encr" (older
// format) read as a little-endian 32-bit number.
inline constexpr std::int32_t kIdentityEncr = 0x52434E45;
inline constexpr std::int32_t kIdentityLegacy = 0x72636E45;

// The three tables every peer must share. A deployment may replace them
// (LoadKeyMaterial); without that the built-in defaults hold.
struct KeyMaterial {
  std::array<std::uint8_t, 256> CipherBaseTable{};
  std::array<std::uint8_t, 20> EncrKeySuffix{};
  std::array<std::uint8_t, 24> LegacyKeySuffix{};

  static const KeyMaterial& Defaults();
  // Every row of the base table is a permutation of 0..15.
  bool Valid() const;
};

// Reads key material from a text file: the words "CipherBaseTable:",
// "EncrKeySuffix:" and "LegacyKeySuffix:", each followed by its bytes
// (256 decimal numbers, 20 and 24 hexadecimal bytes); "#" starts a comment.
// A table the file does not name keeps its default. On failure returns false
// and says why in AError.
bool ParseKeyMaterial(std::string_view AText, KeyMaterial& AOut, std::string& AError);
bool LoadKeyMaterial(const std::string& APath, KeyMaterial& AOut, std::string& AError);

// Key schedule: fills the array for a key text and a stream identity.
void SetEncryptArray(PQXEncryptArray PEncryptArray, std::string_view ACryptogram, std::int32_t AIdentity,
                     const KeyMaterial& AKey = KeyMaterial::Defaults());

// String cipher: text to upper-case hexadecimal and back.
std::string EncryptString(std::string_view S, std::uint64_t AIdentity,
                          const KeyMaterial& AKey = KeyMaterial::Defaults());
// Gives back the text EncryptString enciphered with the same identity (less
// trailing spaces), or an empty text when the input is not such a cipher
// text. A text of 16 characters or fewer comes back unchanged.
std::string DecryptString(std::string_view S, std::uint64_t AIdentity,
                          const KeyMaterial& AKey = KeyMaterial::Defaults());

}  // namespace vexl
