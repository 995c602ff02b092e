// Without a Recycle Bin the old file is deleted.
#include "vexl/placement.h"
#include "vexl/fileutil.h"

namespace vexl {

bool HasRecycleBin() { return false; }

bool RecyclePath(const std::string& path) { return DeletePath(path).ok(); }

}  // namespace vexl
