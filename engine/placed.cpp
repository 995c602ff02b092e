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

bool IsInstallerFile(const std::string& relative) {
  std::string name = relative;
  for (char& c : name)
    if (c == '/') c = '\\';
  const bool atRoot = name.find('\\') == std::string::npos;
  if (atRoot)
    for (const char* own : kInstallerFileNames)
      if (SameText(name, own)) return true;
  return EndsWithText(name, ".undo") || EndsWithText(name, ".!is");
}

std::string RecordPathOf(const std::string& local, const std::string& installDir) {
  std::string path = local;
  if (!installDir.empty() && path.size() > installDir.size() && SameText(path.substr(0, installDir.size()), installDir))
    path.erase(0, installDir.size());
  for (char& c : path)
    if (c == kPathDelim) c = '\\';
  return path;
}

std::string LocalPathOf(const std::string& recordPath, const std::string& installDir) {
  const std::string local = LocalPath(recordPath);
  return IsRootedPath(local) ? local : installDir + local;
}

const TPlacedFile* FindPlaced(const std::vector<TPlacedFile>& files, const std::string& path) {
  for (const TPlacedFile& f : files)
    if (SameText(f.Path, path)) return &f;
  return nullptr;
}

std::vector<TPlacedFile> OwnedFiles(const setup::TCatalogueLookup& lookup, const TUninstallRecord& record,
                                    const std::string& installDir, const std::string& runningInstaller) {
  std::vector<TPlacedFile> owned;
  const auto mine = [&](const std::string& path) {
    return !IsInstallerFile(path) &&
           (runningInstaller.empty() || !SameText(LocalPathOf(path, installDir), runningInstaller));
  };
  if (record.Placed.Present) {
    for (const TPlacedFile& f : record.Placed.Files)
      if (mine(f.Path)) owned.push_back(f);
    return owned;
  }
  // An earlier installer's record: only what lies below the install folder,
  // each file once (the paths taken, in upper case, in a set).
  if (!record.Product) return owned;
  std::set<std::string> taken;
  for (const std::string& relative :
       CollectInstalledFiles(LoadPackageFiles(lookup, record.Root, record.Product), installDir)) {
    if (IsRootedPath(LocalPath(relative)) || relative.find('%') != std::string::npos || !mine(relative)) continue;
    if (taken.insert(UpperAscii(relative)).second) owned.push_back({relative, -1, {}, false});
  }
  return owned;
}

Expected<TPlacedFile> DescribeFile(const std::string& path) {
  FileStream file;
  if (Error e = file.Open(path, FileMode::Read, false); e.failed()) return e;
  const Expected<SHA256Digest> digest = SHA256Of(file);
  if (!digest) return digest.error().Context("reading " + path);
  return TPlacedFile{{}, file.Size(), ToHex(digest->data(), digest->size()), false};
}

TRemovalOutcome RemoveOwnedFile(const std::string& path, const std::string& base, const TPlacedFile& entry,
                                const std::function<void(const std::string&)>& closeHolders) {
  if (!PathPresent(path)) return {RemovalOutcome::Missing, {}};
  if (Error e = CheckPlainFile(base, path); e.failed()) return {RemovalOutcome::Refused, e.Message()};
  bool closed = false;
  const auto close = [&] {
    if (closeHolders && !closed) closeHolders(path);
    closed = true;
  };
  if (entry.Size >= 0 || !entry.SHA256.empty()) {
    Expected<TPlacedFile> now = DescribeFile(path);
    if (!now) {
      // A program that holds it without sharing: closed, then read again.
      close();
      now = DescribeFile(path);
    }
    if (!now) return {RemovalOutcome::Held, now.error().Message()};
    if ((entry.Size >= 0 && now->Size != entry.Size) || (!entry.SHA256.empty() && now->SHA256 != entry.SHA256))
      return {RemovalOutcome::Changed, "its content is not the one that was installed"};
  }
  if (!ForceDelete(path)) {
    close();
    // The closed program may have left a link in its place meanwhile.
    if (Error e = CheckPlainFile(base, path); e.failed()) return {RemovalOutcome::Refused, e.Message()};
    ForceDelete(path);
  }
  if (PathPresent(path)) return {RemovalOutcome::Held, "it is still in use"};
  return {RemovalOutcome::Deleted, {}};
}

}  // namespace vexl::engine
