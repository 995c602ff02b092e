/*
 * Tests the string cipher and its key schedule against fixed vectors and property checks, and
 * tests reading key material from text. SetEncryptArray turns a key and an identity constant into
 * a 16-by-16 array whose rows must each be a permutation of 0 to 15. EncryptString and
 * DecryptString prefix the text with the identity in base 36 and use either the default or a
 * loaded KeyMaterial. ParseKeyMaterial and LoadKeyMaterial read named tables of byte words and
 * must refuse bad input with a reason, leaving the base table as it was.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "testutil.h"
#include "vexl/cipher.h"
#include "vexl/text.h"

namespace vexl {
namespace {

// Reads whitespace-separated decimal numbers in row order, one per array element, and narrows each
// to a byte.
TQXEncryptArray ArrayFromRows(const char* rows) {
  TQXEncryptArray a{};
  std::istringstream in(rows);
  for (auto& v : a) {
    int x = -1;
    in >> x;
    v = std::uint8_t(x);
  }
  return a;
}

bool RowsArePermutations(const TQXEncryptArray& a) {
  for (int r = 0; r < 16; ++r) {
    unsigned seen = 0;
    // A value of 16 or more sets bit 16, so seen can no longer equal 0xFFFF. With exactly 16
    // entries, a duplicate leaves some bit unset: a row of 0 to 14 followed by another 14 gives
    // 0x7FFF.
    for (int c = 0; c < 16; ++c) seen |= a[r * 16 + c] < 16 ? 1u << a[r * 16 + c] : 0x10000u;
    if (seen != 0xFFFF) return false;
  }
  return true;
}

// Vectors computed from the algorithms independently of this code.
TEST(CipherVectors, StringCipher) {
  const struct {
    const char* text;
    std::uint64_t identity;
    const char* cipher;
  } vectors[] = {
      {"secret", 12345, "2FB7577A7AFAF039F600AA9D88E3CCDA70D49F2E8928F299C63B5C3A0BF94320"},
      {"", 0, "47CEDCE7A7B54F811C090E32C87C2EC8E3028010DCBC36AD4D6B6F9F8DA0F702"},
      {"<INSTALL>", 1, "971A2E0F62AA5ADEAA61497CD8C3FF3B159F58C43BD3F6404159E6B74A5A89D4"},
      {"p\xC3\xA4ssw\xC3\xB6rd", 987654321,
       "9B2B311D2AF2B4FD983FCA7D99032AE5A7E218C4BCDCCEA38E37228545AE4FD9D10D"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 35,
       "777A4DCBC4225C2B886B7C9691964A9090A162952E7AEE27D53EC4060601AAE6D75462168924B8EE73"},
  };
  // Each vector is checked both ways, so a wrong identity prefix or wrong padding fails in one
  // direction or the other.
  for (const auto& v : vectors) {
    EXPECT_EQ(EncryptString(v.text, v.identity), v.cipher) << v.text;
    EXPECT_EQ(DecryptString(v.cipher, v.identity), v.text) << v.text;
  }
}

TEST(CipherVectors, KeyArrays) {
  TQXEncryptArray current{}, legacy{};
  SetEncryptArray(&current, "s3cretalice", kIdentityEncr);
  SetEncryptArray(&legacy, "s3cretalice", kIdentityLegacy);
  // Both identity constants are pinned, because the expected arrays below are derived from them.
  EXPECT_EQ(kIdentityEncr, 1380142661);
  EXPECT_EQ(kIdentityLegacy, 1919118917);
  EXPECT_EQ(current, ArrayFromRows(
                         "14  5  6  1 12 10  8  7  4  2  9  3 13 11 15  0 "
                         " 1  3  9 11  8  2  7 12  0 14  4 15 13  6  5 10 "
                         "11  7  0 14  3 10  1  8 13  6  2  4  5 15  9 12 "
                         "14 11  4 15  0  3  8 12  1  5 13  9  6  2 10  7 "
                         " 1  5  6  3  2 15  4 12 11 10  7  8 14  9 13  0 "
                         "11  8 12  6  5  2  7 10 13  0 14  1  4  3 15  9 "
                         "12  7  4  8  3  9 15 11 10  5 14  1  0  2  6 13 "
                         " 9  1 10  4 11  7  8 14 15 13  2  0  6 12  5  3 "
                         " 0  6 10 13 15 11 12 14  5  8  9  7  3  2  1  4 "
                         "13 11 15  5 10  3  6  4 14  1  2  9 12  7  8  0 "
                         " 6 11 13  9  7 15  4  0  1  5  2 12  8  3 10 14 "
                         " 6  0  8  7 14  3 15 11 12  5  9 10  2 13  1  4 "
                         " 1  5  6  4  7 12  2 10 13 11  3 14 15  9  8  0 "
                         " 1  2  9  0  3 14 12  5  7 13 10 11  6  4  8 15 "
                         "15  4  1 11  8  2  9  6  0 12  3 10  5 13 14  7 "
                         "12  5  6  9 13  4  0  3  2 10  8 14 11 15  1  7"));
  EXPECT_EQ(legacy, ArrayFromRows(
                        " 8 15  1  5  9 14  3  0  6 11 10  2 13  4  7 12 "
                        " 5  6 15  2  1 14  9 10 11  3  0  4  8 13  7 12 "
                        " 7 14  2  4 11  0  8  6 13  5  3 10 15  1  9 12 "
                        "12 13 10  0  6  2  3 11  4  9  5 15  7 14  1  8 "
                        "10  7 12  0  1  4  2 11  9 14  8  6 13  5 15  3 "
                        " 0 10  8  2 14  1  3  7 15 12  9  5 13  6 11  4 "
                        " 6  8  7  2 12 10  5  1  9 11  4 13 15 14  3  0 "
                        " 0 11 12 15  4  9  1 13  6 14  7  3 10  2  8  5 "
                        "11  8 15  4  2 10  1 12  9  6  7 14 13  3  5  0 "
                        "15  7  8 14 13  9  6 12  3  2  1  5  0 10  4 11 "
                        "12  0  1  5  4 11  9  6  3 10 14 15  7 13  8  2 "
                        " 5 15  3 13  9 10  6  1 14  4  2 12 11  7  8  0 "
                        "11  8  9  4  3  0 13 10  2  1 14 15 12  7  5  6 "
                        " 5 11  6  4  9 13 12  3 14  0  7  8 10  1 15  2 "
                        " 6  9 13  7  3 11  4  8  1 10  2 14 12  0 15  5 "
                        " 3  8 11  4  9  7 10  5  2 12  0  1 13  6 15 14"));
}

TEST(KeySchedule, RowsStayPermutationsForAnyKey) {
  std::mt19937 rng(7);
  for (int n = 0; n < 300; ++n) {
    std::string key;
    // Keys are 0 to 79 characters from 0x20 to 0x7E. Every third key gets multibyte UTF-8
    // appended, so non-ASCII keys are checked under both identities.
    const int len = int(rng() % 80);
    for (int i = 0; i < len; ++i) key.push_back(char(rng() % 0x5F + 0x20));
    if (n % 3 == 0) key += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // non-ASCII too
    for (std::int32_t id : {kIdentityEncr, kIdentityLegacy}) {
      TQXEncryptArray a{};
      SetEncryptArray(&a, key, id);
      ASSERT_TRUE(RowsArePermutations(a)) << key << " identity " << id;
    }
  }
}

TEST(KeySchedule, TheKeyAndTheFormatBothChangeTheArray) {
  TQXEncryptArray a{}, b{}, c{}, empty{};
  SetEncryptArray(&a, "alice", kIdentityEncr);
  SetEncryptArray(&b, "alicf", kIdentityEncr);
  SetEncryptArray(&c, "alice", kIdentityLegacy);
  SetEncryptArray(&empty, "", kIdentityEncr);
  // A one-character change of key and a change of identity must each give a different array.
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(empty, KeyMaterial::Defaults().CipherBaseTable);  // the suffix alone moves it
}

TEST(StringCipher, LengthIsTwiceThePaddedPrefixedText) {
  const struct {
    std::uint64_t identity;
    const char* prefix;
  } ids[] = {{0, "0"}, {1, "1"}, {36, "10"}, {UINT64_MAX, "3W5E11264SGSF"}};
  const std::string forty(40, 'x');
  for (const auto& id : ids) {
    EXPECT_EQ(ToBase36(id.identity), id.prefix);
    const std::size_t p = std::string(id.prefix).size();
    // Two hex digits per byte. Forty characters under prefix "3W5E11264SGSF" make 53 characters,
    // so 106 digits.
    EXPECT_EQ(EncryptString(forty, id.identity).size(), 2 * (40 + p)) << id.prefix;
    // Prefix and text together are padded to 32 characters: "10" + "ab" is 4 characters, padded to
    // 32, which gives 64 digits.
    EXPECT_EQ(EncryptString("", id.identity).size(), 64u) << id.prefix;
    EXPECT_EQ(EncryptString("ab", id.identity).size(), 64u) << id.prefix;
    // Padding counts characters, the cipher text bytes: "é" is one character of two bytes.
    EXPECT_EQ(EncryptString("\xC3\xA9", id.identity).size(), 2 * (32 + 1)) << id.prefix;
  }
}

TEST(StringCipher, RoundTripForIdentitiesAndNonAsciiTexts) {
  const std::vector<std::string> texts = {
      "", "a", "secret ", "  lead and trail  ", "p\xC3\xA4ssw\xC3\xB6rd",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xF0\x9F\x98\x80", "a|b::c>d",
      std::string(300, 'z')};  // longer than 256 cipher bytes
  // Identities 0, 1, 36 and the maximum give prefixes of 1, 1, 2 and 13 characters.
  for (std::uint64_t id : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(36), UINT64_MAX}) {
    for (const std::string& text : texts) {
      std::string want = text;
      while (!want.empty() && want.back() == ' ') want.pop_back();
      EXPECT_EQ(DecryptString(EncryptString(text, id), id), want) << text << " id " << id;
    }
  }
}

// A wrong start value must never pass for the right one, whatever the text.
TEST(StringCipher, DecipheringNeverGivesAWrongText) {
  std::mt19937_64 rng(2024);
  int wrong = 0;
  for (int n = 0; n < 4000; ++n) {
    std::uint64_t id = rng();
    switch (n % 4) {
      // The identity bands give prefixes of one character, two characters, at most four characters
      // (100000 is below 36 to the fourth power), and up to thirteen characters.
      case 0: id %= 36; break;          // one-character prefix
      case 1: id %= 36 * 36; break;     // two characters
      case 2: id %= 100000; break;
      default: break;
    }
    std::string text;
    const int len = int(rng() % 48);
    for (int i = 0; i < len; ++i) {
      const int kind = int(rng() % 10);
      // Characters run from 0x21 to 0x7E with no space, so the trailing-space stripping cannot
      // alter the text and exact equality holds.
      if (kind < 7) text.push_back(char(0x21 + rng() % 0x5E));
      else if (kind < 9) text += "\xC3\xA4";
      else text += "\xE2\x82\xAC";
    }
    // Mismatches are counted rather than asserted, so all 4000 cases run and the failure reports a
    // total.
    if (DecryptString(EncryptString(text, id), id) != text) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(StringCipher, DecipheringRejectsWhatWasNotEnciphered) {
  const std::string good = EncryptString("secret", 12345);
  EXPECT_EQ(DecryptString("short text", 5), "short text");  // 16 characters or fewer pass
  EXPECT_EQ(DecryptString("0123456789ABCDEF", 5), "0123456789ABCDEF");
  // A wrong identity, an odd number of digits and non-hex digits each yield an empty string, not
  // the input.
  EXPECT_EQ(DecryptString(good, 12346), "");                   // other identity
  EXPECT_EQ(DecryptString(good.substr(0, 63), 12345), "");     // odd length
  EXPECT_EQ(DecryptString(good.substr(0, 62) + "ZZ", 12345), "");
  std::string flipped = good;
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  // Only "not the original" is required here; the result may be empty or some other text.
  EXPECT_NE(DecryptString(flipped, 12345), "secret");
  // Lower-case digits are the same cipher text.
  std::string lower = good;
  // Cipher text whose hex digits are all lower case must decipher the same as the upper-case form.
  for (char& c : lower) c = AsciiLower(c);
  EXPECT_EQ(DecryptString(lower, 12345), "secret");
}

TEST(KeyMaterial, DefaultsAreValidAndFilesReplaceThem) {
  EXPECT_TRUE(KeyMaterial::Defaults().Valid());
  test::TempDir dir;
  std::string table;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) table += std::to_string((c + r) % 16) + (c == 15 ? "\n" : " ");
  test::WriteFile(dir.Path("keys.txt"),
                  "# deployment keys\nCipherBaseTable:\n" + table +
                      "EncrKeySuffix: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13\n");
  KeyMaterial key;
  std::string error;
  ASSERT_TRUE(LoadKeyMaterial(dir.Path("keys.txt"), key, error)) << error;
  EXPECT_EQ(key.CipherBaseTable[17], 2);
  EXPECT_EQ(key.EncrKeySuffix[10], 0x0A);
  EXPECT_EQ(key.LegacyKeySuffix, KeyMaterial::Defaults().LegacyKeySuffix);  // not named: default
  // Other key material, other cipher text, and each side reads only its own.
  const std::string mine = EncryptString("secret", 7, key);
  EXPECT_NE(mine, EncryptString("secret", 7));
  EXPECT_EQ(DecryptString(mine, 7, key), "secret");
  // Cipher text made with loaded material does not decipher under the defaults; the result is
  // empty.
  EXPECT_EQ(DecryptString(mine, 7), "");
}

TEST(KeyMaterial, WordsAreSplitOnAnyBlankAndCommentsEndWithTheirLine) {
  // CR LF line ends, tabs and form feeds between words, a comment that ends
  // with its line, a table name alone on its line, and "0x" before hex bytes.
  const std::string text =
      "# keys\r\nEncrKeySuffix:\r\n\t00 01\t02 03 # four\r\n04\v05\f06 07 08 09 0x0a 0B 0c 0d 0e 0f 10 11 12 ff\r\n";
  KeyMaterial key = KeyMaterial::Defaults();
  std::string error;
  ASSERT_TRUE(ParseKeyMaterial(text, key, error)) << error;
  // Four words on the first line and sixteen on the next make 20 bytes. "10" is hex, so byte 16 is
  // 0x10. Upper-case "0B" and prefixed "0x0a" are read as well.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(key.EncrKeySuffix[i], i) << i;
  EXPECT_EQ(key.EncrKeySuffix[19], 0xFF);
  // Out of range, however it is spelt.
  for (const char* word : {"100", "-1", "0x100", "99999999999999999999999"}) {
    SCOPED_TRACE(word);
    std::string bytes = "EncrKeySuffix:";
    // Nineteen valid bytes come first, so the bad word is byte 19 counting from zero, and the
    // error must name that index and quote the word.
    for (int i = 0; i < 19; ++i) bytes += " 00";
    bytes += std::string(" ") + word;
    EXPECT_FALSE(ParseKeyMaterial(bytes, key, error));
    EXPECT_NE(error.find("byte 19 \"" + std::string(word) + "\" is not a byte"), std::string::npos) << error;
  }
}

TEST(KeyMaterial, BadFilesAreRefusedWithAReason) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"EncrKeySuffix: 01 02", "needs 20 bytes, found 2"},
      {"LegacyKeySuffix: " "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0g",
       "is not a byte"},
      {"Salt: 01", "unknown table"},
      {"01 02", "before any table name"},
      {nullptr, "not a permutation"},  // a table of zeros, made below
  };
  std::string zeros = "CipherBaseTable:";
  for (int i = 0; i < 256; ++i) zeros += " 0";
  for (const auto& c : cases) {
    const std::string text = c.text ? c.text : zeros;
    KeyMaterial key = KeyMaterial::Defaults();
    std::string error;
    EXPECT_FALSE(ParseKeyMaterial(text, key, error)) << text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // A refused parse leaves the base table at its default, so a failure does not apply part of a
    // file.
    EXPECT_EQ(key.CipherBaseTable, KeyMaterial::Defaults().CipherBaseTable);
  }
  KeyMaterial key;
  std::string error;
  // A missing file is refused with a reason, like bad content.
  EXPECT_FALSE(LoadKeyMaterial("no-such-key-file.txt", key, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
}  // namespace vexl
