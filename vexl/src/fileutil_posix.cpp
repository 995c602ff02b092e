// The file utilities on POSIX. A local path is a POSIX path; the free
// space of a drive is that of the file system holding the path; Windows
// attribute bits map to and from the mode bits as closely as they can:
// read-only is a missing owner write bit, hidden is a leading dot, and a
// plain file carries the archive bit that Windows sets on every written file.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "vexl/fileutil.h"
#include "vexl/stat_posix.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

namespace vexl {

// Only the slash ends and separates folders here; fileutil.cpp reads these through its extern
// declarations in ExtractFilePath and MakeFolders.
extern const char kPathDelim = '/';
extern const char* const kFolderEnds = "/";
extern const char* const kFolderDelims = "/";

void SortByName(std::vector<SearchRec>& entries);

namespace {

using posix::AgeOfTime;
using posix::AttrOfStat;

// Folders report size 0; the age comes from the modification time, and the name goes to AttrOfStat
// together with the stat data.
SearchRec RecOfStat(const std::string& name, const struct stat& st) {
  SearchRec sr;
  sr.Name = name;
  sr.Size = S_ISDIR(st.st_mode) ? 0 : std::uint64_t(st.st_size);
  sr.Age = AgeOfTime(st.st_mtime);
  sr.Attr = AttrOfStat(name, st);
  return sr;
}

// Uses lstat, so a symbolic link whose target is gone still counts as existing, unlike FileExists
// and DirectoryExists, which follow links through stat.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Anything stat reaches that is not a folder counts as a file, devices and sockets included; an
// empty path is never a file.
bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FindFile(const std::string& path, SearchRec& sr) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  sr = RecOfStat(ExtractFileName(name), st);
  return true;
}

// An empty folder means the current one; a folder that cannot be opened gives the same empty list
// as an empty one, and entries that stat rejects are left out.
std::vector<SearchRec> ListFolder(const std::string& folder, const std::string& mask) {
  std::vector<SearchRec> out;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return out;
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + '/';
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !MatchesMask(name, mask)) continue;
    struct stat st {};
    if (stat((base + name).c_str(), &st) == 0) out.push_back(RecOfStat(name, st));
  }
  closedir(dir);
  SortByName(out);
  return out;
}

bool IsFullLocalPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

Error SetPathAttributes(const std::string& path, std::uint32_t attr) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Error::System("cannot set the attributes of " + path);
  if (S_ISDIR(st.st_mode)) return Error::Fail("cannot set the attributes of " + path + ": it is a folder");
  const std::uint32_t mapped = MapFileAttributes(attr);
  mode_t mode = st.st_mode & 07777;
  // Only the read-only bit acts: setting it clears all three write bits, clearing it adds back
  // only the owner's, so 0664 becomes 0444 and 0444 becomes 0644.
  mode = (mapped & faReadOnly) ? mode_t(mode & ~0222) : mode_t(mode | S_IWUSR);
  if (chmod(path.c_str(), mode) != 0) return Error::System("cannot set the attributes of " + path);
  return Error::Ok();
}

std::uint32_t GetPathAge(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  return AgeOfTime(st.st_mtime);
}

Error SetPathAge(const std::string& path, std::uint32_t age) {
  const std::string what = "cannot set the time of " + path;
  if (!FileExists(path) && !DirectoryExists(path)) return Error::System(what, ENOENT);
  time_t when = 0;
  if (!posix::TimeOfAge(age, when)) return Error::Fail(what + ": " + std::to_string(age) + " is no valid date and time");
  // UTIME_OMIT leaves the access time alone; only the modification time is set, to whole seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Error::System(what);
  return Error::Ok();
}

Error RenamePath(const std::string& from, const std::string& to, bool replace) {
  const std::string what = "cannot rename " + from + " to " + to;
  if (!Exists(from)) return Error::System(what, ENOENT);
  if (replace) {
    // DeletePath removes only files, so a folder at the target stays and the next check fails with
    // EEXIST.
    if (Error e = DeletePath(to); !e) return e.Context(what);
  }
  if (Exists(to)) return Error::System(what, EEXIST);
  // Never replaces a target that appeared in the meantime.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return Error::System(what);
  if (!Exists(to)) return Error::Fail(what + ": the target is not there afterwards");
  return Error::Ok();
}

Error DeletePath(const std::string& path) {
  if (FileExists(path) && unlink(path.c_str()) != 0) {
    // The code is taken before FileExists calls stat again and may change errno; if the file is
    // gone anyway, the delete counts as done.
    const std::int32_t code = LastSystemError();
    if (FileExists(path)) return Error::System("cannot delete " + path, code);
  }
  if (FileExists(path)) return Error::Fail("cannot delete " + path + ": it is still there");
  return Error::Ok();
}

std::int32_t MakeFolder(const std::string& folder) {
  return mkdir(folder.c_str(), 0777) == 0 ? 0 : errno;
}

// Walks up to the nearest existing folder: "/data/new/sub" with only "/data" present tries
// "/data/new", then "/data"; a relative name without a slash falls back to ".".
std::int64_t FreeSpace(const std::string& path) {
  std::string p = path.empty() ? "." : path;
  while (!DirectoryExists(p)) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
      p.assign(1, '.');
      break;
    }
    p.resize(slash == 0 ? 1 : slash);  // the root keeps its slash
  }
  struct statvfs fs {};
  if (statvfs(p.c_str(), &fs) != 0) return -1;
  // Blocks available to unprivileged users times the fragment size, in bytes; -1 above means the
  // query failed.
  return std::int64_t(fs.f_bavail) * std::int64_t(fs.f_frsize);
}

}  // namespace vexl
