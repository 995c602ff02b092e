// The server's file store on a POSIX file system. Every path a client names
// is opened with openat2(RESOLVE_BENEATH) from a handle on the root, so ".."
// and links (absolute ones always, relative ones when they climb out) can
// never reach a file outside the root, even while the tree changes.
//
// Ages and attributes that a file must keep (what an upload brought) are
// stored in the folder ".vexl-meta" below the root, one small file a served
// file, named by the SHA-256 of its relative path and holding
//   RELATIVE-PATH LF AGE,ATTR,SUBS,SIZE,MTIME-SECONDS,MTIME-NANOSECONDS LF
// They count only while the file still has that size and last-write time,
// so a file changed by other means is described by the file system again.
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
#include <cstring>
#include <string>
#include <vector>

#include "vexl/hex.h"
#include "vexl/daynumber.h"
#include "vexl/fileutil.h"
#include "vexl/server.h"
#include "vexl/text.h"
#include "stat_posix.h"

namespace vexl {

namespace {

// Opens path relative to dirfd with openat2, always adding O_CLOEXEC and RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS so resolution cannot leave dirfd's tree. EINTR and EAGAIN are retried. Any
// other failure returns -1 with errno as openat2 set it.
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

using posix::AgeOfTime;
using posix::AttrOfStat;
using posix::TimeOfAge;

// For example "docs/a/readme.txt" gives "readme.txt", and a path with no slash is returned whole.
std::string LastPart(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// An empty folder stands for the root, so "x" is joined as "x" and not "/x", which RESOLVE_BENEATH
// would refuse as absolute.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Appends to out until end of file. Returns false on a read error, and also once out passes 65536
// bytes, so an oversized record is treated like an unreadable one.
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

// Loops over partial writes. A write of zero bytes counts as failure, so the loop cannot spin
// forever.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Closes its descriptor at scope exit and cannot be copied, so only one owner closes it. A
// negative value from a failed open is held and ignored.
struct TFd {
  int fd = -1;
  explicit TFd(int f) : fd(f) {}
  ~TFd() {
    if (fd >= 0) close(fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------

StoreFile::~StoreFile() {
  if (FFd >= 0) close(FFd);
}

// The old descriptor is closed before o's is taken, and o is left at -1 so its destructor does not
// close the moved descriptor too. Self-assignment changes nothing.
StoreFile& StoreFile::operator=(StoreFile&& o) noexcept {
  if (this != &o) {
    if (FFd >= 0) close(FFd);
    FFd = o.FFd;
    o.FFd = -1;
  }
  return *this;
}

// Uses fstat on the open descriptor, so the result follows the file as it is now. No descriptor or
// a failed fstat yields 0, the same as an empty file.
std::uint64_t StoreFile::Size() const {
  struct stat st {};
  return FFd >= 0 && fstat(FFd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

// pread is called until n bytes arrive or end of file is reached, without moving the descriptor's
// file offset. The count is short only at end of file. Any error returns -1 and drops what was
// already read.
std::int64_t StoreFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t n) const {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(FFd, buffer + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += std::size_t(r);
  }
  return std::int64_t(done);
}

// MD5 of the whole content, read from offset 0 in 1 MiB blocks and returned as hex, or an empty
// string on any failure. An empty file skips the update loop but still gets finalized.
std::string FileDigest(const StoreFile& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return {};
  std::vector<char> buf(1 << 20);
  std::uint64_t offset = 0;
  for (;;) {
    const std::int64_t n = file.ReadAt(offset, buf.data(), buf.size());
    if (n < 0) return {};
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), std::size_t(n));
    offset += std::uint64_t(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
  return ToHex(md, len);
}

// ---------------------------------------------------------------------------

FileStore::~FileStore() {
  if (FRootFd >= 0) close(FRootFd);
}

// The previous root handle is replaced only after the new one has opened, so a failed Open leaves
// the store as it was.
bool FileStore::Open(const std::string& root, std::string& error) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the root folder " + root + ": " + std::strerror(errno);
    return false;
  }
  if (FRootFd >= 0) close(FRootFd);
  FRootFd = fd;
  FRoot = root;
  return true;
}

// Without an open root this fails with EBADF. An empty relative path opens the root itself as ".".
int FileStore::OpenBeneath(const std::string& relative, int flags) const {
  if (FRootFd < 0) {
    errno = EBADF;
    return -1;
  }
  return OpenAt2(FRootFd, relative.empty() ? "." : relative.c_str(), flags);
}

// Hashing gives every record name the same length, and slashes in the path never create
// subfolders. The exact spelling counts: "a/b" and "a//b" get different records.
std::string FileStore::MetaName(const std::string& relative) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(relative.data(), relative.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(kMetaFolderName) + "/" + ToHex(md, len);
}

// Folders and regular files only. The O_PATH handle lets fstat work without read permission on the
// file. The stored record overrides Age, Attr and Subs only if it opens, parses into six numeric
// fields, names this exact path and matches the size and the nanosecond mtime. Any mismatch keeps
// the file system's values and still returns true.
bool FileStore::Describe(const std::string& relative, TQXPathInfo& info) const {
  TFd fd(OpenBeneath(relative, O_PATH));
  struct stat st {};
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;  // no devices, sockets, pipes
  info = TQXPathInfo();
  info.Path = LastPart(relative);
  info.Size = S_ISDIR(st.st_mode) ? 0 : std::uint64_t(st.st_size);
  info.Age = AgeOfTime(st.st_mtime);
  info.Attr = AttrOfStat(info.Path, st);
  if (S_ISDIR(st.st_mode)) return true;

  // The stored age and attributes, when they still belong to this file.
  TFd meta(OpenAt2(FRootFd, MetaName(relative).c_str(), O_RDONLY | O_NOFOLLOW));
  std::string text;
  // The record is also resolved beneath the root, and O_NOFOLLOW refuses a link in its place.
  if (meta.fd < 0 || !ReadAll(meta.fd, text)) return true;
  const std::size_t lf = text.find('\n');
  // The first line must equal the path, so a record that was written for a different path is
  // ignored.
  if (lf == std::string::npos || text.substr(0, lf) != relative) return true;
  std::string fields = std::string(TrimRight(std::string_view(text).substr(lf + 1)));
  std::vector<std::string> f;
  std::size_t start = 0;
  // Splits on commas. For example "7,32,0,10,1234,5" gives six fields, while a trailing comma adds
  // a seventh, empty field and fails the count.
  for (;;) {
    const std::size_t comma = fields.find(',', start);
    f.push_back(fields.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::uint32_t age = 0, attr = 0, subs = 0;
  std::uint64_t size = 0, sec = 0, nsec = 0;
  // subs must fit the 16-bit Subs field.
  if (f.size() != 6 || !ParseUInt32(f[0], age) || !ParseUInt32(f[1], attr) || !ParseUInt32(f[2], subs) ||
      subs > 0xFFFF || !ParseUInt64(f[3], size) || !ParseUInt64(f[4], sec) || !ParseUInt64(f[5], nsec))
    return true;
  // Size and mtime must both match what the record saved, or the file was changed by other means.
  if (size != std::uint64_t(st.st_size) || sec != std::uint64_t(st.st_mtim.tv_sec) ||
      nsec != std::uint64_t(st.st_mtim.tv_nsec))
    return true;
  info.Age = age;
  info.Attr = MapFileAttributes(attr);
  info.Subs = std::uint16_t(subs);
  return true;
}

// Errors are mapped as follows. ENOENT and ENOTDIR mean Inexistent, and EXDEV and ELOOP, which
// beneath-resolution reports for escaping paths, mean Unallowed. Everything else means Locked.
// O_NONBLOCK keeps the open from hanging on a FIFO, and anything but a regular file is reported as
// missing.
OpenResult FileStore::OpenRead(const std::string& relative, StoreFile& file, TQXPathInfo& info,
                                     std::string& why) const {
  if (relative.empty()) {
    why = "no file named";
    return OpenResult::Inexistent;
  }
  const int fd = OpenBeneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      why = "no such file";
      return OpenResult::Inexistent;
    }
    if (err == EXDEV || err == ELOOP) {
      why = "path leads out of the served folder";
      return OpenResult::Unallowed;
    }
    why = std::string("cannot open the file: ") + std::strerror(err);
    return OpenResult::Locked;
  }
  // opened owns fd from here on, so every early return closes it.
  StoreFile opened(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "no such file";
    return OpenResult::Inexistent;
  }
  // A shared, non-blocking lock fails at once if another holder has an exclusive lock. It lasts as
  // long as the descriptor, that is, while the StoreFile is kept.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    why = "the file is locked";
    return OpenResult::Locked;
  }
  // Back to blocking reads now that no device or FIFO can be behind it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Describe reopens by path, so it may see a replacing file. Size is therefore taken again from
  // the descriptor's own stat, matching the bytes that will be read.
  if (!Describe(relative, info)) {
    why = "the file vanished";
    return OpenResult::Inexistent;
  }
  info.Size = std::uint64_t(st.st_size);
  // The caller's file is replaced only on success.
  file = std::move(opened);
  return OpenResult::Opened;
}

// The device and inode pair names the underlying file, so hard links to one file compare equal.
bool FileStore::Identity(const std::string& relative, std::uint64_t& device, std::uint64_t& inode) const {
  TFd fd(OpenBeneath(relative, O_PATH));
  struct stat st {};
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) return false;
  device = std::uint64_t(st.st_dev);
  inode = std::uint64_t(st.st_ino);
  return true;
}

// Names are sorted by byte order. At the root the metadata folder is hidden. Entries that vanish
// or turn into non-files before Describe are dropped silently. False means only that the folder
// could not be opened.
bool FileStore::List(const std::string& folder, const std::string& mask,
                        std::vector<TQXPathInfo>& entries) const {
  entries.clear();
  const int fd = OpenBeneath(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  // On success fdopendir owns fd and closedir will close it, so fd is closed here only on failure.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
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
  for (const std::string& name : names) {
    TQXPathInfo info;
    if (Describe(Join(folder, name), info)) entries.push_back(std::move(info));
  }
  return true;
}

// The mtime is set first, and the file is stat'ed again so that the record stores exactly the size
// and mtime that Describe will later compare. The record is written to a temporary name and then
// renamed, so a reader never sees a partial record.
bool FileStore::SetInfo(const std::string& relative, std::uint32_t age, std::uint32_t attr, std::string& why,
                           std::uint16_t subs) {
  TFd fd(OpenBeneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "no such file";
    return false;
  }
  time_t when = 0;
  if (!TimeOfAge(age, when)) {
    why = "the age is no valid date";
    return false;
  }
  // UTIME_OMIT leaves the access time alone. The last-write time becomes the whole second `when`,
  // with 0 nanoseconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  if (futimens(fd.fd, times) != 0 || fstat(fd.fd, &st) != 0) {
    why = std::string("cannot set the last-write time: ") + std::strerror(errno);
    return false;
  }
  // An existing metadata folder is fine.
  if (mkdirat(FRootFd, std::string(kMetaFolderName).c_str(), 0700) != 0 && errno != EEXIST) {
    why = std::string("cannot create the metadata folder: ") + std::strerror(errno);
    return false;
  }
  const std::string name = MetaName(relative);
  // The process and thread ids keep concurrent SetInfo calls for the same path from sharing one
  // temporary file.
  const std::string temp = name + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(gettid());
  const std::string text = relative + "\n" + std::to_string(age) + "," + std::to_string(MapFileAttributes(attr)) +
                           "," + std::to_string(subs) + "," + std::to_string(st.st_size) + "," + std::to_string(st.st_mtim.tv_sec) + "," +
                           std::to_string(st.st_mtim.tv_nsec) + "\n";
  {
    // The inner scope closes the temporary file before the rename.
    TFd out(OpenAt2(FRootFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW));
    if (out.fd < 0 || !WriteAll(out.fd, text)) {
      why = std::string("cannot write the stored attributes: ") + std::strerror(errno);
      unlinkat(FRootFd, temp.c_str(), 0);
      return false;
    }
  }
  // Within one folder, renameat replaces any existing record in a single step.
  if (renameat(FRootFd, temp.c_str(), FRootFd, name.c_str()) != 0) {
    why = std::string("cannot store the attributes: ") + std::strerror(errno);
    unlinkat(FRootFd, temp.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace vexl
