/*
 * Keeps the address and key slots of a signed executable inside its Authenticode signature. They
 * go as a DER octet string (a magic, 64 address bytes, 72 key bytes) in an extension of an extra
 * certificate added to the PKCS#7 certificate set, which lies outside what the signer signs.
 * `ReadTag` finds the table through `CertificateTable`, `ParseSignature` walks the DER down to the
 * certificate set, and the one certificate holding the OID yields the slot bytes. `WriteTag`
 * rebuilds the SignedData with a new stamp certificate in place of any old one, re-encodes the
 * entry, and fixes the directory size and the checksum. The read functions prefer a stamp over the
 * header slots, while the stamp functions write into the signature for a signed file unless
 * `intoSlot` asks for the header slot.
 */
#include "petag.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vexl::peslot {
namespace {

using TImage = std::vector<std::uint8_t>;

// The extension's OID, 2.25.164981968022729371922794125719375878659, as a
// whole DER element.
constexpr std::uint8_t kTagOid[] = {0x06, 0x14, 0x69, 0x81, 0xf8, 0x9e, 0xaf, 0xc2, 0xc7, 0xb9, 0xea, 0xb9,
                                    0xa5, 0xa8, 0xfb, 0x87, 0xa5, 0xc4, 0xdb, 0xba, 0xb4, 0x03};
// 1.2.840.113549.1.7.2, PKCS#7 signedData.
constexpr std::uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
constexpr std::size_t kWinCertificateHeader = 8;  // dwLength, wRevision, wCertificateType
constexpr std::uint16_t kPkcsSignedData = 2;

// Little-endian read. Callers keep `at + 4` within the image, which `CertificateTable` and the
// size checks of `ParseSignature` provide.
std::uint32_t Get32(const TImage& b, std::size_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = char(std::uint8_t(v >> (8 * i)));
}

// One DER element: its tag byte, and where it and its content lie.
struct TElement {
  std::uint8_t Tag = 0;
  std::size_t Start = 0, Content = 0, End = 0;
};

// The element at `at`, which must end by `end`. Definite lengths only, as
// DER has them; at most 4 length bytes.
bool ReadElement(const TImage& b, std::size_t at, std::size_t end, TElement& e) {
  // At least a tag byte and one length byte must fit before `end`.
  if (at >= end || end - at < 2) return false;
  e.Tag = b[at];
  // Tags in high-tag-number form (low five bits all set) are refused, so the tag is always one
  // byte.
  if ((e.Tag & 0x1f) == 0x1f) return false;
  std::size_t length = b[at + 1], header = 2;
  // Long form: the low seven bits count the length bytes. For example, `0x82 0x01 0x23` gives n =
  // 2, length 0x123 = 291, and a header of 4. n = 0 is the indefinite form, which DER does not
  // have. The count is checked against `end` before the bytes are read.
  if (length & 0x80) {
    const std::size_t n = length & 0x7f;
    if (n == 0 || n > 4 || end - at - 2 < n) return false;
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | b[at + 2 + i];
    header += n;
  }
  // The content must end by `end`, so any element read here lies wholly inside its parent.
  if (length > end - at - header) return false;
  e.Start = at;
  e.Content = at + header;
  e.End = e.Content + length;
  return true;
}

// Succeeds only when the children exactly fill the parent's content. A child running past the
// parent's end makes `ReadElement` fail.
bool Children(const TImage& b, const TElement& parent, std::vector<TElement>& out) {
  out.clear();
  for (std::size_t at = parent.Content; at < parent.End;) {
    TElement e;
    if (!ReadElement(b, at, parent.End, e)) return false;
    out.push_back(e);
    at = e.End;
  }
  return true;
}

// Encodes with the shortest length. 127 bytes give the single length byte 0x7f, while 256 give
// 0x82 0x01 0x00, with the loop putting the bytes big-endian.
std::string Der(std::uint8_t tag, std::string_view content) {
  std::string out(1, char(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += char(n);
  } else {
    std::string bytes;
    for (std::size_t v = n; v > 0; v >>= 8) bytes.insert(bytes.begin(), char(std::uint8_t(v)));
    out += char(0x80 | bytes.size());
    out += bytes;
  }
  out += content;
  return out;
}
std::string Bytes(const TImage& b, std::size_t from, std::size_t to) {
  return std::string(reinterpret_cast<const char*>(b.data()) + from, to - from);
}
template <std::size_t N>
std::string_view View(const std::uint8_t (&a)[N]) {
  return std::string_view(reinterpret_cast<const char*>(a), N);
}

// Looks for the whole DER element of the OID, tag and length included, not just its value bytes.
bool HoldsTagOid(const TImage& b, std::size_t from, std::size_t to) {
  return std::search(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to), std::begin(kTagOid),
                     std::end(kTagOid)) != b.begin() + std::ptrdiff_t(to);
}

// The certificate that carries a payload.
std::string TagCertificate(std::string_view payload) {
  // A self-issued certificate built from fixed parts. The issuer and subject are the same name,
  // the validity's start and end are the same time, the version field holds 2 and the serial 1,
  // and the signature value holds the integers 1 and 1. Only the extension varies.
  const std::string ecdsaSha256 = Der(0x30, Der(0x06, "\x2a\x86\x48\xce\x3d\x04\x03\x02"));
  const std::string name =
      Der(0x30, Der(0x31, Der(0x30, Der(0x06, "\x55\x04\x03") + Der(0x0c, "VEXL stamp"))));
  const std::string when = Der(0x17, "000101000000Z");
  // The P-256 base point: a valid key that nobody holds a secret for.
  static const std::uint8_t kPoint[] = {
      0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
      0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
      0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
      0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};
  const std::string key =
      Der(0x30, Der(0x30, Der(0x06, "\x2a\x86\x48\xce\x3d\x02\x01") + Der(0x06, "\x2a\x86\x48\xce\x3d\x03\x01\x07")) +
                    Der(0x03, std::string(1, '\0') + std::string(View(kPoint))));
  const std::string extension = Der(0x30, std::string(View(kTagOid)) + Der(0x04, payload));
  const std::string tbs = Der(0x30, Der(0xa0, Der(0x02, "\x02")) + Der(0x02, "\x01") + ecdsaSha256 + name +
                                        Der(0x30, when + when) + name + key + Der(0xa3, Der(0x30, extension)));
  const std::string signature = Der(0x03, std::string(1, '\0') + Der(0x30, Der(0x02, "\x01") + Der(0x02, "\x01")));
  return Der(0x30, tbs + ecdsaSha256 + signature);
}

// A signature taken apart down to its certificate set.
struct TSignature {
  TCertificateTable Table;
  std::size_t EntryLength = 0;       // the first WIN_CERTIFICATE's dwLength
  TElement ContentInfo;              // the PKCS#7 blob
  std::vector<TElement> SignedData;  // the SignedData's elements
  // −1 while the SignedData has no [0] element after its content.
  int Certificates = -1;             // which of them is the certificate set
  std::vector<TElement> Certs;       // the set's certificates
};

bool ParseSignature(const TImage& b, const TCertificateTable& table, TSignature& s, std::string& error) {
  s.Table = table;
  const std::size_t at = table.Offset;
  // Every later read of the header (the length at 0 and the type at 6) relies on these 8 bytes.
  if (table.Size < kWinCertificateHeader) {
    error = "the certificate table is too short for its header";
    return false;
  }
  s.EntryLength = Get32(b, at);
  const std::uint16_t type = std::uint16_t(b[at + 6] | (b[at + 7] << 8));
  // The first entry must fit in the table and carry PKCS#7 SignedData. Entries after it are not
  // parsed.
  if (s.EntryLength < kWinCertificateHeader || s.EntryLength > table.Size || type != kPkcsSignedData) {
    error = "the certificate table's first entry is not a PKCS#7 signature of the table's size";
    return false;
  }
  const std::size_t blobEnd = at + s.EntryLength;
  TElement explicitData, signedData;
  std::vector<TElement> info;
  // Requires a SEQUENCE of exactly the signedData OID and a [0] that holds exactly one SEQUENCE.
  // That SEQUENCE needs at least four elements: version, digest algorithms, content and signer
  // infos.
  if (!ReadElement(b, at + kWinCertificateHeader, blobEnd, s.ContentInfo) || s.ContentInfo.Tag != 0x30 ||
      !Children(b, s.ContentInfo, info) || info.size() != 2 ||
      Bytes(b, info[0].Start, info[0].End) != View(kSignedDataOid) || info[1].Tag != 0xa0 ||
      !ReadElement(b, info[1].Content, info[1].End, signedData) || signedData.End != info[1].End ||
      signedData.Tag != 0x30 || !Children(b, signedData, s.SignedData) || s.SignedData.size() < 4) {
    error = "the signature is not a DER PKCS#7 SignedData";
    return false;
  }
  // Only elements from index 3 on, after the content, are looked at. If several are [0], the last
  // one counts.
  for (std::size_t i = 3; i < s.SignedData.size(); ++i)
    if (s.SignedData[i].Tag == 0xa0) s.Certificates = int(i);
  if (s.Certificates >= 0 && !Children(b, s.SignedData[std::size_t(s.Certificates)], s.Certs)) {
    error = "the signature's certificate set does not read";
    return false;
  }
  return true;
}

}  // namespace

TagRead ReadTag(const TImage& image) {
  TagRead read;
  TCertificateTable table;
  // When the header does not read, `table.Size` is still 0, which tells that case apart from a
  // table reaching past the file.
  if (!CertificateTable(image, table, read.Error)) {
    // A table that reaches past the file's end (a file cut short) is a
    // damaged signature, whether or not the cut left the tag: the slots of
    // a signed file are the build's, never its stamp. Only an image whose
    // header does not read names no table at all.
    read.State = table.Size != 0 ? TagState::Damaged : TagState::NoTag;
    if (table.Size == 0) read.Error.clear();
    return read;
  }
  if (table.Size == 0) return read;
  // `marked` looks at the whole table, so a mark anywhere but in a certificate is still noticed
  // below.
  const bool marked = HoldsTagOid(image, table.Offset, table.Offset + table.Size);
  TSignature s;
  // A signature that does not read is damaged too, with or without our mark.
  if (!ParseSignature(image, table, s, read.Error)) {
    read.State = TagState::Damaged;
    return read;
  }
  const TElement* tag = nullptr;
  int tags = 0;
  for (const TElement& c : s.Certs)
    if (HoldsTagOid(image, c.Start, c.End)) {
      ++tags;
      tag = &c;
    }
  if (tags == 0) {
    read.State = marked ? TagState::Damaged : TagState::NoTag;
    if (marked) read.Error = "the stamp's mark stands outside a certificate of the signature";
    return read;
  }
  // From here every way out but the last reports Damaged.
  read.State = TagState::Damaged;
  if (tags > 1) {
    read.Error = "the signature holds " + std::to_string(tags) + " stamps";
    return read;
  }
  const auto oid = std::search(image.begin() + std::ptrdiff_t(tag->Start), image.begin() + std::ptrdiff_t(tag->End),
                               std::begin(kTagOid), std::end(kTagOid));
  TElement value;
  // The octet string is read right after the OID. `TagCertificate` puts no criticality flag
  // between them, so a certificate built elsewhere with one reads as damaged.
  const std::size_t after = std::size_t(oid - image.begin()) + sizeof kTagOid;
  if (!ReadElement(image, after, tag->End, value) || value.Tag != 0x04 || value.End - value.Content != kTagSize ||
      std::memcmp(&image[value.Content], kTagMagic, sizeof kTagMagic - 1) != 0) {
    read.Error = "the stamp in the signature is not " + std::to_string(kTagSize) + " bytes starting \"" +
                 kTagMagic + "\"";
    return read;
  }
  // The address slot follows the magic directly, and the key slot follows the address slot.
  const std::size_t slots = value.Content + sizeof kTagMagic - 1;
  read.State = TagState::Tagged;
  read.AddressSlot = Bytes(image, slots, slots + kSlotSize);
  read.KeySlot = Bytes(image, slots + kSlotSize, slots + kSlotSize + kKeySlotSize);
  return read;
}

bool WriteTag(TImage& image, std::string_view addressSlot, std::string_view keySlot, std::string& error) {
  if (addressSlot.size() != kSlotSize || keySlot.size() != kKeySlotSize) {
    error = "a stamp needs 64 address bytes and 72 key bytes";
    return false;
  }
  TCertificateTable table;
  if (!CertificateTable(image, table, error)) return false;
  if (table.Size == 0) {
    error = "the file is not signed: it has no certificate table";
    return false;
  }
  // The image is cut at the table's start and the rebuilt table appended, so bytes after the table
  // would be lost. Such a file is refused.
  if (table.Offset + table.Size != image.size()) {
    error = "the certificate table is not the end of the file (" +
            std::to_string(image.size() - table.Offset - table.Size) + " bytes follow it)";
    return false;
  }
  TSignature s;
  if (!ParseSignature(image, table, s, error)) return false;

  std::string certs;
  // Earlier stamp certificates are dropped and the new one goes last, so stamping again replaces
  // the stamp rather than adding a second, which `ReadTag` would read as damaged.
  for (const TElement& c : s.Certs)
    if (!HoldsTagOid(image, c.Start, c.End)) certs += Bytes(image, c.Start, c.End);
  certs += TagCertificate(std::string(kTagMagic) + std::string(addressSlot) + std::string(keySlot));
  std::string signedData;
  // The SignedData's elements are copied as they are, except that the certificate set is rebuilt
  // in its place. A SignedData without one gets it after element 2, the content.
  for (std::size_t i = 0; i < s.SignedData.size(); ++i) {
    if (int(i) == s.Certificates) {
      signedData += Der(0xa0, certs);
      continue;
    }
    signedData += Bytes(image, s.SignedData[i].Start, s.SignedData[i].End);
    // Without a certificate set, it goes after the content, its place.
    if (i == 2 && s.Certificates < 0) signedData += Der(0xa0, certs);
  }
  const std::string blob =
      Der(0x30, std::string(View(kSignedDataOid)) + Der(0xa0, Der(0x30, signedData)));
  // The entry's header as it was, its length new, padded with zeros to 8.
  std::string entry = Bytes(image, table.Offset, table.Offset + kWinCertificateHeader) + blob;
  // Padding to 8 and the length written after it. For example, 8 header bytes plus a 1013-byte
  // blob make 1021 bytes, padded to 1024, which becomes the new dwLength.
  entry.resize((entry.size() + 7) / 8 * 8, '\0');
  Put32(entry, 0, std::uint32_t(entry.size()));
  // Further entries, if any, follow unchanged.
  const std::size_t firstEnd = std::min(table.Size, (s.EntryLength + 7) / 8 * 8);
  entry += Bytes(image, table.Offset + firstEnd, table.Offset + table.Size);
  // The data directory holds the table's offset and size as 32-bit values.
  if (entry.size() > 0xffffffffu - table.Offset) {
    error = "the signed file would grow past 4 GiB";
    return false;
  }
  image.resize(table.Offset);
  image.insert(image.end(), entry.begin(), entry.end());
  const std::uint32_t size = std::uint32_t(entry.size());
  // Writes the new table size into the size field of the security directory entry, 4 bytes after
  // `EntryAt`. The offset field stays, as the table starts where it did.
  for (int i = 0; i < 4; ++i) image[table.EntryAt + 4 + std::size_t(i)] = std::uint8_t(size >> (8 * i));
  // Last, since the checksum covers the bytes just changed.
  RenewChecksum(image);
  return true;
}

TStamp ReadStamp(const TImage& image) {
  TStamp stamp;
  const TagRead tag = ReadTag(image);
  // A damaged stamp yields a key that is Present with an error and no address, so the installer
  // trusts no catalogue.
  if (tag.State == TagState::Damaged) {
    stamp.Key.Present = true;
    stamp.Key.Error = "the stamp in the signature does not read: " + tag.Error;
    return stamp;
  }
  if (tag.State == TagState::Tagged) {
    stamp.Address = SlotText(tag.AddressSlot);
    if (!ParseKeySlot(tag.KeySlot, stamp.Key.Key, stamp.Key.Error)) stamp.Key.Error = "the stamp's " + stamp.Key.Error;
    // A stamp whose key slot is all NUL gives no key and Present false, the same as an unsigned
    // installer without a key.
    stamp.Key.Present = !stamp.Key.Error.empty() || stamp.Key.Key.has_value();
    return stamp;
  }
  std::string ignored;
  // The address is taken from offset 256 whenever the image is that long, whether or not its PE
  // header is at 512. The key goes through `ReadInstallerKey`, which does check it.
  if (image.size() >= kSlotOffset + kSlotSize)
    stamp.Address = SlotText(std::string_view(reinterpret_cast<const char*>(image.data()) + kSlotOffset, kSlotSize));
  stamp.Key = ReadInstallerKey(image);
  return stamp;
}

namespace {

// The slot bytes that a tag starts from: the tag's own, or, for a signed
// file without one, the slots' (all zeros where the file has no slots).
void CurrentSlots(const TImage& image, std::string& address, std::string& key) {
  // A damaged stamp is not reused. It is treated like no stamp, and the header slots or zeros are
  // used instead.
  const TagRead tag = ReadTag(image);
  if (tag.State == TagState::Tagged) {
    address = tag.AddressSlot;
    key = tag.KeySlot;
    return;
  }
  address.assign(kSlotSize, '\0');
  key.assign(kKeySlotSize, '\0');
  std::string ignored;
  if (HasSlot(image, ignored)) {
    address = Bytes(image, kSlotOffset, kSlotOffset + kSlotSize);
    key = Bytes(image, kKeySlotOffset, kKeySlotOffset + kKeySlotSize);
  }
}

}  // namespace

// False only when the headers do not read. A file without a table is a valid answer, unsigned.
bool Signed(const TImage& image, bool& isSigned, std::string& error) {
  TCertificateTable table;
  if (!CertificateTable(image, table, error)) return false;
  isSigned = table.Size != 0;
  return true;
}

bool ReadStampedAddress(const TImage& image, std::string& address, std::string& error) {
  const TagRead tag = ReadTag(image);
  if (tag.State == TagState::Damaged) {
    error = "the stamp in the signature does not read: " + tag.Error;
    return false;
  }
  if (tag.State == TagState::Tagged) {
    address = SlotText(tag.AddressSlot);
    return true;
  }
  // Without a stamp, the header slot is read, which needs the PE header at 512.
  return ReadSlot(image, address, error);
}

bool ReadStampedKey(const TImage& image, std::optional<SlotKey>& key, std::string& error) {
  const TagRead tag = ReadTag(image);
  if (tag.State == TagState::Damaged) {
    error = "the stamp in the signature does not read: " + tag.Error;
    return false;
  }
  if (tag.State == TagState::Tagged) return ParseKeySlot(tag.KeySlot, key, error);
  return ReadKeySlot(image, key, error);
}

bool StampAddress(TImage& image, std::string_view address, bool intoSlot, std::string& error) {
  bool isSigned = false;
  // The address is checked first, so an invalid one changes nothing even on a signed file.
  if (!CheckAddress(address, error) || !Signed(image, isSigned, error)) return false;
  if (!isSigned || intoSlot) return WriteSlot(image, address, error);
  std::string slot, key;
  // Only the key slot of the current slots is kept. The address slot is rebuilt as the new address
  // padded with NULs to 64 bytes; "abc" gives 3 bytes then 61 NULs. `CheckAddress` keeps the
  // address within 64 bytes.
  CurrentSlots(image, slot, key);
  slot.assign(kSlotSize, '\0');
  std::copy(address.begin(), address.end(), slot.begin());
  return WriteTag(image, slot, key, error);
}

bool StampKey(TImage& image, const std::optional<SlotKey>& key, bool intoSlot, std::string& error) {
  bool isSigned = false;
  if (!Signed(image, isSigned, error)) return false;
  if (!isSigned || intoSlot) return WriteKeySlot(image, key, error);
  std::string address, slot;
  CurrentSlots(image, address, slot);
  // The key slot is the 8-byte tag without its terminator followed by the 64 key bytes, 72 in all.
  // With no key, it stays 72 NULs.
  slot.assign(kKeySlotSize, '\0');
  if (key) {
    std::copy(kKeyTag, kKeyTag + sizeof kKeyTag - 1, slot.begin());
    std::copy(key->begin(), key->end(), slot.begin() + sizeof kKeyTag - 1);
  }
  return WriteTag(image, address, slot, error);
}

bool ClearAddressForUninstaller(TImage& image, std::string& error) {
  const TagRead tag = ReadTag(image);
  // A readable stamp is rewritten with the address zeroed and its key slot kept as it is.
  if (tag.State == TagState::Tagged)
    return WriteTag(image, std::string(kSlotSize, '\0'), tag.KeySlot, error);
  // Signed after its slots were stamped: the slots are signed bytes, so
  // the copy gets a tag with the address cleared and the slot's key, and
  // its signature stays valid. Only where no tag can be written (bytes
  // after the table) is the slot cleared, which breaks the signature but
  // never leaves an address.
  std::string ignored;
  // The attempt works on a copy, so a refused `WriteTag` leaves the image as it was. An unsigned
  // image also gets here, and the refusal ("not signed") leads to clearing the slot below.
  if (tag.State == TagState::NoTag && HasSlot(image, ignored)) {
    TImage tagged = image;
    std::string address, key;
    CurrentSlots(image, address, key);
    if (WriteTag(tagged, std::string(kSlotSize, '\0'), key, ignored)) {
      image = std::move(tagged);
      return true;
    }
  }
  // A damaged tag gives no address already; the slot is cleared all the
  // same.
  if (image.size() < kSlotOffset + kSlotSize) {
    error = "the installer's image of " + std::to_string(image.size()) +
            " bytes is too short to hold its address slot";
    return false;
  }
  // The checksum is renewed after the zeros so a checksum written by the linker stays valid.
  std::fill(image.begin() + kSlotOffset, image.begin() + kSlotOffset + kSlotSize, 0);
  RenewChecksum(image);
  return true;
}

}  // namespace vexl::peslot
