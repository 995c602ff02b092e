// The file store on a POSIX file system. Every path a client names is opened
// with openat2(RESOLVE_BENEATH) from a handle on the root, so ".." and links
// (absolute ones always, relative ones when they climb out) can never reach
// a file outside the root, even while the tree changes.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "server/paths.h"
#include "server/store.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/stat_posix.h"
#include "vexl/text.h"

namespace vexl {

namespace {

using posix::AgeOfTime;
using posix::AttrOfStat;
using posix::TimeOfAge;

int OpenAt2(int dirfd, const char* path, int flags) {
  open_how how{};
  how.flags = std::uint64_t(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return int(fd);
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// The file below the root that holds what SetInfo stored for a path.
std::string MetaName(const std::string& relative) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(relative.data(), relative.size(), md, &len, EVP_sha256(), nullptr);
  return JoinRelative(kMetaFolderName, ToHex(md, len));
}

bool ReadAll(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, std::size_t(n));
    if (out.size() > 65536) return false;
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Owns a file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The stored age, attributes and subs of a file with the stat record st,
// when they still belong to it.
void ApplyStoredInfo(int rootFd, const std::string& relative, const struct stat& st, TQXPathInfo& info) {
  Fd meta(OpenAt2(rootFd, MetaName(relative).c_str(), O_RDONLY | O_NOFOLLOW));
  std::string text;
  if (meta.fd < 0 || !ReadAll(meta.fd, text)) return;
  const std::size_t lf = text.find('\n');
  if (lf == std::string::npos || text.substr(0, lf) != relative) return;
  std::string fields = std::string(TrimRight(std::string_view(text).substr(lf + 1)));
  std::vector<std::string> f;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = fields.find(',', start);
    f.push_back(fields.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::uint32_t age = 0, attr = 0, subs = 0;
  std::uint64_t size = 0, sec = 0, nsec = 0;
  if (f.size() != 6 || !ParseUInt32(f[0], age) || !ParseUInt32(f[1], attr) || !ParseUInt32(f[2], subs) ||
      subs > 0xFFFF || !ParseUInt64(f[3], size) || !ParseUInt64(f[4], sec) || !ParseUInt64(f[5], nsec))
    return;
  if (size != std::uint64_t(st.st_size) || sec != std::uint64_t(st.st_mtim.tv_sec) ||
      nsec != std::uint64_t(st.st_mtim.tv_nsec))
    return;
  info.Age = age;
  info.Attr = MapFileAttributes(attr);
  info.Subs = std::uint16_t(subs);
}

}  // namespace

// ---------------------------------------------------------------------------

StoreFile::~StoreFile() {
  if (FFd >= 0) close(FFd);
}

StoreFile& StoreFile::operator=(StoreFile&& other) noexcept {
  if (this != &other) {
    if (FFd >= 0) close(FFd);
    FFd = other.FFd;
    other.FFd = -1;
  }
  return *this;
}

std::uint64_t StoreFile::Size() const {
  struct stat st {};
  return FFd >= 0 && fstat(FFd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

Expected<std::uint64_t> StoreFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t r = pread(FFd, buffer + done, size - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::System("cannot read the file at " + std::to_string(offset + done));
    if (r == 0) break;
    done += std::size_t(r);
  }
  return std::uint64_t(done);
}

// ---------------------------------------------------------------------------

FileStore::~FileStore() {
  if (FRootFd >= 0) close(FRootFd);
}

Error FileStore::Open(const std::string& root) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::System("cannot open the root folder " + root);
  if (FRootFd >= 0) close(FRootFd);
  FRootFd = fd;
  FRoot = root;
  return Error::Ok();
}

int FileStore::OpenBeneath(const std::string& relative, int flags) const {
  if (FRootFd < 0) {
    errno = EBADF;
    return -1;
  }
  return OpenAt2(FRootFd, relative.empty() ? "." : relative.c_str(), flags);
}

Expected<TQXPathInfo> FileStore::Describe(const std::string& relative) const {
  Fd fd(OpenBeneath(relative, O_PATH));
  if (fd.fd < 0) return Error::System("cannot open " + relative);
  struct stat st {};
  if (fstat(fd.fd, &st) != 0) return Error::System("cannot describe " + relative);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))  // no devices, sockets, pipes
    return Error::Fail(relative + " is neither a file nor a folder");
  TQXPathInfo info;
  info.Path = LastPart(relative);
  info.Size = S_ISDIR(st.st_mode) ? 0 : std::uint64_t(st.st_size);
  info.Age = AgeOfTime(st.st_mtime);
  info.Attr = AttrOfStat(info.Path, st);
  if (!S_ISDIR(st.st_mode)) ApplyStoredInfo(FRootFd, relative, st, info);
  return info;
}

OpenedFile FileStore::OpenRead(const std::string& relative) const {
  OpenedFile out;
  auto refuse = [&](OpenResult result, Error why) {
    out.Result = result;
    out.Why = std::move(why);
    return std::move(out);
  };
  if (relative.empty()) return refuse(OpenResult::Inexistent, Error::Fail("no file named"));
  const int fd = OpenBeneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return refuse(OpenResult::Inexistent, Error::Fail("no such file"));
    if (err == EXDEV || err == ELOOP)
      return refuse(OpenResult::Unallowed, Error::Fail("path leads out of the served folder"));
    return refuse(OpenResult::Locked, Error::System("cannot open the file", err));
  }
  StoreFile opened(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(OpenResult::Inexistent, Error::Fail("no such file"));
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return refuse(OpenResult::Locked, Error::Fail("the file is locked"));
  // Back to blocking reads now that no device or FIFO can be behind it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Expected<TQXPathInfo> info = Describe(relative);
  if (!info) return refuse(OpenResult::Inexistent, Error::Fail("the file vanished"));
  out.Result = OpenResult::Opened;
  out.Info = std::move(*info);
  out.Info.Size = std::uint64_t(st.st_size);
  out.File = std::move(opened);
  return out;
}

Expected<FileIdentity> FileStore::Identity(const std::string& relative) const {
  Fd fd(OpenBeneath(relative, O_PATH));
  if (fd.fd < 0) return Error::System("cannot open " + relative);
  struct stat st {};
  if (fstat(fd.fd, &st) != 0) return Error::System("cannot describe " + relative);
  return FileIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

Expected<std::vector<TQXPathInfo>> FileStore::List(const std::string& folder, const std::string& mask) const {
  const int fd = OpenBeneath(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Error::System("cannot open the folder " + folder);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    Error e = Error::System("cannot list the folder " + folder);
    close(fd);
    return e;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (folder.empty() && SameText(name, kMetaFolderName)) continue;
    if (!MatchesMask(name, mask)) continue;
    names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  std::vector<TQXPathInfo> entries;
  for (const std::string& name : names)
    if (Expected<TQXPathInfo> info = Describe(JoinRelative(folder, name))) entries.push_back(std::move(*info));
  return entries;
}

Error FileStore::SetInfo(const std::string& relative, std::uint32_t age, std::uint32_t attr, std::uint16_t subs) {
  Fd fd(OpenBeneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::Fail("no such file");
  time_t when = 0;
  if (!TimeOfAge(age, when)) return Error::Fail("the age is no valid date");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  if (futimens(fd.fd, times) != 0 || fstat(fd.fd, &st) != 0) return Error::System("cannot set the last-write time");
  if (mkdirat(FRootFd, std::string(kMetaFolderName).c_str(), 0700) != 0 && errno != EEXIST)
    return Error::System("cannot create the metadata folder");
  const std::string name = MetaName(relative);
  const std::string temp = name + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(gettid());
  const std::string text = relative + "\n" + std::to_string(age) + "," + std::to_string(MapFileAttributes(attr)) +
                           "," + std::to_string(subs) + "," + std::to_string(st.st_size) + "," +
                           std::to_string(st.st_mtim.tv_sec) + "," + std::to_string(st.st_mtim.tv_nsec) + "\n";
  {
    Fd out(OpenAt2(FRootFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW));
    if (out.fd < 0 || !WriteAll(out.fd, text)) {
      Error e = Error::System("cannot write the stored attributes");
      unlinkat(FRootFd, temp.c_str(), 0);
      return e;
    }
  }
  if (renameat(FRootFd, temp.c_str(), FRootFd, name.c_str()) != 0) {
    Error e = Error::System("cannot store the attributes");
    unlinkat(FRootFd, temp.c_str(), 0);
    return e;
  }
  return Error::Ok();
}

}  // namespace vexl
