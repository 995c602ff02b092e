// The file forms of the slot operations: read the headers of a file, change
// them, write back only the bytes that changed place. A unit of its own, so
// that the installer, which only reads its slot, links no file streams.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "peslot.h"
#include "petag.h"

namespace vexl::peslot {
namespace {

// Reads the whole file, not only its headers, so the in-memory image can be compared byte for byte
// with its changed copy later. The UTF-8 path goes through std::u8string so that `std::filesystem`
// takes it as UTF-8 rather than in the local code page. Only `bad()` is an error after the read:
// end of file is how the iterator copy stops.
bool LoadFile(const std::string& path, std::vector<std::uint8_t>& data, std::string& error) {
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    error = "cannot open the file for reading";
    return false;
  }
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "read error";
    return false;
  }
  return true;
}

// A file of another size: written whole beside the old one, then renamed
// over it, so that a broken write leaves the old file.
bool SaveWhole(const std::string& path, const std::vector<std::uint8_t>& after, std::string& error) {
  // The part file sits next to the target in the same directory, so the rename stays within one
  // directory and replaces the old file in one step.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::filesystem::path part = p;
  part += ".stamping";
  {
    // The inner scope closes the stream before the rename. The stream state is checked only after
    // `flush`, so a failed write of buffered bytes is still caught and the part file is removed.
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(after.data()), std::streamsize(after.size()));
    out.flush();
    if (!out) {
      error = "cannot write " + part.string();
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, p, ec);
  if (ec) {
    error = "cannot rename " + part.string() + " over the file: " + ec.message();
    std::filesystem::remove(part, ec);
    return false;
  }
  return true;
}

// Writes back the bytes where the two images differ.
bool SaveChanges(const std::string& path, const std::vector<std::uint8_t>& before,
                 const std::vector<std::uint8_t>& after, std::string& error) {
  // Sizes differ when a signature's certificate table was rebuilt, so the whole file is rewritten.
  // Otherwise only the span from the first to the last differing byte is written. For example, an
  // address of 10 bytes written over an empty slot changes bytes 256 to 265, so `from` is 256,
  // `to` is 266, and 10 bytes are written.
  if (before.size() != after.size()) return SaveWhole(path, after, error);
  auto first = std::mismatch(before.begin(), before.end(), after.begin()).first;
  // Identical images leave the file untouched, not even opened for writing.
  if (first == before.end()) return true;
  std::size_t from = std::size_t(first - before.begin()), to = before.size();
  while (to > from && before[to - 1] == after[to - 1]) --to;
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  // Opening with both `in` and `out` keeps the file's content, where `out` alone would truncate
  // it.
  std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) {
    error = "cannot open the file for writing";
    return false;
  }
  out.seekp(std::streamoff(from));
  out.write(reinterpret_cast<const char*>(after.data() + from), std::streamsize(to - from));
  out.flush();
  if (!out) {
    error = "write error";
    return false;
  }
  return true;
}

}  // namespace

// Each changing file form follows the same order. It loads the file, keeps a copy, changes the
// image in memory, and saves only the difference. A refused change returns before anything is
// written.
bool RelocateFile(const std::string& path, std::string& error) {
  std::vector<std::uint8_t> data;
  if (!LoadFile(path, data, error)) return false;
  const auto before = data;
  return RelocateHeader(data, error) && SaveChanges(path, before, data, error);
}

bool StampFile(const std::string& path, std::string_view address, std::string& error) {
  std::vector<std::uint8_t> data;
  if (!LoadFile(path, data, error)) return false;
  const auto before = data;
  return WriteSlot(data, address, error) && SaveChanges(path, before, data, error);
}

bool ReadFileSlot(const std::string& path, std::string& address, std::string& error) {
  std::vector<std::uint8_t> data;
  return LoadFile(path, data, error) && ReadSlot(data, address, error);
}

bool StampKeyFile(const std::string& path, const std::optional<SlotKey>& key, std::string& error) {
  std::vector<std::uint8_t> data;
  if (!LoadFile(path, data, error)) return false;
  const auto before = data;
  return WriteKeySlot(data, key, error) && SaveChanges(path, before, data, error);
}

bool ReadFileKeySlot(const std::string& path, std::optional<SlotKey>& key, std::string& error) {
  std::vector<std::uint8_t> data;
  return LoadFile(path, data, error) && ReadKeySlot(data, key, error);
}

// False only when the file or its headers do not read. Otherwise `isSigned` says whether a
// certificate table is named.
bool SignedFile(const std::string& path, bool& isSigned, std::string& error) {
  std::vector<std::uint8_t> data;
  return LoadFile(path, data, error) && Signed(data, isSigned, error);
}

// `intoSlot` forces the header slot even on a signed file. Without it, a signed file gets its
// stamp in the signature, and the file can change size and go through `SaveWhole`.
bool StampFileAddress(const std::string& path, std::string_view address, bool intoSlot, std::string& error) {
  std::vector<std::uint8_t> data;
  if (!LoadFile(path, data, error)) return false;
  const auto before = data;
  return StampAddress(data, address, intoSlot, error) && SaveChanges(path, before, data, error);
}

bool StampFileKey(const std::string& path, const std::optional<SlotKey>& key, bool intoSlot, std::string& error) {
  std::vector<std::uint8_t> data;
  if (!LoadFile(path, data, error)) return false;
  const auto before = data;
  return StampKey(data, key, intoSlot, error) && SaveChanges(path, before, data, error);
}

// A readable stamp in the signature wins over the header slot, and a damaged one is an error
// rather than a fallback.
bool ReadFileStampedAddress(const std::string& path, std::string& address, std::string& error) {
  std::vector<std::uint8_t> data;
  return LoadFile(path, data, error) && ReadStampedAddress(data, address, error);
}

bool ReadFileStampedKey(const std::string& path, std::optional<SlotKey>& key, std::string& error) {
  std::vector<std::uint8_t> data;
  return LoadFile(path, data, error) && ReadStampedKey(data, key, error);
}

}  // namespace vexl::peslot
