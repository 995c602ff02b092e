// Windows: a path's text as Win32 resolves it before it opens it.
#include <windows.h>

#include "normalpath.h"
#include "vexl/text.h"

namespace vexl::engine {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// "C:\..." or "\\host\share...": nothing of it depends on a current folder.
bool NamesItsRoot(const std::string& path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  return path.size() >= 3 && path[1] == ':' && IsSeparator(path[2]);
}

}  // namespace

std::optional<std::string> SystemFullPath(const std::string& path) {
  // Any other path would be resolved against this process's current
  // folders, which say nothing about where a link points.
  if (!NamesItsRoot(path)) return path;
  const std::wstring wide = Wide(path);
  std::wstring full(MAX_PATH, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    const DWORD n = GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < full.size()) {
      full.resize(n);
      return Narrow(full);
    }
    full.resize(n);
  }
  return std::nullopt;
}

}  // namespace vexl::engine
