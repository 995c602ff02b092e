// The native build: root stands for the administrators.
#include <sys/stat.h>

#include "localpath.h"
#include "trust.h"

namespace vexl::engine {

bool OnlyAdministratorsCanWriteFile(const std::string& path) {
  struct stat st {};
  // lstat judges the link itself rather than its target.
  if (lstat(path.c_str(), &st) != 0) return false;
  TFileSecurity security;
  security.OwnerIsAdministrator = st.st_uid == 0;
  security.Links = std::uint32_t(st.st_nlink);
  security.Reparse = S_ISLNK(st.st_mode);
  // Anything but a regular file is refused, links included.
  if (!S_ISREG(st.st_mode)) return false;
  // The group and everybody else, as entries that are no administrator's.
  if (st.st_mode & S_IWGRP) security.Entries.push_back({true, st.st_gid == 0, 0x2, false});
  if (st.st_mode & S_IWOTH) security.Entries.push_back({true, false, 0x2, false});
  return OnlyAdministratorsMayWrite(security);
}

Error CreateProtectedFolder(const std::string& folder) {
  if (Error e = CreateFolders(folder); e.failed()) return e;
  // The mode is set on this folder alone.
  if (chmod(folder.c_str(), 0755) != 0) return Error::System("cannot protect " + folder);
  return Error::Ok();
}

Error ProtectFile(const std::string& path) {
  if (chmod(path.c_str(), 0644) != 0) return Error::System("cannot protect " + path);
  return Error::Ok();
}

}  // namespace vexl::engine
