// vexl-stamp: writes, reads and clears the setup address in the 64-byte slot
// of an installer executable, and makes that slot after linking.
//
//   vexl-stamp set FILE ADDRESS     write ADDRESS into the slot
//   vexl-stamp get FILE             print the slot's address
//   vexl-stamp clear FILE           fill the slot with NUL bytes
//   vexl-stamp layout FILE [ADDR]   post-link step: move the PE header to 512
//                                   and write ADDR (or clear the slot)
//   vexl-stamp set-key PUBKEY FILE  write a maker's public key (the file that
//                                   vexl keygen wrote) into the key slot
//   vexl-stamp get-key FILE         print the key slot's key ("none" when empty)
//   vexl-stamp clear-key FILE       fill the key slot with NUL bytes
//
// A file signed with Authenticode keeps its address and key in a tag in its
// signature (petag.h), which every command then reads and writes, so that
// the signature stays valid. --slot writes the slot of a signed file
// instead, which breaks its signature: refused unless --break-signature
// says so too.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "peslot.h"
#include "petag.h"
#include "stamp.h"

namespace {

int Usage() {
  std::fputs(
      "usage: vexl-stamp set FILE ADDRESS\n"
      "       vexl-stamp get FILE\n"
      "       vexl-stamp clear FILE\n"
      "       vexl-stamp layout FILE [ADDRESS]\n"
      "       vexl-stamp set-key PUBKEY FILE\n"
      "       vexl-stamp get-key FILE\n"
      "       vexl-stamp clear-key FILE\n"
      "A signed file keeps both in a tag in its signature, which stays valid;\n"
      "--slot [--break-signature] writes the slot of a signed file instead.\n",
      stderr);
  return 2;
}

int Fail(const std::string& file, const std::string& error) {
  std::fprintf(stderr, "vexl-stamp: %s: %s\n", file.c_str(), error.c_str());
  return 1;
}

// The public key file that vexl keygen writes (vexl/signing.h): one line,
// "vexl-ecdsa-p256-public " and 128 hexadecimal digits. Read here without
// the library: the post-link step builds this tool for the build machine
// from its own files alone.
constexpr char kPublicWord[] = "vexl-ecdsa-p256-public ";

std::optional<vexl::peslot::SlotKey> ParseKeyFile(const std::string& path, std::string& error) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  if (!in) {
    error = "cannot open the key file";
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  const std::string word = kPublicWord;
  if (text.rfind(word, 0) != 0 || text.size() != word.size() + 2 * vexl::peslot::kKeySize) {
    error = "not a public key file: expected one line \"" + word + "\" and " +
            std::to_string(2 * vexl::peslot::kKeySize) + " hexadecimal digits";
    return std::nullopt;
  }
  vexl::peslot::SlotKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[word.size() + 2 * i + std::size_t(k)];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) {
        error = "not a public key file: a character that is no hexadecimal digit";
        return std::nullopt;
      }
      v = v * 16 + d;
    }
    key[i] = std::uint8_t(v);
  }
  return key;
}

std::string KeyText(const vexl::peslot::SlotKey& key) {
  static const char digits[] = "0123456789abcdef";
  std::string text = kPublicWord;
  for (std::uint8_t b : key) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace

int RunStamp(const std::vector<std::string>& given) {
  using namespace vexl::peslot;
  std::vector<std::string> args;
  bool intoSlot = false, breakSignature = false;
  for (const std::string& a : given)
    if (a == "--slot") intoSlot = true;
    else if (a == "--break-signature") breakSignature = true;
    else args.push_back(a);
  if (args.size() < 2) return Usage();
  // Writing the slot of a signed file changes signed bytes.
  const auto slotAllowed = [&](const std::string& file) {
    if (!intoSlot) return true;
    bool isSigned = false;
    std::string error;
    if (!SignedFile(file, isSigned, error) || !isSigned) return true;
    if (!breakSignature) {
      Fail(file, "the file is signed: writing its slot would break the signature (without --slot the stamp goes "
                 "into the signature's tag and the signature stays valid; --break-signature writes the slot anyway)");
      return false;
    }
    std::fprintf(stderr, "vexl-stamp: %s: warning: writing the slot of a signed file; its signature no longer "
                         "verifies\n", file.c_str());
    return true;
  };
  const std::string& cmd = args[0];
  if (cmd == "set-key" && args.size() == 3) {
    const std::string& file = args[2];
    std::string error;
    const std::optional<SlotKey> key = ParseKeyFile(args[1], error);
    if (!key) return Fail(args[1], error);
    if (!slotAllowed(file)) return 1;
    if (!StampFileKey(file, key, intoSlot, error)) return Fail(file, error);
    return 0;
  }
  const std::string& file = args[1];
  std::string error;
  if (cmd == "get" && args.size() == 2) {
    std::string address;
    if (!ReadFileStampedAddress(file, address, error)) return Fail(file, error);
    std::printf("%s\n", address.c_str());
    return 0;
  }
  if (cmd == "get-key" && args.size() == 2) {
    std::optional<SlotKey> key;
    if (!ReadFileStampedKey(file, key, error)) return Fail(file, error);
    std::printf("%s\n", key ? KeyText(*key).c_str() : "none");
    return 0;
  }
  if (cmd == "clear-key" && args.size() == 2) {
    if (!slotAllowed(file)) return 1;
    if (!StampFileKey(file, std::nullopt, intoSlot, error)) return Fail(file, error);
    return 0;
  }
  if ((cmd == "set" && args.size() == 3) || (cmd == "clear" && args.size() == 2)) {
    const std::string address = cmd == "set" ? args[2] : std::string();
    if (cmd == "set" && address.empty()) return Fail(file, "empty address (use clear)");
    if (!slotAllowed(file)) return 1;
    if (!StampFileAddress(file, address, intoSlot, error)) return Fail(file, error);
    return 0;
  }
  if (cmd == "layout" && (args.size() == 2 || args.size() == 3)) {
    const std::string address = args.size() == 3 ? args[2] : std::string();
    // Check the address first so that a bad one leaves the file untouched.
    if (!CheckAddress(address, error)) return Fail(file, error);
    // A signed file keeps its stamp in its tag: moving its header now
    // would break the signature.
    bool isSigned = false;
    if (!SignedFile(file, isSigned, error)) return Fail(file, error);
    if (isSigned && !intoSlot) return StampFileAddress(file, address, false, error) ? 0 : Fail(file, error);
    if (!slotAllowed(file)) return 1;
    if (!RelocateFile(file, error) || !StampFileAddress(file, address, intoSlot, error)) return Fail(file, error);
    return 0;
  }
  return Usage();
}
