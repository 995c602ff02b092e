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
#include <cstdio>
#include <string>
#include <vector>

#include "peslot.h"
#include "stamp.h"
#include "vexl/fileutil.h"
#include "vexl/signing.h"

namespace {

int Usage() {
  std::fputs(
      "usage: vexl-stamp set FILE ADDRESS\n"
      "       vexl-stamp get FILE\n"
      "       vexl-stamp clear FILE\n"
      "       vexl-stamp layout FILE [ADDRESS]\n"
      "       vexl-stamp set-key PUBKEY FILE\n"
      "       vexl-stamp get-key FILE\n"
      "       vexl-stamp clear-key FILE\n",
      stderr);
  return 2;
}

int Fail(const std::string& file, const std::string& error) {
  std::fprintf(stderr, "vexl-stamp: %s: %s\n", file.c_str(), error.c_str());
  return 1;
}

}  // namespace

int RunStamp(const std::vector<std::string>& args) {
  using namespace vexl::peslot;
  if (args.size() < 2) return Usage();
  const std::string& cmd = args[0];
  if (cmd == "set-key" && args.size() == 3) {
    const std::string& file = args[2];
    vexl::Expected<std::string> text = vexl::ReadFileBytes(args[1]);
    if (!text) return Fail(args[1], text.error().Message());
    vexl::Expected<vexl::signing::PublicKey> key = vexl::signing::ParsePublicKey(*text);
    if (!key) return Fail(args[1], key.error().Message());
    std::string error;
    if (!StampKeyFile(file, SlotKey(*key), error)) return Fail(file, error);
    return 0;
  }
  const std::string& file = args[1];
  std::string error;
  if (cmd == "get" && args.size() == 2) {
    std::string address;
    if (!ReadFileSlot(file, address, error)) return Fail(file, error);
    std::printf("%s\n", address.c_str());
    return 0;
  }
  if (cmd == "get-key" && args.size() == 2) {
    std::optional<SlotKey> key;
    if (!ReadFileKeySlot(file, key, error)) return Fail(file, error);
    std::printf("%s", key ? vexl::signing::PublicKeyText(*key).c_str() : "none\n");
    return 0;
  }
  if (cmd == "clear-key" && args.size() == 2) {
    if (!StampKeyFile(file, std::nullopt, error)) return Fail(file, error);
    return 0;
  }
  if ((cmd == "set" && args.size() == 3) || (cmd == "clear" && args.size() == 2)) {
    const std::string address = cmd == "set" ? args[2] : std::string();
    if (cmd == "set" && address.empty()) return Fail(file, "empty address (use clear)");
    if (!StampFile(file, address, error)) return Fail(file, error);
    return 0;
  }
  if (cmd == "layout" && (args.size() == 2 || args.size() == 3)) {
    const std::string address = args.size() == 3 ? args[2] : std::string();
    // Check the address first so that a bad one leaves the file untouched.
    if (!CheckAddress(address, error)) return Fail(file, error);
    if (!RelocateFile(file, error) || !StampFile(file, address, error)) return Fail(file, error);
    return 0;
  }
  return Usage();
}
