// Windows: entries are local paths already; a drive makes a path rooted.
#include <windows.h>

#include "localpath.h"
#include "vexl/text.h"

namespace vexl::engine {

bool IsRootedPath(const std::string& path) { return path.find(':') != std::string::npos; }

std::string LocalPath(const std::string& path) { return path; }

std::optional<std::string> EnvironmentValue(const std::string& name) {
  const std::wstring wide = Wide(name);
  const DWORD need = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring value(need, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), need);
  if (got >= need) return std::nullopt;
  value.resize(got);
  return Narrow(value);
}

}  // namespace vexl::engine

namespace vexl::engine {

namespace {
std::string Kind(DWORD attr) {
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return "a link or junction";
  if (attr & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  return "no regular file";
}
}  // namespace

bool PathPresent(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

Error CheckPlainFile(const std::string& base, const std::string& path) {
  DWORD attr = GetFileAttributesW(Wide(path).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return Error::System("cannot look at " + path);
  if (attr & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return Error::Fail(path + " is " + Kind(attr));
  if (!base.empty() && path.size() > base.size() && SameText(path.substr(0, base.size()), base)) {
    for (std::size_t at = path.find_first_of("\\/", base.size()); at != std::string::npos;
         at = path.find_first_of("\\/", at + 1)) {
      const std::string folder = path.substr(0, at);
      if (folder.size() <= base.size()) continue;
      attr = GetFileAttributesW(Wide(folder).c_str());
      if (attr == INVALID_FILE_ATTRIBUTES) return Error::System("cannot look at " + folder);
      if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) || !(attr & FILE_ATTRIBUTE_DIRECTORY))
        return Error::Fail(path + " lies in " + folder + ", which is " + Kind(attr));
    }
  }
  return Error::Ok();
}

bool RemoveEmptyFolder(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 3 && (f.back() == '\\' || f.back() == '/')) f.pop_back();
  const DWORD attr = GetFileAttributesW(Wide(f).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY) || (attr & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  return RemoveDirectoryW(Wide(f).c_str()) != 0;
}

}  // namespace vexl::engine
