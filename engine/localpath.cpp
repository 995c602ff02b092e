#include "localpath.h"

#include <filesystem>

#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"

namespace vexl::engine {

Error CreateFolders(const std::string& folder) {
  if (folder.empty() || DirectoryExists(folder)) return Error::Ok();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(std::u8string(folder.begin(), folder.end())), ec);
  if (ec || !DirectoryExists(folder)) {
    if (ec) return Error::Fail("cannot create the folder " + folder + ": " + ec.message());
    return Error::Fail("cannot create the folder " + folder);
  }
  return Error::Ok();
}

bool ForceDelete(const std::string& path) {
  if (!FileExists(path)) return true;
  (void)SetPathAttributes(path, faArchive);
  return DeletePath(path).ok();
}

}  // namespace vexl::engine
