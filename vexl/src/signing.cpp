/*
 * Writes keys and reads them back as text lines, each line being a fixed word, one space and the
 * key bytes in hex. A public key is one line. A private key is its private line followed by its
 * public line. Parsing keeps the non-blank lines, then Field checks the word, the space and the
 * exact byte count. A private key is accepted only after it signs a fixed probe that its public
 * half then verifies, so a mismatched pair is rejected.
 */
#include "vexl/signing.h"

#include <algorithm>
#include <vector>

#include "vexl/hex.h"

namespace vexl::signing {
namespace {

constexpr std::string_view kPublicWord = "vexl-ecdsa-p256-public";
constexpr std::string_view kPrivateWord = "vexl-ecdsa-p256-private";

// The non-empty lines of a text, blanks and CR trimmed.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // For example "  a \r\n\n b" yields "a" and "b".
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The word must be followed by exactly one space and hex for N bytes, i.e. 2N digits. An error
// message quotes at most 160 characters of the hex.
template <std::size_t N>
Expected<std::array<std::uint8_t, N>> Field(std::string_view line, std::string_view word, const char* what) {
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ')
    return Error::Fail(std::string(what) + ": the line does not begin with \"" + std::string(word) + " \"");
  const std::string_view hex = line.substr(word.size() + 1);
  const std::optional<std::string> bytes = FromHex(hex);
  if (!bytes || bytes->size() != N)
    return Error::Fail(std::string(what) + ": expected " + std::to_string(2 * N) + " hexadecimal digits, found \"" +
                       std::string(hex.substr(0, 160)) + "\"");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string PublicKeyText(const PublicKey& key) {
  return std::string(kPublicWord) + " " + ToHex(key.data(), key.size()) + "\n";
}

std::string PrivateKeyText(const KeyPair& key) {
  return std::string(kPrivateWord) + " " + ToHex(key.Private.data(), key.Private.size()) + "\n" +
         PublicKeyText(key.Public);
}

Expected<PublicKey> ParsePublicKey(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 1) return Error::Fail("public key: expected one line, found " + std::to_string(lines.size()));
  return Field<64>(lines[0], kPublicWord, "public key");
}

Expected<KeyPair> ParsePrivateKey(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.size() != 2) return Error::Fail("private key: expected two lines, found " + std::to_string(lines.size()));
  Expected<PrivateKey> d = Field<32>(lines[0], kPrivateWord, "private key");
  if (!d) return d.error();
  Expected<PublicKey> q = Field<64>(lines[1], kPublicWord, "private key's public line");
  if (!q) return q.error();
  KeyPair pair{*d, *q};
  // Sign and Verify run on the parsed pair, so a public line taken from another key fails here and
  // not on first use.
  constexpr std::string_view probe = "probe of a key pair";
  Expected<Signature> s = Sign(pair, probe);
  if (!s) return s.error().Context("private key");
  if (Error e = Verify(pair.Public, probe, *s); !e.ok())
    return Error::Fail("private key: its public line does not belong to it (" + e.Message() + ")");
  return pair;
}

}  // namespace vexl::signing
