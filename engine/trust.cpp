/*
 * Seals uninstall records and journal lines with HMAC-SHA-256 under the store's key, checks those
 * seals, and decides whether a record found in an install folder may be believed. RecordTrust asks
 * the store for the key without making one, lets CheckRecordSeal (through WithoutSeal) find and
 * recompute the record's seal line, and only for an unsealed record falls back to the file's
 * security. FolderKey goes into every MAC and names each folder's run mark, so the same folder
 * must always give the same key. TFolderTrustStore keeps the key and the marks as plain files in
 * one folder.
 */
#include "trust.h"

#include <cstring>

#include "localpath.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/sha256.h"
#include "vexl/text.h"

namespace vexl::engine {
namespace {

// The seal line must end with exactly these bytes, CR LF included; a seal line ending in a bare LF
// is not recognised and the record counts as unsealed.
constexpr char kSealLineEnd[] = " -->\r\n";
constexpr std::size_t kKeySize = 32;

// The "vexl record" prefix keeps record MACs apart from journal seals made under the same key, and
// the folder key binds a record to its folder: the same bytes copied into another install folder
// check as Forged.
std::string RecordMac(const std::string& key, const std::string& folderKey, std::string_view bytes) {
  std::string data = "vexl record\n" + folderKey + "\n";
  data.append(bytes);
  return HmacSha256Hex(key, data);
}

}  // namespace

std::string FolderKey(const std::string& installDir) {
  std::string folder = UpperAscii(NormalFolder(installDir));
  // The delimiter is added only when missing, so a folder given with or without a trailing
  // delimiter gives one key.
  if (folder.empty() || folder.back() != kPathDelim) folder += kPathDelim;
  return folder;
}

bool OnlyAdministratorsMayWrite(const TFileSecurity& security) {
  // Any one of these refuses: a non-administrator owner, a null access list, a second name or a
  // reparse point.
  if (!security.OwnerIsAdministrator || !security.HasAccessList || security.Links != 1 || security.Reparse)
    return false;
  // Deny entries, inherit-only entries and administrators' entries are passed over; a single allow
  // entry giving any of kWriteRights to anybody else refuses.
  for (const TAccessEntry& e : security.Entries)
    if (e.Allow && !e.InheritOnly && !e.Administrator && (e.Mask & kWriteRights)) return false;
  return true;
}

std::string SealRecord(const std::string& key, const std::string& folderKey, std::string_view bytes) {
  std::string sealed(bytes);
  // An empty key gives the bytes back with no seal line, so CheckRecordSeal later reports them as
  // Unsealed, not Forged.
  if (key.empty()) return sealed;
  sealed += kSealLineStart + RecordMac(key, folderKey, bytes) + kSealLineEnd;
  return sealed;
}

std::string_view WithoutSeal(std::string_view bytes) {
  // The last line, exactly: the start, 64 hexadecimal digits, the end.
  const std::size_t line = std::strlen(kSealLineStart) + 64 + std::strlen(kSealLineEnd);
  // Bytes shorter than one seal line are returned whole.
  if (bytes.size() < line) return bytes;
  const std::size_t start = bytes.size() - line;
  const std::string_view seal = bytes.substr(start);
  // Only lowercase hexadecimal passes, and the seal must open a line: either it is all of bytes or
  // a '\n' comes just before it; any mismatch returns the bytes whole.
  if (seal.substr(0, std::strlen(kSealLineStart)) != kSealLineStart ||
      seal.substr(line - std::strlen(kSealLineEnd)) != kSealLineEnd ||
      seal.substr(std::strlen(kSealLineStart), 64).find_first_not_of("0123456789abcdef") != std::string_view::npos ||
      (start > 0 && bytes[start - 1] != '\n'))
    return bytes;
  return bytes.substr(0, start);
}

SealState CheckRecordSeal(const std::string& key, const std::string& folderKey, std::string_view bytes) {
  const std::string_view body = WithoutSeal(bytes);
  // An unchanged size means WithoutSeal found no seal line.
  if (body.size() == bytes.size()) return SealState::Unsealed;
  // The 64 digits between the start and the end of the seal line.
  const std::string_view mac =
      bytes.substr(body.size() + std::strlen(kSealLineStart),
                   bytes.size() - body.size() - std::strlen(kSealLineStart) - std::strlen(kSealLineEnd));
  // A seal with no key to check it is Forged, never Unsealed, so it cannot fall back to the
  // file-security test.
  if (key.empty() || mac != RecordMac(key, folderKey, body)) return SealState::Forged;
  return SealState::Sealed;
}

std::string JournalSeal(const std::string& key, const std::string& folderKey, const std::string& run,
                        const std::string& line) {
  // Only the first 32 of the 64 digits are kept; the run's id in the data keeps a line from
  // another run's journal from matching.
  return HmacSha256Hex(key, "vexl journal\n" + folderKey + "\n" + run + "\n" + line).substr(0, 32);
}

TTrust RecordTrust(TTrustStore* store, const std::string& installDir, const std::string& path,
                   std::string_view bytes) {
  // No store: trusted without any check.
  if (!store) return {};
  // Key(false) never makes a key; when it fails the empty key makes any sealed record Forged, and
  // the key's error is added to Why.
  const Expected<std::string> key = store->Key(false);
  switch (CheckRecordSeal(key ? *key : std::string(), FolderKey(installDir), bytes)) {
    case SealState::Sealed: return {};
    case SealState::Forged:
      return {false, "the uninstall record " + path + " carries a seal that does not match it" +
                         (key ? std::string() : " (" + key.error().Message() + ")")};
    case SealState::Unsealed: break;
  }
  // Only an unsealed record reaches the file-security test.
  if (store->OnlyAdministratorsCanWrite(path)) return {};
  return {false, "the uninstall record " + path +
                     " is not sealed, and others than administrators could have written it"};
}

// ---- The store of the native build: files in a folder ----------------------------

std::string TFolderTrustStore::MarkPath(const std::string& folderKey) const {
  // One mark file per folder, named by the first 32 hex digits of the folder key's digest.
  return FFolder + kPathDelim + "run-" + SHA256Hex(folderKey).substr(0, 32);
}

Expected<std::string> TFolderTrustStore::Key(bool create) {
  const std::string path = FFolder + kPathDelim + "seal-key";
  // An existing key file must decode to exactly 32 bytes; anything else is reported damaged and
  // never replaced with a new key.
  if (Expected<std::string> hex = ReadFileBytes(path); hex) {
    const std::optional<std::string> key = FromHex(*hex);
    if (key && key->size() == kKeySize) return *key;
    return Error::Fail("the sealing key " + path + " is damaged");
  }
  if (!create) return Error::Fail("no sealing key has been made");
  Expected<std::string> key = RandomBytes(kKeySize);
  if (!key) return key.error();
  // The key is written as hexadecimal text, the form the read above expects.
  if (Error e = CreateFolders(FFolder); e.failed()) return e;
  if (Error e = WriteFileBytes(path, ToHex(key->data(), key->size())); e.failed()) return e;
  return key;
}

std::string TFolderTrustStore::RunMark(const std::string& folderKey) {
  Expected<std::string> mark = ReadFileBytes(MarkPath(folderKey));
  // An unreadable or missing mark reads as empty, the same as no run at work.
  return mark ? *mark : std::string();
}

Error TFolderTrustStore::SetRunMark(const std::string& folderKey, const std::string& mark) {
  if (Error e = CreateFolders(FFolder); e.failed()) return e;
  return WriteFileBytes(MarkPath(folderKey), mark);
}

// A failed delete is ignored.
void TFolderTrustStore::ClearRunMark(const std::string& folderKey) { (void)DeletePath(MarkPath(folderKey)); }

bool TFolderTrustStore::OnlyAdministratorsCanWrite(const std::string& path) {
  return OnlyAdministratorsCanWriteFile(path);
}

}  // namespace vexl::engine
