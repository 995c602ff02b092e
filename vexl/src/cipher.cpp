/*
 * Holds the key tables for a text cipher and builds from them a per-cryptogram key schedule and a
 * string cipher. Key material starts as built-in defaults. ParseKeyMaterial can override it table
 * by table from a key file, and accepts the result only when each row of CipherBaseTable is a
 * permutation of 0 to 15. SetEncryptArray mixes a cryptogram into a copy of that table by swapping
 * cells and rows, which keeps the permutation rule. EncryptString and DecryptString turn text into
 * uppercase hex and back with the same table; the decipherer recovers the hidden start value by
 * trying all 256.
 */
#include "vexl/cipher.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/text.h"

namespace vexl {

// Built once on first use and shared by every caller; ParseKeyMaterial copies it as the base that
// a key file overrides.
const KeyMaterial& KeyMaterial::Defaults() {
  static const KeyMaterial kDefaults = {
      {2,  12, 13, 4,  6,  1,  11, 0,  15, 5,  10, 14, 8,  9,  3,  7,   //
       10, 0,  13, 5,  14, 4,  11, 6,  9,  3,  8,  2,  7,  12, 15, 1,   //
       11, 10, 5,  3,  13, 7,  0,  8,  1,  15, 14, 9,  6,  4,  2,  12,  //
       12, 6,  13, 15, 4,  14, 1,  11, 8,  7,  10, 3,  5,  0,  9,  2,   //
       3,  4,  1,  6,  15, 9,  14, 5,  10, 0,  12, 13, 11, 7,  2,  8,   //
       3,  8,  12, 2,  7,  10, 6,  5,  1,  14, 11, 9,  0,  4,  13, 15,  //
       10, 6,  4,  13, 1,  3,  14, 2,  15, 12, 7,  9,  5,  0,  11, 8,   //
       3,  15, 14, 12, 5,  9,  13, 1,  8,  10, 4,  2,  11, 0,  7,  6,   //
       2,  1,  0,  5,  11, 10, 15, 12, 14, 8,  6,  3,  4,  7,  13, 9,   //
       15, 6,  11, 14, 3,  8,  1,  10, 13, 2,  12, 7,  5,  0,  9,  4,   //
       7,  10, 15, 6,  4,  0,  9,  13, 5,  11, 14, 2,  1,  3,  12, 8,   //
       15, 13, 1,  8,  9,  12, 6,  5,  10, 7,  0,  2,  11, 14, 3,  4,   //
       2,  9,  0,  13, 11, 15, 1,  14, 5,  8,  12, 4,  3,  10, 6,  7,   //
       4,  6,  2,  11, 9,  14, 12, 10, 1,  13, 3,  8,  5,  7,  15, 0,   //
       14, 9,  7,  6,  0,  11, 1,  13, 8,  3,  5,  10, 2,  15, 4,  12,  //
       9,  4,  10, 0,  8,  1,  12, 5,  6,  3,  11, 14, 7,  13, 2,  15},
      {0x76, 0xF2, 0x58, 0x58, 0x90, 0xA9, 0x12, 0x50, 0xC9, 0x1A,
       0xB3, 0xBE, 0x8A, 0x24, 0x11, 0x03, 0x62, 0xCD, 0xDC, 0x97},
      {0xD4, 0xFD, 0x9B, 0xEF, 0x33, 0x93, 0x3D, 0x43, 0x4B, 0xD0, 0xEB, 0x23,
       0x6A, 0x1A, 0xF7, 0x9D, 0x48, 0x79, 0xF3, 0x24, 0x99, 0x25, 0x2B, 0x24},
  };
  return kDefaults;
}

// Checks only CipherBaseTable: each of its 16 rows must hold every value 0 to 15 once. Each value
// sets its bit in seen, so a duplicate leaves some bit clear and the row misses 0xFFFF. A value
// above 15 fails before its shift.
bool KeyMaterial::Valid() const {
  for (int r = 0; r < 16; ++r) {
    unsigned seen = 0;
    for (int c = 0; c < 16; ++c) {
      const std::uint8_t v = CipherBaseTable[r * 16 + c];
      if (v > 15) return false;
      seen |= 1u << v;
    }
    if (seen != 0xFFFF) return false;
  }
  return true;
}

namespace {

// What separates the words of a key file.
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// One byte of a table: the whole word is a number in the base (an optional
// sign, for base 16 an optional "0x"), at most 255.
bool ParseByte(const std::string& word, int base, std::uint8_t& out) {
  // strtoul reports overflow only through errno, so errno is cleared first. The checks then refuse
  // an empty parse, trailing characters and values above 255, so "256" and "12x" both fail.
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(word.c_str(), &end, base);
  if (errno == ERANGE || end == word.c_str() || end != word.c_str() + word.size() || v > 255) return false;
  out = std::uint8_t(v);
  return true;
}

}  // namespace

// Works in two passes. First it splits lines into words, drops everything from '#' to the line's
// end, and groups values under the last word ending in ':'. Then it parses each named table.
// Tables not named keep their defaults, and a table named twice takes its last values. out is
// written only when every check has passed, so a failing file leaves it untouched.
bool ParseKeyMaterial(std::string_view text, KeyMaterial& out, std::string& error) {
  KeyMaterial key = KeyMaterial::Defaults();
  std::string current;
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    for (std::size_t at = line.find_first_not_of(kBlanks); at != std::string_view::npos;
         at = line.find_first_not_of(kBlanks, at)) {
      const std::size_t end = std::min(line.find_first_of(kBlanks, at), line.size());
      std::string w(line.substr(at, end - at));
      at = end;
      // A word is never empty here, since at points at a non-blank. A trailing ':' makes the word
      // a table name, so "EncrKeySuffix:" opens that table and "7:" opens an unknown one.
      if (w.back() == ':') {
        w.pop_back();
        sections.push_back({w, {}});
      } else if (sections.empty()) {
        error = "key material: value \"" + w + "\" stands before any table name";
        return false;
      } else {
        sections.back().second.push_back(w);
      }
    }
  }
  for (const auto& [name, values] : sections) {
    std::uint8_t* dest = nullptr;
    std::size_t count = 0;
    int base = 16;
    // CipherBaseTable bytes are decimal, since its values are 0 to 15. The two suffix tables are
    // hex, so "FF" and "0xff" both give 255.
    if (name == "CipherBaseTable") { dest = key.CipherBaseTable.data(); count = 256; base = 10; }
    else if (name == "EncrKeySuffix") { dest = key.EncrKeySuffix.data(); count = 20; }
    else if (name == "LegacyKeySuffix") { dest = key.LegacyKeySuffix.data(); count = 24; }
    else {
      error = "key material: unknown table \"" + name + "\"";
      return false;
    }
    // Each table must be given whole: 19 values for EncrKeySuffix fail here rather than leave its
    // last byte at the default.
    if (values.size() != count) {
      error = "key material: " + name + " needs " + std::to_string(count) + " bytes, found " +
              std::to_string(values.size());
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t v = 0;
      if (!ParseByte(values[i], base, v)) {
        error = "key material: " + name + " byte " + std::to_string(i) + " \"" + values[i] +
                "\" is not a byte";
        return false;
      }
      dest[i] = v;
    }
  }
  // Checked only after all tables are parsed, because a decimal byte up to 255 passes ParseByte
  // but is not a valid row entry.
  if (!key.Valid()) {
    error = "key material: a row of CipherBaseTable is not a permutation of 0 to 15";
    return false;
  }
  out = key;
  return true;
}

// Read failures and parse errors both land in error; a parse error also gets the path appended.
bool LoadKeyMaterial(const std::string& path, KeyMaterial& out, std::string& error) {
  const Expected<std::string> text = ReadFileBytes(path);
  if (!text) {
    error = "key material: " + text.error().Message();
    return false;
  }
  if (!ParseKeyMaterial(*text, out, error)) {
    error += " (in \"" + path + "\")";
    return false;
  }
  return true;
}

// Builds the key schedule for one cryptogram by mixing the cryptogram's bytes, plus a key suffix,
// into a copy of CipherBaseTable. The identity chooses the form. kIdentityEncr takes the nonzero
// bytes of the UTF-16 code units, low byte first, followed by EncrKeySuffix. Any other identity
// takes the ANSI code-page bytes followed by LegacyKeySuffix.
void SetEncryptArray(PQXEncryptArray PEncryptArray, std::string_view ACryptogram, std::int32_t AIdentity,
                     const KeyMaterial& Key) {
  const bool current = AIdentity == kIdentityEncr;
  std::string bytes;
  if (current) {
    for (char16_t c : Utf8ToUtf16(ACryptogram)) {
      // Zero bytes are skipped: 'A' (0x0041) gives the single byte 0x41, while 0x4E2D gives 0x2D
      // then 0x4E.
      if (c & 0xFF) bytes.push_back(char(c & 0xFF));
      if (c >> 8) bytes.push_back(char(c >> 8));
    }
    bytes.append(reinterpret_cast<const char*>(Key.EncrKeySuffix.data()), Key.EncrKeySuffix.size());
  } else {
    bytes = ToCodePage(ACryptogram, CodePage::Ansi);
    bytes.append(reinterpret_cast<const char*>(Key.LegacyKeySuffix.data()), Key.LegacyKeySuffix.size());
  }

  TQXEncryptArray& A = *PEncryptArray;
  A = Key.CipherBaseTable;
  auto at = [&A](int r, int c) -> std::uint8_t& { return A[r * 16 + c]; };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto a = static_cast<std::uint8_t>(bytes[i]);
    // Each byte names two indices, its low and high nibble, and picks row r by its position modulo
    // 16.
    int lo = a % 16, hi = a / 16;
    const int r = int(i % 16);
    // Equal nibbles would make the swaps no-ops, so hi moves one step toward the middle: 0x33
    // gives lo 3 and hi 4; 0xCC gives lo 12 and hi 11.
    if (hi == lo) hi = hi < 8 ? hi + 1 : hi - 1;
    if (current) {
      // Maps lo and hi through row r, then swaps those two columns in every row. Because the row
      // is a permutation and lo differs from hi, the mapped values differ too.
      lo = at(r, lo);
      hi = at(r, hi);
      for (int k = 0; k < 16; ++k) std::swap(at(k, lo), at(k, hi));
    } else {
      // The legacy form chains lo and hi through each row in turn and swaps the two cells they
      // land on within that row. It then maps them once more through row r.
      for (int k = 0; k < 16; ++k) {
        lo = at(k, lo);
        hi = at(k, hi);
        std::swap(at(k, lo), at(k, hi));
      }
      lo = at(r, lo);
      hi = at(r, hi);
    }
    // Swapping whole rows, like swapping cells within a row, keeps every row a permutation of 0 to
    // 15. DecryptString relies on this when it inverts the rows.
    for (int c = 0; c < 16; ++c) std::swap(at(lo, c), at(hi, c));
  }
}

namespace {

// The identity's prefix in front of the text, padded with spaces to at least
// 32 characters, as UTF-8.
std::string PlainBytes(std::string_view S, std::uint64_t id) {
  // Padding counts UTF-16 units: a 4-character prefix with 10 characters of ASCII text gets 18
  // spaces.
  std::string t = ToBase36(id);
  t += S;
  const std::size_t chars = Utf16Length(t);
  if (chars < 32) t.append(32 - chars, ' ');
  return t;
}

}  // namespace

// The state byte a starts as the identity's low byte plus every plain byte, all mod 256. For each
// byte, row T[a] is chosen first, then a advances by the byte. The two nibbles of the new a are
// looked up in that row to give the cipher byte y, and a then advances by the position and y. Each
// y becomes two uppercase hex digits, so 32 plain bytes give 64 characters.
std::string EncryptString(std::string_view S, std::uint64_t AIdentity, const KeyMaterial& Key) {
  const auto& T = Key.CipherBaseTable;
  const std::string b = PlainBytes(S, AIdentity);
  std::uint8_t a = std::uint8_t(AIdentity);
  for (char c : b) a += std::uint8_t(c);
  std::string out;
  out.reserve(b.size() * 2);
  for (std::size_t j = 0; j < b.size(); ++j) {
    const std::uint8_t s = T[a];
    a += std::uint8_t(b[j]);
    const std::uint8_t y = std::uint8_t(T[s * 16 + (a >> 4)] * 16 + T[s * 16 + (a & 15)]);
    a += std::uint8_t(j) + y;
    out += ToHex(&y, 1, HexCase::Upper);
  }
  return out;
}

std::string DecryptString(std::string_view S, std::uint64_t AIdentity, const KeyMaterial& Key) {
  // Enciphered text is at least 64 characters, so anything of 16 or fewer UTF-16 units is taken as
  // plain and returned unchanged. Input of odd length or with non-hex digits gives an empty
  // string.
  if (Utf16Length(S) <= 16) return std::string(S);
  if (S.size() % 2) return {};
  std::vector<std::uint8_t> cipher(S.size() / 2);
  for (std::size_t j = 0; j < cipher.size(); ++j) {
    const int hi = HexDigitValue(S[2 * j]), lo = HexDigitValue(S[2 * j + 1]);
    if (hi < 0 || lo < 0) return {};
    cipher[j] = std::uint8_t(hi * 16 + lo);
  }
  const auto& T = Key.CipherBaseTable;
  // Tinv inverts each row: if row r maps column c to v, then Tinv[r*16+v] is c.
  std::uint8_t Tinv[256];
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) Tinv[r * 16 + T[r * 16 + c]] = std::uint8_t(c);

  const std::string prefix = ToBase36(AIdentity);
  std::string plain;
  plain.reserve(cipher.size());
  // The start value is a sum over the whole plain text, so it cannot be known before deciphering.
  // Each of the 256 candidates is tried, and a wrong one is usually caught early by the identity
  // prefix.
  for (int start = 0; start < 256; ++start) {
    std::uint8_t a = std::uint8_t(start);
    std::uint8_t sum = std::uint8_t(AIdentity);
    plain.clear();
    bool ok = true;
    for (std::size_t j = 0; j < cipher.size(); ++j) {
      const std::uint8_t s = T[a];
      const std::uint8_t c = cipher[j];
      // The two inverted nibbles give the state just after the plain byte was added, so
      // subtracting the state before it yields the byte.
      const std::uint8_t x = std::uint8_t(Tinv[s * 16 + (c >> 4)] * 16 + Tinv[s * 16 + (c & 15)] - a);
      if (j < prefix.size() && x != std::uint8_t(prefix[j])) {
        ok = false;
        break;
      }
      plain.push_back(char(x));
      sum += x;
      a += x;
      // Replays the encipherer's step with the recovered byte so that a matches at the next
      // position.
      a += std::uint8_t(j) + std::uint8_t(T[s * 16 + (a >> 4)] * 16 + T[s * 16 + (a & 15)]);
    }
    // The encipherer chose its start value as the identity plus the sum of
    // the plain bytes; a start value that only matches the prefix is wrong.
    // Text that is not UTF-8 was never enciphered either.
    if (!ok || plain.size() < prefix.size() || sum != std::uint8_t(start) || !IsValidUtf8(plain)) continue;
    // Drops the identity prefix, then strips the padding spaces along with any spaces the text
    // itself ended with.
    std::string_view text(plain);
    text.remove_prefix(prefix.size());
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
  }
  return {};
}

}  // namespace vexl
