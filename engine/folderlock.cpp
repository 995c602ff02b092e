/*
 * Builds the line a second run prints when it finds the folder's lock busy.
 */
#include "folderlock.h"

namespace vexl::engine {

std::string AnotherRunLine(const std::string& folder) {
  return "Another run of setup is working in " + folder + ": this one ends without changing anything";
}

}  // namespace vexl::engine
