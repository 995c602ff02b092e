#include "localpath.h"

#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace vexl::engine {

Error CreateFolders(const std::string& folder) { return vexl::CreateFolders(folder); }

bool ForceDelete(const std::string& path) {
  if (!FileExists(path)) return true;
  (void)SetPathAttributes(path, faArchive);
  return DeletePath(path).ok();
}

}  // namespace vexl::engine
