// The parts of the file utilities that are the same on every platform.
#include <algorithm>
#include <cstring>

#include "vexl/fileutil.h"
#include "vexl/stream.h"
#include "vexl/text.h"

namespace vexl {

bool MatchesMask(const std::string& name, const std::string& mask) {
  if (mask == "*" || mask == "*.*") return true;
  // Iterative wildcard match with one backtrack point for the last "*".
  std::size_t n = 0, m = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || AsciiUpper(mask[m]) == AsciiUpper(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      mark = n;
    } else if (star != std::string::npos) {
      m = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// The characters after which a file name starts, and those that separate
// folders (fileutil_*.cpp).
extern const char* const kFolderEnds;
extern const char* const kFolderDelims;
// Creates one folder in an existing parent: 0, or the system's error code
// (fileutil_*.cpp).
std::int32_t MakeFolder(const std::string& folder);

std::string ExtractFilePath(const std::string& path) {
  const std::size_t p = path.find_last_of(kFolderEnds);
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ExtractFileName(const std::string& path) {
  return path.substr(ExtractFilePath(path).size());
}

Error SetPathAgeAndAttributes(const std::string& path, std::uint32_t age, std::uint32_t attr) {
  if (Error e = SetPathAge(path, age); !e) return e;
  return SetPathAttributes(path, attr);
}

namespace {

// Creates the parents of a folder first, then the folder: 0 or the code of
// the first call that failed.
std::int32_t MakeFolders(std::string folder) {
  if (folder.empty() || DirectoryExists(folder)) return 0;
  while (folder.size() > 1 && std::strchr(kFolderDelims, folder.back())) folder.pop_back();
  if (const std::size_t p = folder.find_last_of(kFolderDelims); p != std::string::npos && p > 0)
    if (const std::int32_t code = MakeFolders(folder.substr(0, p)); code != 0) return code;
  const std::int32_t code = MakeFolder(folder);
  return code != 0 && !DirectoryExists(folder) ? code : 0;
}

}  // namespace

Error CreateFolders(const std::string& folder) {
  if (folder.empty() || DirectoryExists(folder)) return Error::Ok();
  const std::int32_t code = MakeFolders(folder);
  if (DirectoryExists(folder)) return Error::Ok();
  if (code != 0) return Error::System("cannot create the folder " + folder, code);
  return Error::Fail("cannot create the folder " + folder + ": it is not there afterwards");
}

void SortByName(std::vector<SearchRec>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const SearchRec& a, const SearchRec& b) { return a.Name < b.Name; });
}

Expected<std::string> ReadFileBytes(const std::string& path) {
  FileStream file;
  if (Error e = file.Open(path, FileMode::Read, false); e.failed()) return e;
  std::string bytes(std::size_t(file.Size()), '\0');
  const Expected<std::size_t> n = file.Read(bytes.data(), bytes.size());
  if (!n) return n.error();
  if (*n != bytes.size()) return Error::Fail("cannot read " + path + ": the file ended early");
  return bytes;
}

Error WriteFileBytes(const std::string& path, std::string_view bytes) {
  FileStream file;
  if (Error e = file.Open(path, FileMode::Create, false); e.failed()) return e;
  return file.Write(bytes.data(), bytes.size());
}

}  // namespace vexl
