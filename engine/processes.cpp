/*
 * Picks the program to close for a file: hh.exe for a .chm path, else the path itself.
 */
#include "processes.h"

#include "vexl/text.h"

namespace vexl::engine {

std::string HolderProgramOf(const std::string& path, const std::string& windowsDir) {
  if (!EndsWithText(path, ".chm")) return path;
  return (windowsDir.empty() || windowsDir.back() == '\\' ? windowsDir : windowsDir + "\\") + "hh.exe";
}

}  // namespace vexl::engine
