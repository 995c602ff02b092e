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

#include <sys/stat.h>
#include <unistd.h>

namespace vexl::engine {

namespace {
std::string Kind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  return "no regular file";
}
}  // namespace

bool PathPresent(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

Error CheckPlainFile(const std::string& base, const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Error::System("cannot look at " + path);
  if (!S_ISREG(st.st_mode)) return Error::Fail(path + " is " + Kind(st));
  if (!base.empty() && path.compare(0, base.size(), base) == 0) {
    // Each folder between base and the file.
    for (std::size_t at = path.find('/', base.size()); at != std::string::npos; at = path.find('/', at + 1)) {
      const std::string folder = path.substr(0, at);
      if (folder.size() <= base.size() || folder.back() == '/') continue;
      if (lstat(folder.c_str(), &st) != 0) return Error::System("cannot look at " + folder);
      if (!S_ISDIR(st.st_mode)) return Error::Fail(path + " lies in " + folder + ", which is " + Kind(st));
    }
  }
  return Error::Ok();
}

bool RemoveEmptyFolder(const std::string& folder) {
  struct stat st {};
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  if (lstat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return rmdir(f.c_str()) == 0;
}

}  // namespace vexl::engine
