/*
 * Normalises a path's text without touching the disk and tests whether one path lies below a
 * folder. NormalPath first takes off a root: a share (two separators, then host and share name), a
 * drive letter with or without a separator, or one leading separator. It then walks the remaining
 * parts with NextPart and rebuilds them with kPathDelim. LiesBelow resolves both paths through
 * SystemFullPath, normalises them, and compares the folder's text with the path's leading text.
 */
#include "normalpath.h"

#include <vector>

#include "vexl/fileutil.h"
#include "vexl/text.h"

namespace vexl::engine {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The next part from at (after any separators), at moved behind it.
std::string_view NextPart(std::string_view path, std::size_t& at) {
  while (at < path.size() && IsSeparator(path[at])) ++at;
  const std::size_t from = at;
  while (at < path.size() && !IsSeparator(path[at])) ++at;
  return path.substr(from, at - from);
}

}  // namespace

std::string NormalPath(std::string_view path) {
  const char d = kPathDelim;
  std::string root;
  std::size_t at = 0;
  bool rooted = false;  // ".." stops at the root
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // A share: its host and its name are part of the root.
    at = 2;
    root.assign(2, d);
    // "\\host" alone gives a root of just "\\host\": a missing share name adds nothing.
    for (int part = 0; part < 2; ++part) {
      const std::string_view name = NextPart(path, at);
      if (!name.empty()) root.append(name).push_back(d);
    }
    rooted = true;
  } else if (path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0])) {
    // Without a following separator, "C:..\x" stays "C:..\x", because ".." is kept when the path
    // is not rooted.
    root = {path[0], ':'};
    at = 2;
    // "C:x" is relative to the drive's current folder: no root to stop at.
    if (at < path.size() && IsSeparator(path[at])) {
      root.push_back(d);
      rooted = true;
    }
  } else if (!path.empty() && IsSeparator(path[0])) {
    root.push_back(d);
    rooted = true;
  }

  std::vector<std::string_view> parts;
  while (at < path.size()) {
    const std::string_view part = NextPart(path, at);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Example: "a\..\..\b" pushes "a", pops it, pushes ".." (nothing left to take away and not
      // rooted), then gives "..\b". With a root, "\..\x" gives "\x".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }

  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(d);
    out.append(parts[i]);
  }
  // The final separator is added only when there are parts, so "C:\App\.." gives "C:\", whose root
  // already ends in one.
  if (!parts.empty() && IsSeparator(path.back())) out.push_back(d);
  return out;
}

bool LiesBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::optional<std::string> resolvedFolder = SystemFullPath(folder), resolved = SystemFullPath(path);
  if (!resolvedFolder || !resolved) return false;
  std::string base = NormalPath(*resolvedFolder);
  if (base.empty()) return false;
  // The trailing delimiter stops "C:\Apps\x" from matching "C:\App": the prefix "C:\Apps" is not
  // "C:\App\".
  if (base.back() != kPathDelim) base.push_back(kPathDelim);
  const std::string normal = NormalPath(*resolved);
  // The strict size test means the folder itself, normalised to "C:\App\", is not below it.
  return normal.size() > base.size() && SameText(normal.substr(0, base.size()), base);
}

}  // namespace vexl::engine
