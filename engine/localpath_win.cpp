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
