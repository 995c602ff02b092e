// The address slot of the installer executable: 64 bytes at file offset 256,
// between the DOS stub and a PE header that starts at offset 512. The linker
// puts the PE header right after the stub, so a post-link step moves it up;
// afterwards the slot can be written, read and cleared without touching
// anything else of the file.
//
// Beside it, not inside it, the key slot: 72 bytes at file offset 384, the
// tag "VEXLKEY1" and a maker's 64-byte public key, or 72 NUL bytes for none.
// An installer with a key verifies what it installs; the uninstaller copy
// keeps the key.
//
// Plain C++ with no dependency: the post-link step compiles this file for
// the build machine as well as for Windows.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexl::peslot {

inline constexpr std::size_t kSlotOffset = 256;
inline constexpr std::size_t kSlotSize = 64;
inline constexpr std::uint32_t kPeHeaderOffset = 512;
inline constexpr std::size_t kKeySlotOffset = 384;
inline constexpr std::size_t kKeySlotSize = 72;
inline constexpr char kKeyTag[] = "VEXLKEY1";
inline constexpr std::size_t kKeySize = 64;
using SlotKey = std::array<std::uint8_t, kKeySize>;

// The text of a slot: the bytes as UTF-8 with every leading and trailing
// character up to the blank (NUL, control characters, blank) removed.
std::string SlotText(std::string_view slotBytes);

// Checks an address before it goes into a slot: at most 64 bytes of UTF-8,
// no control characters, no leading or trailing blank (the reader would drop
// them). An empty address is valid and clears the slot.
bool CheckAddress(std::string_view address, std::string& error);

// Image-level operations on the first bytes of an executable (at least the
// headers; the whole file is fine). Each returns false with a reason in
// error and leaves the image unchanged when it cannot do its job.

// Moves the PE header block (signature, file header, optional header,
// section table) to offset 512, zeroes its old place and the slot, and sets
// the offset field at 60. An image whose header is already at 512 is left as
// it is. Refused: no MZ or PE signature, a header that starts inside the
// slot or past it, or no room for the block below the first section data.
bool RelocateHeader(std::vector<std::uint8_t>& image, std::string& error);

// True when the image has its PE header at 512, so the slot is free to use.
bool HasSlot(const std::vector<std::uint8_t>& image, std::string& error);

bool WriteSlot(std::vector<std::uint8_t>& image, std::string_view address, std::string& error);
bool ReadSlot(const std::vector<std::uint8_t>& image, std::string& address, std::string& error);

// The key slot's content: a key, none (all NUL), or false with a reason for
// anything else (a damaged slot is never read as "no key").
bool ParseKeySlot(std::string_view slotBytes, std::optional<SlotKey>& key, std::string& error);
// Writes a key, or clears the slot when key is none.
bool WriteKeySlot(std::vector<std::uint8_t>& image, const std::optional<SlotKey>& key, std::string& error);
bool ReadKeySlot(const std::vector<std::uint8_t>& image, std::optional<SlotKey>& key, std::string& error);

// What an installer takes from the first bytes of its own file (its headers
// area, or all of a shorter file): a key, or none, which only an executable
// with its slots (PE header at 512) and a key slot of NUL bytes gives.
// Anything else (no bytes, no PE header at 512, a header cut short, a
// damaged slot) is Present without a key, Error saying why: an installer
// whose key slot cannot be read trusts no catalogue, never one without a
// key.
struct InstallerKey {
  bool Present = false;
  std::optional<SlotKey> Key;
  std::string Error;
};
InstallerKey ReadInstallerKey(const std::vector<std::uint8_t>& headers);

// Keeps a checksum that the linker wrote valid after a change (one of 0
// stays 0).
void RenewChecksum(std::vector<std::uint8_t>& image);

// Where the certificate table (an Authenticode signature) lies: from the
// security entry of the data directories, at EntryAt in the image. Size 0:
// the file is not signed. False when the entry points past the file.
struct TCertificateTable {
  std::size_t EntryAt = 0;
  std::size_t Offset = 0;
  std::size_t Size = 0;
};
bool CertificateTable(const std::vector<std::uint8_t>& image, TCertificateTable& table, std::string& error);

// File forms: read the headers of the file, change them, write back only the
// bytes that changed place (the file keeps its size and its sections).
// Paths are UTF-8.
bool RelocateFile(const std::string& path, std::string& error);
bool StampFile(const std::string& path, std::string_view address, std::string& error);
bool ReadFileSlot(const std::string& path, std::string& address, std::string& error);
bool StampKeyFile(const std::string& path, const std::optional<SlotKey>& key, std::string& error);
bool ReadFileKeySlot(const std::string& path, std::optional<SlotKey>& key, std::string& error);

}  // namespace vexl::peslot
