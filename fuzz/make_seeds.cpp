// Writes the seed inputs of the targets that read what this library itself
// writes (containers, enciphered streams, string ciphers), made by the
// library so that they follow its formats:  make_seeds CORPUS-FOLDER
// Run once when a format changes; its output is kept in fuzz/corpus/.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "vexl/cipher.h"
#include "vexl/cipherstream.h"
#include "vexl/compressor.h"

namespace fs = std::filesystem;

namespace {

// Makes the folder first; a file of the same name is overwritten.
void Put(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << bytes;
}

std::string Sample(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + " of the sample text\r\n";
  s.resize(size);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong arguments; 1 means a compression or cipher step failed.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds CORPUS-FOLDER\n");
    return 2;
  }
  const fs::path corpus = argv[1];
  vexl::TVEXLCompressor compressor;
  // Three sizes times four levels give 12 container seeds, named like "small-level3".
  const std::pair<const char*, std::size_t> plains[] = {{"empty", 0}, {"small", 40}, {"text", 3000}};
  for (const auto& [name, size] : plains) {
    for (const std::uint8_t level : {1, 2, 3, 5}) {
      vexl::MemoryStream in(Sample(size)), out;
      if (!compressor.StreamCompress(nullptr, &in, &out, level)) return 1;
      Put(corpus / "fuzz_container", std::string(name) + "-level" + std::to_string(level), out.Data());
    }
  }
  const vexl::TQXInitEncryptArrayProc key = [](vexl::PQXEncryptArray a, std::int32_t identity) {
    vexl::SetEncryptArray(a, "fuzz", identity);
  };
  for (const auto& [name, size] : plains) {
    vexl::MemoryStream in(Sample(size)), out;
    // The seeds use the same key procedure and flags the cipherstream target uses when it
    // enciphers back, so that target's deciphering call reads them.
    if (!vexl::CipherStream(nullptr, nullptr, &in, &out, key, false, false)) return 1;
    Put(corpus / "fuzz_cipherstream", name, out.Data());
  }
  const std::pair<const char*, std::string> texts[] = {
      {"empty", ""}, {"password", "alice pw"}, {"utf8", "p\xC3\xA4sswort \xE2\x82\xAC"}, {"long", Sample(200)}};
  // Three identities times four texts give 12 seeds. Each seed starts with the identity's 8 bytes
  // in host order, as the target's memcpy reads them, and its name ends with identity % 1000: "0",
  // "789" or "615".
  for (const std::uint64_t identity : {std::uint64_t(0), std::uint64_t(123456789), ~std::uint64_t(0)}) {
    for (const auto& [name, text] : texts) {
      std::string bytes(8, '\0');
      std::memcpy(bytes.data(), &identity, 8);
      Put(corpus / "fuzz_cipher", std::string(name) + "-" + std::to_string(identity % 1000),
          bytes + vexl::EncryptString(text, identity));
    }
  }
  return 0;
}
