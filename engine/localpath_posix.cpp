// Native build: local paths are POSIX paths, so an entry's "\" becomes "/".
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "localpath.h"
#include "localpath_below.h"
#include "vexl/fileutil.h"
#include "vexl/sha256.h"

namespace vexl::engine {

// A path is rooted only when its first character is "/"; an empty path is not rooted.
bool IsRootedPath(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Every backslash becomes a slash and nothing else changes, so "lib\x\a.so" becomes "lib/x/a.so".
std::string LocalPath(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Folders come back exactly as given; this platform does no resolving of relative parts or short
// names here.
std::string NormalFolder(const std::string& folder) { return folder; }

std::optional<std::string> EnvironmentValue(const std::string& name) {
  // An unset variable gives nullopt, while a set one is copied out of the environment before
  // returning.
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace vexl::engine


namespace vexl::engine {

namespace {
std::string Kind(const struct stat& st) {
  // The caller's lstat result keeps a link distinct from its target, so a link is named as a link
  // in the message.
  if (S_ISLNK(st.st_mode)) return "a link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  return "no regular file";
}
}  // namespace

bool PathPresent(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link still counts as present.
  return lstat(path.c_str(), &st) == 0;
}

// Checks by path, without the descriptor walk further down. The entry itself must be a regular
// file, so a link to one fails. When path begins with base, every folder between them must be a
// real folder.
Error CheckPlainFile(const std::string& base, const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Error::System("cannot look at " + path);
  if (!S_ISREG(st.st_mode)) return Error::Fail(path + " is " + Kind(st));
  // The prefix test is byte-exact, so names that differ only in case are not taken as lying below
  // base.
  if (!base.empty() && path.compare(0, base.size(), base) == 0) {
    // Each folder between base and the file.
    for (std::size_t at = path.find('/', base.size()); at != std::string::npos; at = path.find('/', at + 1)) {
      const std::string folder = path.substr(0, at);
      // This skips base itself, and also the empty parts from doubled delimiters: "lib//x" yields
      // a folder ending in "/".
      if (folder.size() <= base.size() || folder.back() == '/') continue;
      if (lstat(folder.c_str(), &st) != 0) return Error::System("cannot look at " + folder);
      if (!S_ISDIR(st.st_mode)) return Error::Fail(path + " lies in " + folder + ", which is " + Kind(st));
    }
  }
  return Error::Ok();
}

bool RemoveEmptyFolder(const std::string& folder) {
  struct stat st {};
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  if (lstat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return rmdir(f.c_str()) == 0;
}

}  // namespace vexl::engine

// ---- Below the install folder: descriptors opened at their folder's
// descriptor, never following a link (O_NOFOLLOW). POSIX has nothing that
// keeps a folder from being renamed while it is open; the walk still never
// passes through a link.


namespace vexl::engine {
namespace {

// Owns one descriptor and can only be moved. -1 means none, and destruction or move-assignment
// closes the descriptor it holds.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : FFd(fd) {}
  Fd(Fd&& o) noexcept : FFd(o.FFd) { o.FFd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      FFd = o.FFd;
      o.FFd = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return FFd; }
  // Hands the descriptor over without closing it. CreateNewFileBelow uses this when the stream
  // adopts the new file.
  int release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  explicit operator bool() const { return FFd >= 0; }

 private:
  void Reset() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  int FFd = -1;
};

// A byte-for-byte prefix test, so case differences count.
bool SamePrefix(const std::string& path, const std::string& base) { return path.compare(0, base.size(), base) == 0; }

PathKind KindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return PathKind::Link;
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  if (S_ISREG(st.st_mode)) return PathKind::File;
  return PathKind::Other;
}

PathKind KindAt(int dir, const std::string& name) {
  struct stat st {};
  // Looks at name in dir without following a link. Any fstatat failure, not only a missing entry,
  // reads as Missing.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathKind::Missing;
  return KindOf(st);
}

// The folder of a path, opened with the folders below base held, and the
// path's last part.
struct TParent {
  // Held[0] is the starting folder, followed by one descriptor per folder walked. Dir() is the
  // innermost one, and OpenParent always pushes the root before it returns.
  std::vector<Fd> Held;
  std::string Name;
  std::string Path;  // the whole path, for messages
  int Dir() const { return Held.back().get(); }
};

// Walks from base, or for a path not below base from its resolved parent, opening one folder at a
// time with openat and O_NOFOLLOW. No folder past the first can be a link. It returns the folder
// that holds the last part, with every descriptor on the way still open.
Expected<TParent> OpenParent(const std::string& base, const std::string& path, bool create) {
  const TBelow b = SplitBelow(base, path, SamePrefix);
  TParent parent;
  parent.Name = b.Name;
  parent.Path = path;
  if (b.Name.empty() || b.Name == "." || b.Name == "..")
    return Error::Fail("cannot reach " + path + ": it names no file");
  const std::string first = b.Below ? b.Base : b.Parent;
  // Only the starting folder is opened by its whole path, with links followed; each later folder
  // is opened relative to the descriptor before it.
  Fd root(::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Error::System("cannot open the folder " + first);
  parent.Held.push_back(std::move(root));
  std::string walked = first;
  for (const std::string& part : b.Folders) {
    walked += kPathDelim + part;
    // "." and ".." are refused so that the walk can neither climb above base nor stay in place.
    if (part == "." || part == "..") return Error::Fail("cannot reach " + path + ": " + walked + " climbs");
    // attempt allows one creation per folder; if the open fails again after mkdirat, the error is
    // reported instead of looping. EEXIST from a folder made meanwhile is accepted and the open is
    // retried.
    for (int attempt = 0;; ++attempt) {
      Fd next(::openat(parent.Dir(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) {
        parent.Held.push_back(std::move(next));
        break;
      }
      // errno is saved before KindAt's fstatat can overwrite it.
      const int code = errno;
      const PathKind kind = KindAt(parent.Dir(), part);
      if (kind == PathKind::Missing && create && attempt == 0) {
        if (mkdirat(parent.Dir(), part.c_str(), 0755) != 0 && errno != EEXIST)
          return Error::System("cannot create the folder " + walked);
        continue;
      }
      // A folder that is missing on the second pass, or with create off, is reported with the
      // original open error.
      if (kind == PathKind::Missing) return Error::System("cannot open the folder " + walked, code);
      if (kind != PathKind::Folder)
        return Error::Fail("cannot reach " + path + ": " + walked + " is " + PathKindName(kind));
      // A real folder that still will not open, for example for lack of permission, reports the
      // open's own error code.
      return Error::System("cannot open the folder " + walked, code);
    }
  }
  return parent;
}

// Reads a descriptor to its end: its size and SHA-256.
Expected<TExpectedContent> ContentOf(int fd, const std::string& path) {
  Sha256 digest;
  TExpectedContent content;
  content.Size = 0;
  // Reads in chunks of 1 << 20 = 1048576 bytes through one reused buffer. The descriptor's
  // position advances with each read, so the hash covers the content from the current position to
  // the end.
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return Error::System("cannot read " + path);
    // A short read is normal; only a read of 0 bytes ends the loop.
    if (n == 0) break;
    digest.Update(buffer.data(), std::size_t(n));
    content.Size += n;
  }
  content.SHA256 = digest.FinishHex();
  return content;
}

// Opens the file at name in parent as itself and checks its content; ok
// with the descriptor open, else the outcome that ends the operation.
TCheckedResult CheckContent(const TParent& parent, const TExpectedContent& expected, Fd& file) {
  // O_NOFOLLOW makes a link at the name fail instead of opening its target. O_NONBLOCK keeps the
  // open from waiting on a FIFO put there. On failure, a missing entry gives Missing, anything but
  // a file gives Refused, and a file that will not open gives Held.
  file = Fd(::openat(parent.Dir(), parent.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    const int code = errno;
    const PathKind kind = KindAt(parent.Dir(), parent.Name);
    if (kind == PathKind::Missing) return {CheckedOutcome::Missing, {}};
    if (kind != PathKind::File) return {CheckedOutcome::Refused, parent.Path + " is " + PathKindName(kind)};
    return {CheckedOutcome::Held, Error::System("cannot open " + parent.Path, code).Message()};
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return {CheckedOutcome::Held, Error::System("cannot look at " + parent.Path).Message()};
  // The entry may have changed between the walk and the open, so the opened object itself must be
  // regular.
  if (!S_ISREG(st.st_mode)) return {CheckedOutcome::Refused, parent.Path + " is " + PathKindName(KindOf(st))};
  if (expected.Known()) {
    // Comparing sizes first avoids hashing when they differ. A negative Size skips the size tests,
    // and an empty SHA256 skips the hash comparison.
    if (expected.Size >= 0 && st.st_size != expected.Size)
      return {CheckedOutcome::Changed, "its content is not the one that was installed"};
    const Expected<TExpectedContent> now = ContentOf(file.get(), parent.Path);
    if (!now) return {CheckedOutcome::Held, now.error().Message()};
    // The size is checked again after reading, which catches a file that grew or shrank while it
    // was read.
    if ((expected.Size >= 0 && now->Size != expected.Size) ||
        (!expected.SHA256.empty() && now->SHA256 != expected.SHA256))
      return {CheckedOutcome::Changed, "its content is not the one that was installed"};
  }
  // The name must still be this file: no other was put in its place.
  struct stat named {};
  // Device and inode of the name as it is now must match those of the open descriptor. A name
  // renamed away and refilled by another entry gives different numbers.
  if (fstatat(parent.Dir(), parent.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino ||
      named.st_dev != st.st_dev)
    return {CheckedOutcome::Refused, parent.Path + " was replaced while it was checked"};
  return {CheckedOutcome::Done, {}};
}

}  // namespace

// A folder not below base is made by path through CreateFolders. Below base, base itself is made
// by path, then the folders under it through the no-follow walk with create on, and the last part
// with mkdirat. EEXIST is accepted, but the final KindAt refuses a file or link already at that
// name.
Error CreateFoldersBelow(const std::string& base, const std::string& folder) {
  const TBelow b = SplitBelow(base, folder, SamePrefix);
  if (!b.Below) return vexl::CreateFolders(folder);
  if (Error e = vexl::CreateFolders(b.Base); e.failed()) return e;
  Expected<TParent> parent = OpenParent(base, folder, true);
  if (!parent) return parent.error();
  if (mkdirat(parent->Dir(), parent->Name.c_str(), 0755) != 0 && errno != EEXIST)
    return Error::System("cannot create the folder " + folder);
  const PathKind kind = KindAt(parent->Dir(), parent->Name);
  if (kind != PathKind::Folder) return Error::Fail("cannot create the folder " + folder + ": it is " + PathKindName(kind));
  return Error::Ok();
}

Error CreateNewFileBelow(const std::string& base, const std::string& path, FileStream& file) {
  Expected<TParent> parent = OpenParent(base, path, false);
  if (!parent) return parent.error().Context("cannot create " + path);
  // O_CREAT with O_EXCL fails when anything is at the name, a dangling link included. An existing
  // file is therefore never truncated, and nothing is written through a link.
  Fd fd(::openat(parent->Dir(), parent->Name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    const int code = errno;
    const PathKind kind = KindAt(parent->Dir(), parent->Name);
    if (kind != PathKind::Missing)
      return Error::Fail("cannot create " + path + ": " + PathKindName(kind) + " of that name is there");
    return Error::System("cannot create " + path, code);
  }
  // flock is advisory and non-blocking here, so it keeps out only other callers of flock, and it
  // fails at once instead of waiting.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Error::System("cannot open " + path + " for exclusive use");
  file.Adopt(fd.release(), path);
  return Error::Ok();
}

PathKind KindBelow(const std::string& base, const std::string& path) {
  Expected<TParent> parent = OpenParent(base, path, false);
  // Any failure to reach the folder reads as Missing, so an absent path and one that cannot be
  // reached look the same.
  if (!parent) return PathKind::Missing;
  return KindAt(parent->Dir(), parent->Name);
}

Error DeleteFileBelow(const std::string& base, const std::string& path) {
  Expected<TParent> parent = OpenParent(base, path, false);
  if (!parent) {
    // A folder on the way that is missing holds no file either.
    if (!PathPresent(path) && parent.error().OSCode() == ENOENT) return Error::Ok();
    return parent.error().Context("cannot delete " + path);
  }
  const PathKind kind = KindAt(parent->Dir(), parent->Name);
  if (kind == PathKind::Missing) return Error::Ok();
  // Folders and links are refused. unlinkat with flag 0 removes just the entry, never a link's
  // target.
  if (kind != PathKind::File) return Error::Fail("cannot delete " + path + ": it is " + PathKindName(kind));
  // ENOENT here means the file vanished after KindAt, which still counts as deleted.
  if (unlinkat(parent->Dir(), parent->Name.c_str(), 0) != 0 && errno != ENOENT)
    return Error::System("cannot delete " + path);
  return Error::Ok();
}

namespace {

// Renames name in one folder to name in another, failing when the new name
// is taken.
Error RenameAt(const TParent& from, const TParent& to) {
  // RENAME_NOREPLACE makes the test for an existing target and the rename a single step.
  if (renameat2(from.Dir(), from.Name.c_str(), to.Dir(), to.Name.c_str(), RENAME_NOREPLACE) == 0) return Error::Ok();
  const int code = errno;
  if (code == EEXIST)
    return Error::Fail("cannot rename " + from.Path + " to " + to.Path + ": " +
                       PathKindName(KindAt(to.Dir(), to.Name)) + " of that name is there");
  // EINVAL or ENOSYS means the kernel or file system lacks that flag; any other error is reported
  // with its code.
  if (code != EINVAL && code != ENOSYS) return Error::System("cannot rename " + from.Path + " to " + to.Path, code);
  // A file system without the no-replace rename.
  if (KindAt(to.Dir(), to.Name) != PathKind::Missing)
    return Error::Fail("cannot rename " + from.Path + " to " + to.Path + ": the name is taken");
  if (renameat(from.Dir(), from.Name.c_str(), to.Dir(), to.Name.c_str()) != 0)
    return Error::System("cannot rename " + from.Path + " to " + to.Path);
  return Error::Ok();
}

}  // namespace

// Both folders are walked before the source is looked at. A missing source is an ENOENT system
// error here, whereas DeleteFileBelow treats missing as success.
Error RenameFileBelow(const std::string& base, const std::string& from, const std::string& to) {
  Expected<TParent> source = OpenParent(base, from, false);
  if (!source) return source.error().Context("cannot rename " + from);
  Expected<TParent> target = OpenParent(base, to, false);
  if (!target) return target.error().Context("cannot rename " + from + " to " + to);
  const PathKind kind = KindAt(source->Dir(), source->Name);
  if (kind == PathKind::Missing) return Error::System("cannot rename " + from + " to " + to, ENOENT);
  if (kind != PathKind::File) return Error::Fail("cannot rename " + from + ": it is " + PathKindName(kind));
  return RenameAt(*source, *target);
}

bool RemoveEmptyFolderBelow(const std::string& base, const std::string& folder) {
  Expected<TParent> parent = OpenParent(base, folder, false);
  // AT_REMOVEDIR removes only an empty folder. A non-empty folder, a link or an unreachable path
  // gives false and leaves things as they were.
  if (!parent || KindAt(parent->Dir(), parent->Name) != PathKind::Folder) return false;
  return unlinkat(parent->Dir(), parent->Name.c_str(), AT_REMOVEDIR) == 0;
}

// Keeps the walked folders and the checked file's descriptor alive together for the later Delete
// or RenameTo.
struct TBelowFile::Impl {
  TParent Parent;
  Fd File;
};

TBelowFile::TBelowFile() = default;
TBelowFile::~TBelowFile() = default;

TCheckedResult TBelowFile::Open(const std::string& base, const std::string& path, const TExpectedContent& expected) {
  Expected<TParent> parent = OpenParent(base, path, false);
  if (!parent) return NotReached(path, parent.error());
  // FImpl is set only once the folder is reached, and it keeps the held parent whatever
  // CheckContent returns.
  FImpl = std::make_unique<Impl>();
  FImpl->Parent = std::move(*parent);
  return CheckContent(FImpl->Parent, expected, FImpl->File);
}

Error TBelowFile::Delete() {
  // Removes the name in the held folder; the descriptor itself is not used, so what ties this name
  // to the checked file is CheckContent's inode test.
  if (unlinkat(FImpl->Parent.Dir(), FImpl->Parent.Name.c_str(), 0) != 0)
    return Error::System("cannot delete " + FImpl->Parent.Path);
  return Error::Ok();
}

Error TBelowFile::RenameTo(const std::string& base, const std::string& to) {
  Expected<TParent> target = OpenParent(base, to, false);
  if (!target) return target.error().Context("cannot rename " + FImpl->Parent.Path + " to " + to);
  // The source is the held folder and name, and RenameAt fails when anything is already at to.
  return RenameAt(FImpl->Parent, *target);
}

}  // namespace vexl::engine
