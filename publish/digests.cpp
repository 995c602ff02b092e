/*
 * Reads, looks up, checks and writes the size and SHA-256 entries held in a product's Digests
 * element. Read validates each File child and builds FEntries together with an index keyed by
 * upper-cased path. Find, SignedSize, Check and CheckFile all go through that index, so a path
 * matches ignoring the case of A to Z. WriteDigests goes the other way and replaces the element
 * with given entries.
 */
#include "digests.h"

#include <algorithm>

#include "vexl/hex.h"
#include "vexl/sha256.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl::publish {

FileDigest DigestOf(std::string path, std::string_view bytes) {
  return {std::move(path), bytes.size(), SHA256Hex(bytes)};
}

Expected<DigestTable> DigestTable::Read(pugi::xml_node product) {
  DigestTable table;
  for (pugi::xml_node file : product.child(kDigestsElement).children("File")) {
    FileDigest d;
    d.Path = file.attribute("Path").value();
    if (d.Path.empty()) return Error::Fail("a digest entry without a path");
    const std::string_view size = file.attribute("Size").value();
    // A leading + or - is refused on top of whatever ParseUInt64 accepts, so a size passes only as
    // bare digits.
    if (!ParseUInt64(size, d.Size) || size.starts_with('+') || size.starts_with('-'))
      return Error::Fail("the digest entry of " + d.Path + " has no size: \"" + std::string(size) + "\"");
    d.SHA256 = file.attribute("SHA256").value();
    if (d.SHA256.size() != 64 || !IsHexText(d.SHA256))
      return Error::Fail("the digest entry of " + d.Path + " has no SHA-256 digest of 64 hexadecimal digits");
    d.SHA256 = LowerAscii(d.SHA256);
    // The key is the upper-cased path, so "a\x.dll" and "A\X.DLL" count as two entries for one
    // file. The value is the index the entry is about to take, which is why emplace runs before
    // push_back.
    if (!table.FIndex.emplace(UpperAscii(d.Path), table.FEntries.size()).second)
      return Error::Fail("two digest entries for " + d.Path);
    table.FEntries.push_back(std::move(d));
  }
  return table;
}

const FileDigest* DigestTable::Find(std::string_view remotePath) const {
  const auto at = FIndex.find(UpperAscii(remotePath));
  return at == FIndex.end() ? nullptr : &FEntries[at->second];
}

namespace {

Error NoEntry(const std::string& remotePath) {
  return Error::Fail(remotePath + ": no digest entry in the signed catalogue");
}

}  // namespace

Expected<std::int64_t> DigestTable::SignedSize(const std::string& remotePath) const {
  const FileDigest* entry = Find(remotePath);
  if (!entry) return NoEntry(remotePath);
  // A size above INT64_MAX is clamped rather than wrapped to a negative number, so the limit stays
  // a large positive byte count.
  return std::int64_t(std::min<std::uint64_t>(entry->Size, std::uint64_t(INT64_MAX)));
}

Error DigestTable::Check(const std::string& remotePath, Stream& content) const {
  const FileDigest* entry = Find(remotePath);
  if (!entry) return NoEntry(remotePath);
  // A negative or different size fails before hashing, so a stream of the wrong length is never
  // read through SHA256Of.
  const std::int64_t size = content.Size();
  if (size < 0 || std::uint64_t(size) != entry->Size)
    return Error::Fail(remotePath + ": size " + std::to_string(size) + " differs from the signed size " +
                       std::to_string(entry->Size));
  Expected<SHA256Digest> digest = SHA256Of(content);
  if (!digest) return digest.error().Context(remotePath);
  const std::string hex = ToHex(digest->data(), digest->size());
  if (hex != entry->SHA256)
    return Error::Fail(remotePath + ": SHA-256 " + hex + " differs from the signed " + entry->SHA256);
  return Error::Ok();
}

Error DigestTable::CheckFile(const std::string& remotePath, const std::string& localPath) const {
  FileStream file;
  if (Error e = file.Open(localPath, FileMode::Read, false); e.failed()) return e.Context(remotePath);
  return Check(remotePath, file);
}

void WriteDigests(pugi::xml_node product, const std::vector<FileDigest>& entries) {
  pugi::xml_node old = product.child(kDigestsElement);
  // The new element is inserted after the old one and the old one is then removed, so the new
  // element keeps the old one's place among the product's children. Without an old one it goes
  // last.
  pugi::xml_node element = old ? product.insert_child_after(kDigestsElement, old) : product.append_child(kDigestsElement);
  if (old) product.remove_child(old);
  for (const FileDigest& d : entries) {
    pugi::xml_node file = element.append_child("File");
    file.append_attribute("Path") = d.Path.c_str();
    file.append_attribute("Size") = std::to_string(d.Size).c_str();
    file.append_attribute("SHA256") = d.SHA256.c_str();
  }
}

}  // namespace vexl::publish
