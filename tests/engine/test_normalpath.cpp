// Paths normalised on their text, and whether one lies below a folder: the
// check that decides whether a shortcut is the product's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "normalpath.h"
#include "vexl/fileutil.h"

using namespace vexl;
using namespace vexl::engine;

namespace {

// A path of the table in the local form: "\" becomes the local delimiter.
std::string Local(std::string path) {
  for (char& c : path)
    if (c == '\\') c = kPathDelim;
  return path;
}

TEST(NormalPath, FoldsDotsDotDotsAndRepeatedSeparators) {
  struct Case {
    const char* path;
    const char* normal;
  } cases[] = {
      {"C:\\App\\bin\\x.exe", "C:\\App\\bin\\x.exe"},
      {"C:\\App\\..\\Windows\\x.exe", "C:\\Windows\\x.exe"},
      {"C:\\App\\.\\bin\\.\\x.exe", "C:\\App\\bin\\x.exe"},
      {"C:\\App\\\\bin\\\\\\x.exe", "C:\\App\\bin\\x.exe"},
      {"C:/App/bin/../x.exe", "C:\\App\\x.exe"},
      {"C:\\App/.\\//bin", "C:\\App\\bin"},
      {"C:\\App\\bin\\..\\..\\..\\..\\Windows", "C:\\Windows"},  // never above the root
      {"C:\\..\\App", "C:\\App"},
      {"C:\\App\\x\\..", "C:\\App"},
      {"C:\\App\\.", "C:\\App"},
      {"C:\\App\\", "C:\\App\\"},  // a final separator stays
      {"C:\\App\\bin\\..\\", "C:\\App\\"},
      {"C:\\", "C:\\"},
      {"C:\\..", "C:\\"},
      {"c:\\aPP\\X.exe", "c:\\aPP\\X.exe"},  // letter case stays
      // Three dots are a name, not a climb.
      {"C:\\App\\...\\x.exe", "C:\\App\\...\\x.exe"},
      {"C:\\App\\..x\\y", "C:\\App\\..x\\y"},
      // A share: ".." stops at its name.
      {"\\\\host\\share\\..\\x", "\\\\host\\share\\x"},
      {"\\\\host\\share\\a\\..\\..\\..\\b", "\\\\host\\share\\b"},
      {"//host/share/a/./b", "\\\\host\\share\\a\\b"},
      // The current drive's root.
      {"\\App\\..\\x", "\\x"},
      {"\\..\\..\\x", "\\x"},
      // Relative: a leading ".." stays, "C:x" is relative to the drive.
      {"App\\..\\x", "x"},
      {"..\\..\\x\\..\\y", "..\\..\\y"},
      {"C:App\\..\\..\\x", "C:..\\x"},
      {".\\x", "x"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(NormalPath(c.path), Local(c.normal));
  }
}

TEST(NormalPath, LiesBelowOnlyWhenTheNormalisedPathDoes) {
  struct Case {
    const char* path;
    const char* folder;
    bool below;
  } cases[] = {
      {"C:\\App\\bin\\x.exe", "C:\\App\\", true},
      {"C:\\App\\x.exe", "C:\\App", true},  // the folder's final separator is optional
      {"c:\\app\\X.EXE", "C:\\App\\", true},
      {"C:\\App\\.\\bin\\\\x.exe", "C:\\App\\", true},
      {"C:\\App\\bin\\..\\x.exe", "C:\\App\\", true},
      {"C:/App/x.exe", "C:\\App\\", true},
      {"C:\\App\\x.exe", "C:\\Other\\..\\App\\", true},  // the folder is normalised too
      // Out of the folder through "..": somebody else's program.
      {"C:\\App\\..\\Windows\\x.exe", "C:\\App\\", false},
      {"C:\\App\\bin\\..\\..\\Windows\\x.exe", "C:\\App\\", false},
      {"C:\\App\\..\\App2\\x.exe", "C:\\App\\", false},
      {"C:\\App\\..", "C:\\App\\", false},
      {"C:\\App\\.", "C:\\App\\", false},  // the folder itself
      {"C:\\App\\", "C:\\App\\", false},
      {"C:\\App", "C:\\App\\", false},
      {"C:\\Apple\\x.exe", "C:\\App\\", false},
      {"C:\\Apple\\x.exe", "C:\\App", false},
      {"D:\\App\\x.exe", "C:\\App\\", false},
      {"App\\x.exe", "C:\\App\\", false},  // relative: no telling where it points
      {"\\App\\x.exe", "C:\\App\\", false},
      {"\\\\host\\share\\App\\x.exe", "C:\\App\\", false},
      {"\\\\?\\C:\\App\\..\\Windows\\x.exe", "C:\\App\\", false},
      {"C:\\App\\x.exe", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " below " + c.folder);
    EXPECT_EQ(LiesBelow(Local(c.path), Local(c.folder)), c.below);
  }
}

#ifdef _WIN32
// Windows resolves a path's text before it opens it, and drops the dots and
// blanks that end it on the way: what it resolves is what counts. ".. " is
// no name below the folder but nothing, which leaves the folder itself.
TEST(NormalPath, LiesBelowAsWindowsResolvesThePath) {
  struct Case {
    const char* path;
    bool below;
  } cases[] = {
      {"C:\\App\\.. ", false},
      {"C:\\App\\ .", false},
      {"C:\\App\\x\\.. ", true},  // the folder x
      {"C:\\App\\x.exe ", true},   // x.exe
      {"C:\\App\\x.exe.", true},
      {"C:\\App\\bin\\..\\x.exe", true},
      {"C:\\App\\..\\x.exe", false},
      {"App\\x.exe", false},  // resolved against no current folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.path + "]");
    EXPECT_EQ(LiesBelow(c.path, "C:\\App\\"), c.below);
  }
  // A path that names no drive or share is left as it is.
  EXPECT_EQ(SystemFullPath("..\\x"), std::optional<std::string>("..\\x"));
}
#endif

}  // namespace
