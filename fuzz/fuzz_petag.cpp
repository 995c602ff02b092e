// An installer reads the stamp of its own signed file from the signature's
// certificate set, which nothing signs: whatever stands there must give a
// stamp or no address, never a crash. The input is the certificate
// table's blob (after its 8-byte header) of a small laid-out image; a
// stamp that reads is written again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "petag.h"

namespace {

std::vector<std::uint8_t> Image(const std::uint8_t* data, std::size_t size) {
  // DOS header, PE header at 512 (the slots' layout), an optional header
  // with sixteen data directories, no sections.
  std::vector<std::uint8_t> b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  const auto put16 = [&](std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
  };
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, v);
    put16(at + 2, v >> 16);
  };
  put32(60, 512);
  std::memcpy(&b[512], "PE\0\0", 4);
  put16(516, 0x14c);
  put16(532, 224);
  const std::size_t opt = 536;
  put16(opt, 0x10b);
  put32(opt + 60, 0x400);
  put32(opt + 92, 16);
  std::size_t entry = 8 + size;
  entry = (entry + 7) / 8 * 8;
  put32(opt + 96 + 32, std::uint32_t(b.size()));
  put32(opt + 96 + 36, std::uint32_t(entry));
  const std::size_t at = b.size();
  b.resize(at + entry, 0);
  put32(at, std::uint32_t(entry));
  put16(at + 4, 0x200);
  put16(at + 6, 2);
  if (size) std::memcpy(&b[at + 8], data, size);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<std::uint8_t> image = Image(data, size);
  const vexl::peslot::TStamp stamp = vexl::peslot::ReadStamp(image);
  const vexl::peslot::TagRead tag = vexl::peslot::ReadTag(image);
  if (tag.State == vexl::peslot::TagState::Damaged && !stamp.Address.empty()) std::abort();
  std::string error;
  if (tag.State == vexl::peslot::TagState::Tagged &&
      vexl::peslot::WriteTag(image, tag.AddressSlot, tag.KeySlot, error)) {
    const vexl::peslot::TagRead again = vexl::peslot::ReadTag(image);
    if (again.State != vexl::peslot::TagState::Tagged || again.AddressSlot != tag.AddressSlot ||
        again.KeySlot != tag.KeySlot)
      std::abort();
  }
  std::vector<std::uint8_t> copy = Image(data, size);
  (void)vexl::peslot::StampAddress(copy, "vexl://fuzz.test/S.xml", false, error);
  (void)vexl::peslot::ClearAddressForUninstaller(copy, error);
  return 0;
}
