/*
 * Decides which files an installation owns and removes them, or puts back what was there before.
 * Record paths are relative to the install folder with "\" between folders; RecordPathOf and
 * LocalPathOf convert between that form and local paths. OwnedFiles builds the list either from
 * the record's own list or from the catalogue's package files. RemoveOwnedFile and RestoreOriginal
 * leave the checks and the deletion or rename to DeleteIfContent and RenameIfContent, try once
 * more through WithHoldersClosed, and map CheckedOutcome onto RemovalOutcome.
 */
#include "placed.h"

#include <set>

#include "filelist.h"
#include "localpath.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/sha256.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl::engine {

// Separators become "\" before matching. The installer's own names count only at the root. The
// originals folder prefix and the ".undo" and ".!is" endings count at any depth, so
// "bin/Setup.log" is not an installer file.
bool IsInstallerFile(const std::string& relative) {
  std::string name = relative;
  for (char& c : name)
    if (c == '/') c = '\\';
  const bool atRoot = name.find('\\') == std::string::npos;
  if (atRoot)
    for (const char* own : kInstallerFileNames)
      if (SameText(name, own)) return true;
  if (StartsWithText(name, std::string(kOriginalsFolder) + "\\")) return true;
  return EndsWithText(name, ".undo") || EndsWithText(name, ".!is");
}

// Example: local "C:\App\bin\x.dll" with installDir "C:\App\" gives "bin\x.dll", then installDir
// joined to the local form of "Setup.originals\bin\x.dll". No separator is inserted, so installDir
// must already end in one.
std::string OriginalPathFor(const std::string& local, const std::string& installDir) {
  return installDir + LocalPath(std::string(kOriginalsFolder) + "\\" + RecordPathOf(local, installDir));
}

std::string RecordPathOf(const std::string& local, const std::string& installDir) {
  std::string path = local;
  // The strict size test keeps installDir itself whole instead of stripping it to an empty string.
  // A path outside the folder keeps its full text; only kPathDelim is turned into "\".
  if (!installDir.empty() && path.size() > installDir.size() && SameText(path.substr(0, installDir.size()), installDir))
    path.erase(0, installDir.size());
  for (char& c : path)
    if (c == kPathDelim) c = '\\';
  return path;
}

std::string LocalPathOf(const std::string& recordPath, const std::string& installDir) {
  const std::string local = LocalPath(recordPath);
  // A rooted record path names a file outside the install folder and is used as it stands.
  return IsRootedPath(local) ? local : installDir + local;
}

const TPlacedFile* FindPlaced(const std::vector<TPlacedFile>& files, const std::string& path) {
  for (const TPlacedFile& f : files)
    if (SameText(f.Path, path)) return &f;
  return nullptr;
}

std::vector<TPlacedFile> OwnedFiles(const setup::TCatalogueLookup& lookup, const TUninstallRecord& record,
                                    const std::string& installDir, const std::string& runningInstaller,
                                    std::vector<std::string>* left) {
  std::vector<TPlacedFile> owned;
  // The running installer is compared as a local path, so its record form must first go through
  // LocalPathOf.
  const auto mine = [&](const std::string& path) {
    return !IsInstallerFile(path) &&
           (runningInstaller.empty() || !SameText(LocalPathOf(path, installDir), runningInstaller));
  };
  if (record.Placed.Present) {
    // Each entry is taken by copy, so clearing Original does not alter the record.
    for (TPlacedFile f : record.Placed.Files) {
      if (!mine(f.Path)) continue;
      // For a record that is not trusted, rooted entries are reported through left and skipped. An
      // original survives only as a relative path that IsInstallerFile accepts.
      if (!record.Trust.Trusted) {
        if (IsRootedPath(LocalPath(f.Path))) {
          if (left) left->push_back(f.Path);
          continue;
        }
        // An original kept elsewhere than in the product's own folder is
        // nobody's to move.
        if (!f.Original.empty() && (IsRootedPath(LocalPath(f.Original)) || !IsInstallerFile(f.Original)))
          f.Original.clear();
      }
      owned.push_back(std::move(f));
    }
    return owned;
  }
  // An earlier installer's record: only what lies below the install folder,
  // each file once (the paths taken, in upper case, in a set).
  if (!record.Product) return owned;
  std::set<std::string> taken;
  for (const std::string& relative :
       CollectInstalledFiles(LoadPackageFiles(lookup, record.Root, record.Product), installDir)) {
    // Entries naming a rooted path or containing '%' are skipped before the ownership test.
    if (IsRootedPath(LocalPath(relative)) || relative.find('%') != std::string::npos || !mine(relative)) continue;
    // The set is keyed by UpperAscii, so "Bin\X.dll" and "bin\x.dll" give one entry. The entry has
    // size -1 and no digest, since nothing was measured.
    if (taken.insert(UpperAscii(relative)).second) owned.push_back({relative, -1, {}, false});
  }
  return owned;
}

Expected<TPlacedFile> DescribeFile(const std::string& path) {
  FileStream file;
  if (Error e = file.Open(path, FileMode::Read, false); e.failed()) return e;
  const Expected<SHA256Digest> digest = SHA256Of(file);
  if (!digest) return digest.error().Context("reading " + path);
  // The path is left empty for the caller to fill in. Size is read from the same stream that was
  // hashed.
  return TPlacedFile{{}, file.Size(), ToHex(digest->data(), digest->size()), false};
}

namespace {

TRemovalOutcome OutcomeOf(const TCheckedResult& r) {
  switch (r.Outcome) {
    case CheckedOutcome::Done: return {RemovalOutcome::Deleted, {}};
    case CheckedOutcome::Missing: return {RemovalOutcome::Missing, {}};
    case CheckedOutcome::Changed: return {RemovalOutcome::Changed, r.Why};
    case CheckedOutcome::Refused: return {RemovalOutcome::Refused, r.Why};
    case CheckedOutcome::Held: return {RemovalOutcome::Held, r.Why};
  }
  // Reached only for a value outside the enum, which is treated as Held.
  return {RemovalOutcome::Held, r.Why};
}

// The action, and once more after the programs holding path were closed
// when the file could not be opened or acted on.
TCheckedResult WithHoldersClosed(const std::string& path, const std::function<void(const std::string&)>& closeHolders,
                                 const std::function<TCheckedResult()>& act) {
  // The action is retried at most once, and only when it reports Held and a closeHolders function
  // is given.
  TCheckedResult r = act();
  if (r.Outcome == CheckedOutcome::Held && closeHolders) {
    closeHolders(path);
    r = act();
  }
  return r;
}

}  // namespace

TRemovalOutcome RemoveOwnedFile(const std::string& path, const std::string& base, const TPlacedFile& entry,
                                const std::function<void(const std::string&)>& closeHolders, bool needContent) {
  const TExpectedContent content{entry.Size, entry.SHA256};
  // When the record names no content, a missing file still reports Missing; a present one is
  // refused and never deleted.
  if (needContent && !content.Known()) {
    if (!PathPresent(path)) return {RemovalOutcome::Missing, {}};
    return {RemovalOutcome::Refused, "the record names no size or SHA-256 for it, and it is not protected"};
  }
  const TCheckedResult r =
      WithHoldersClosed(path, closeHolders, [&] { return DeleteIfContent(base, path, content); });
  // Gives a default reason when the check gave none and the file is still present.
  if (r.Outcome == CheckedOutcome::Held && PathPresent(path)) return {RemovalOutcome::Held, r.Why.empty() ? "it is still in use" : r.Why};
  return OutcomeOf(r);
}

TRemovalOutcome RestoreOriginal(const std::string& path, const std::string& base, const TPlacedFile& entry,
                                const std::string& installDir,
                                const std::function<void(const std::string&)>& closeHolders) {
  // The product's copy is deleted first, checked against its placed size and digest. Any result
  // but Done or Missing returns at once and leaves the original untouched.
  const std::string original = LocalPathOf(entry.Original, installDir);
  // An original that is not what was kept is never put back: the rename
  // checks it on its own handle.
  const TExpectedContent kept{entry.OriginalSize, entry.OriginalSHA256};
  const TCheckedResult placedCopy =
      WithHoldersClosed(path, closeHolders, [&] { return DeleteIfContent(base, path, {entry.Size, entry.SHA256}); });
  if (placedCopy.Outcome != CheckedOutcome::Done && placedCopy.Outcome != CheckedOutcome::Missing)
    return OutcomeOf(placedCopy);
  // The product's copy is gone; the original comes back when it is still
  // what was kept, else a reason says why not (the outcome stays Deleted).
  const TCheckedResult back = RenameIfContent(base, original, path, kept);
  // From here on every outcome is Deleted, because the product's copy is already gone. Only Why
  // tells whether the original came back.
  switch (back.Outcome) {
    case CheckedOutcome::Done: return {RemovalOutcome::Deleted, {}};
    case CheckedOutcome::Missing:
      return {RemovalOutcome::Deleted, "the file that was there before is no longer kept as " + original};
    case CheckedOutcome::Changed:
      return {RemovalOutcome::Deleted, "the file that was there before, kept as " + original +
                                           ", has changed and is not put back"};
    default:
      return {RemovalOutcome::Deleted, "the file that was there before, kept as " + original +
                                           ", is not put back: " + back.Why};
  }
}

}  // namespace vexl::engine
