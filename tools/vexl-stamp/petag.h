// The stamp of a signed installer. Authenticode's digest covers the slots,
// so a signed Setup.exe keeps its address and key in a tag that the digest
// leaves out: one more certificate in the certificate set of the
// signature's PKCS#7 SignedData. Nothing signs that set (the signer's
// certificate is found by issuer and serial number, and the signed
// attributes cover only the content), so the tag can be written and
// written again after signing while the signature stays valid. It stands
// inside the PKCS#7 blob, not after it, so it also passes Windows' strict
// check of the certificate table's padding.
//
// The tag certificate is a well-formed X.509 certificate (subject
// "VEXL stamp", the P-256 base point as its key, a dummy signature) with
// one extension of our own, identified by an OID under the UUID arc
// 2.25, whose value is the payload:
//
//   "VEXLTAG1", the 64 bytes of the address slot, the 72 of the key slot
//
// laid out as the slots are, so both are read with the slots' rules. Its
// size is fixed: stamping again replaces it, and the file keeps its size.
//
// Plain C++ with no dependency, like the slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peslot.h"

namespace vexl::peslot {

inline constexpr char kTagMagic[] = "VEXLTAG1";
inline constexpr std::size_t kTagSize = sizeof kTagMagic - 1 + kSlotSize + kKeySlotSize;

enum class TagState {
  Unsigned,  // no certificate table
  NoTag,     // signed, without a tag: the slots hold the stamp
  Tagged,    // signed, with a tag that reads
  Damaged,   // signed, with a signature or a tag that does not read (a
             // table cut short or past the file's end, a blob that is no
             // PKCS#7 SignedData, something of a tag that does not read)
};
struct TagRead {
  TagState State = TagState::Unsigned;
  std::string AddressSlot;  // Tagged: the 64 bytes of the address
  std::string KeySlot;      // Tagged: the 72 bytes of the key slot
  std::string Error;        // Damaged, and a file that is no executable
};
// Reads the tag of a whole image (the certificate table is at its end).
TagRead ReadTag(const std::vector<std::uint8_t>& image);

// Puts a tag with these slot bytes into the signature of a signed image,
// in place of the one it has. Refused: an unsigned image, a signature
// that is not a DER PKCS#7 SignedData, or a certificate table that is not
// the file's last bytes.
bool WriteTag(std::vector<std::uint8_t>& image, std::string_view addressSlot, std::string_view keySlot,
              std::string& error);

// The stamp where the file keeps it: in the tag of a signed image that
// carries one, else in the slots. Reading gives what an installer takes
// from its own file: a tag that does not read is no address and a key
// that nothing verifies with.
struct TStamp {
  std::string Address;
  InstallerKey Key;
};
TStamp ReadStamp(const std::vector<std::uint8_t>& image);

// What vexl-stamp reads and writes. Writing into a signed image goes into
// its tag (one is made from the slots' bytes when there is none yet);
// intoSlot writes the slot whatever the file is, which breaks a signature.
bool ReadStampedAddress(const std::vector<std::uint8_t>& image, std::string& address, std::string& error);
bool ReadStampedKey(const std::vector<std::uint8_t>& image, std::optional<SlotKey>& key, std::string& error);
bool StampAddress(std::vector<std::uint8_t>& image, std::string_view address, bool intoSlot, std::string& error);
bool StampKey(std::vector<std::uint8_t>& image, const std::optional<SlotKey>& key, bool intoSlot,
              std::string& error);

// Whether the image carries a certificate table; false when its PE header
// does not read.
bool Signed(const std::vector<std::uint8_t>& image, bool& isSigned, std::string& error);

// The uninstaller's copy of an installer image: the address cleared in the
// form the file uses, the key kept. A signed file's copy always clears it
// in a tag (one is made from the slots when the file was signed after they
// were stamped), so its signature stays valid. An image too short for the
// slot is refused.
bool ClearAddressForUninstaller(std::vector<std::uint8_t>& image, std::string& error);

// File forms of the above (paths UTF-8). A signed file whose size changes
// is written whole under a temporary name and renamed over the old one.
bool SignedFile(const std::string& path, bool& isSigned, std::string& error);
bool StampFileAddress(const std::string& path, std::string_view address, bool intoSlot, std::string& error);
bool StampFileKey(const std::string& path, const std::optional<SlotKey>& key, bool intoSlot, std::string& error);
bool ReadFileStampedAddress(const std::string& path, std::string& address, std::string& error);
bool ReadFileStampedKey(const std::string& path, std::optional<SlotKey>& key, std::string& error);

}  // namespace vexl::peslot
