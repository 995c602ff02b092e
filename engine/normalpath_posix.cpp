// Native build: the system resolves nothing of a path's text beyond what
// NormalPath does.
#include "normalpath.h"

namespace vexl::engine {

std::optional<std::string> SystemFullPath(const std::string& path) { return path; }

}  // namespace vexl::engine
