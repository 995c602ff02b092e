// What the two platforms' walks below a base folder share: the split of a
// path into the base, the folders below it and its last part.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "localpath.h"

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

// A file below base opened as itself at its folder (the folders on the way
// held), its kind and content checked; then deleted or renamed on the same
// handle (localpath_posix.cpp, localpath_win.cpp).
class TBelowFile {
 public:
  TBelowFile();
  ~TBelowFile();
  TBelowFile(const TBelowFile&) = delete;
  TBelowFile& operator=(const TBelowFile&) = delete;
  // Done when the file is open and its content the expected one; otherwise
  // the outcome that ends the operation.
  TCheckedResult Open(const std::string& base, const std::string& path, const TExpectedContent& expected);
  Error Delete();
  // Never replacing anything at to.
  Error RenameTo(const std::string& base, const std::string& to);

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// The outcome for a path whose folder could not be reached.
TCheckedResult NotReached(const std::string& path, const Error& why);

}  // namespace vexl::engine
