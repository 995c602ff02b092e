/*
 * Resolves engine paths against the local file system: folder creation, forced deletion, kind
 * names for messages, and splitting a path into the folders below a base. The checked delete and
 * rename open the file once through TBelowFile, which checks kind and expected content. They then
 * act on that same open file, so nothing can be swapped in between.
 */
#include "localpath.h"

#include "localpath_below.h"
#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace vexl::engine {

Error CreateFolders(const std::string& folder) { return vexl::CreateFolders(folder); }

bool ForceDelete(const std::string& path) {
  if (!FileExists(path)) return true;
  (void)SetPathAttributes(path, faArchive);
  return DeletePath(path).ok();
}

const char* PathKindName(PathKind kind) {
  switch (kind) {
    case PathKind::Missing: return "missing";
    case PathKind::File: return "a file";
    case PathKind::Folder: return "a folder";
    case PathKind::Link: return "a link or junction";
    case PathKind::Other: return "no regular file";
  }
  return "?";
}

namespace {
bool IsDelimiter(char c) { return c == kPathDelim || c == '/'; }
}  // namespace

// With base "C:\App" and path "C:\App\sub\\f.dll\", the path is below: Folders is ["sub"] (empty
// parts from doubled delimiters are skipped) and Name is "f.dll". Otherwise Parent and Name split
// at the last delimiter: "/f" gives Parent "/", "f" gives ".".
TBelow SplitBelow(const std::string& base, const std::string& path,
                  bool (*samePrefix)(const std::string& path, const std::string& base)) {
  TBelow b;
  std::string p = path;
  while (p.size() > 1 && IsDelimiter(p.back())) p.pop_back();
  std::string root = base;
  while (root.size() > 1 && IsDelimiter(root.back())) root.pop_back();
  if (!root.empty() && p.size() > root.size() + 1 && IsDelimiter(p[root.size()]) && samePrefix(p, root)) {
    b.Below = true;
    b.Base = root;
    std::size_t from = root.size() + 1;
    for (std::size_t at; (at = p.find_first_of(std::string(1, kPathDelim) + "/", from)) != std::string::npos;
         from = at + 1)
      if (at > from) b.Folders.push_back(p.substr(from, at - from));
    b.Name = p.substr(from);
    return b;
  }
  const std::size_t cut = p.find_last_of(std::string(1, kPathDelim) + "/");
  b.Parent = cut == std::string::npos ? std::string(".") : p.substr(0, cut == 0 ? 1 : cut);
  // "C:" names the drive's current folder: its root is meant.
  if (b.Parent.size() == 2 && b.Parent[1] == ':') b.Parent += kPathDelim;
  b.Name = cut == std::string::npos ? p : p.substr(cut + 1);
  return b;
}

// A path that has vanished counts as Missing, not as refused.
TCheckedResult NotReached(const std::string& path, const Error& why) {
  if (!PathPresent(path)) return {CheckedOutcome::Missing, {}};
  return {CheckedOutcome::Refused, why.Message()};
}

TCheckedResult DeleteIfContent(const std::string& base, const std::string& path, const TExpectedContent& expected) {
  TBelowFile file;
  const TCheckedResult checked = file.Open(base, path, expected);
  if (checked.Outcome != CheckedOutcome::Done) return checked;
  // The check passed but the action failed, so the file is reported as held.
  if (Error e = file.Delete(); e.failed()) return {CheckedOutcome::Held, e.Message()};
  return checked;
}

TCheckedResult RenameIfContent(const std::string& base, const std::string& from, const std::string& to,
                               const TExpectedContent& expected) {
  TBelowFile file;
  const TCheckedResult checked = file.Open(base, from, expected);
  if (checked.Outcome != CheckedOutcome::Done) return checked;
  if (Error e = file.RenameTo(base, to); e.failed()) return {CheckedOutcome::Held, e.Message()};
  return checked;
}

}  // namespace vexl::engine
