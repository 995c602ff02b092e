// Native build: local paths are POSIX paths, so an entry's "\" becomes "/".
#include <cstdlib>

#include "localpath.h"

namespace vexl::engine {

bool IsRootedPath(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string LocalPath(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::optional<std::string> EnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace vexl::engine
