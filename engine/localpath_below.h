// What the two platforms' walks below a base folder share: the split of a
// path into the base, the folders below it and its last part.
#pragma once

#include <string>
#include <vector>

namespace vexl::engine {

struct TBelow {
  bool Below = false;                // path lies below base: Folders are walked from Base
  std::string Base;                  // base without its trailing delimiter
  std::vector<std::string> Folders;  // the folders between base and the last part
  std::string Parent;                // not Below: the folder of path as it is resolved
  std::string Name;                  // the last part
};

// Splits path (a file or folder; a trailing delimiter is dropped) against
// base. samePrefix tells whether path begins with base as the platform
// compares names.
TBelow SplitBelow(const std::string& base, const std::string& path,
                  bool (*samePrefix)(const std::string& path, const std::string& base));

}  // namespace vexl::engine
