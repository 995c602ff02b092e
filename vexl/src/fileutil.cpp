// The parts of the file utilities that are the same on every platform.
#include <algorithm>

#include "vexl/fileutil.h"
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

std::string ExtractFilePath(const std::string& path) {
#ifdef _WIN32
  const std::size_t p = path.find_last_of("\\:");
#else
  const std::size_t p = path.rfind('/');
#endif
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ExtractFileName(const std::string& path) {
  return path.substr(ExtractFilePath(path).size());
}

void SortByName(std::vector<SearchRec>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const SearchRec& a, const SearchRec& b) { return a.Name < b.Name; });
}

}  // namespace vexl
