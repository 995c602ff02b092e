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
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fd_posix.h"
#include "server/paths.h"
#include "server/store.h"
#include "vexl/blake3.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/stat_posix.h"
#include "vexl/text.h"

namespace vexl {

namespace {

using posix::AgeOfTime;
using posix::AttrOfStat;
using posix::TimeOfAge;

// A zero result never escapes as a failure. RESOLVE_BENEATH makes any lookup that would leave
// dirfd fail (with EXDEV), and RESOLVE_NO_MAGICLINKS refuses /proc-style links. With noLinks,
// RESOLVE_NO_SYMLINKS also turns any symbolic link on the path into ELOOP. O_CLOEXEC is added to
// every open.
int OpenAt2(int dirfd, const char* path, int flags, bool noLinks = false) {
  open_how how{};
  how.flags = std::uint64_t(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (noLinks ? RESOLVE_NO_SYMLINKS : 0);
  for (;;) {
    const long fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return int(fd);
    // Only EINTR and EAGAIN are retried; openat2 can report EAGAIN when a concurrent rename
    // disturbs a scoped lookup. Any other error returns -1 and leaves errno for the caller.
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

// The file below the root that holds what SetInfo stored for a path.
std::string MetaName(const std::string& relative) {
  // Hashing the relative path gives every record a fixed-length hex name below the metadata
  // folder, whatever the path's length or depth; paths differing only in case get different
  // records.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(relative.data(), relative.size(), md, &len, EVP_sha256(), nullptr);
  return JoinRelative(kMetaFolderName, ToHex(md, len));
}

// Appends to out and fails on a read error or once the text passes 64 KiB, so an oversized record
// reads as unreadable; out may then hold partial text.
bool ReadAll(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, std::size_t(n));
    // The check comes after appending, so out can reach up to 4096 bytes past the limit before the
    // refusal.
    if (out.size() > 65536) return false;
  }
}

// Partial writes continue from where they stopped. A zero-byte write counts as EIO, so the caller
// always finds an errno that explains the failure.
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

using posix::Fd;

// One description in a file's record: what an upload brought, for the
// file with this size and last-write time (and, where recorded, inode).
struct StoredLine {
  // Subs is kept in 32 bits for parsing; RecordLines refuses values above 0xFFFF, so it always
  // fits the uint16_t it is given back as.
  std::uint32_t Age = 0, Attr = 0, Subs = 0;
  std::uint64_t Size = 0, Seconds = 0, Nanoseconds = 0, Inode = 0;
  bool HasInode = false;

  // Size and last-write time must match to the nanosecond. The inode counts only when the line
  // recorded one, so a line without an inode fits any file with that size and time.
  bool Fits(const struct stat& st) const {
    return Size == std::uint64_t(st.st_size) && Seconds == std::uint64_t(st.st_mtim.tv_sec) &&
           Nanoseconds == std::uint64_t(st.st_mtim.tv_nsec) && (!HasInode || Inode == std::uint64_t(st.st_ino));
  }
  // Six comma-separated fields, or seven with the inode, ended by a newline. For example, Age 7,
  // Attr 1, Subs 0, Size 10, Seconds 1000, Nanoseconds 5 and inode 42 give "7,A,0,10,1000,5,42"
  // where A is MapFileAttributes(1).
  std::string Text() const {
    return std::to_string(Age) + "," + std::to_string(MapFileAttributes(Attr)) + "," + std::to_string(Subs) + "," +
           std::to_string(Size) + "," + std::to_string(Seconds) + "," + std::to_string(Nanoseconds) +
           (HasInode ? "," + std::to_string(Inode) : std::string()) + "\n";
  }
};

// Always records the inode of st, so a line written by SetInfo or an upload fits only that very
// file and not a same-sized file with the same time.
StoredLine LineFor(std::uint32_t age, std::uint32_t attr, std::uint16_t subs, const struct stat& st) {
  StoredLine l;
  l.Age = age;
  l.Attr = attr;
  l.Subs = subs;
  l.Size = std::uint64_t(st.st_size);
  l.Seconds = std::uint64_t(st.st_mtim.tv_sec);
  l.Nanoseconds = std::uint64_t(st.st_mtim.tv_nsec);
  l.Inode = std::uint64_t(st.st_ino);
  l.HasInode = true;
  return l;
}

// The descriptions of a record's text, after its first line (the path);
// a line that does not read is left out.
std::vector<StoredLine> RecordLines(std::string_view text) {
  // Starts at the first newline, so the path line is never parsed. The loop ends when the last
  // newline is the final byte, so a trailing newline produces no empty line, and text without any
  // newline yields nothing.
  std::vector<StoredLine> lines;
  std::size_t lf = text.find('\n');
  while (lf != std::string_view::npos && lf + 1 < text.size()) {
    std::size_t next = text.find('\n', lf + 1);
    if (next == std::string_view::npos) next = text.size();
    const std::vector<std::string_view> f = SplitText(TrimRight(text.substr(lf + 1, next - lf - 1)), ',');
    lf = next;
    StoredLine l;
    // A line with the wrong field count or a number that does not parse is skipped, not fatal, so
    // one damaged line leaves the other versions usable.
    if ((f.size() != 6 && f.size() != 7) || !ParseUInt32(f[0], l.Age) || !ParseUInt32(f[1], l.Attr) ||
        !ParseUInt32(f[2], l.Subs) || l.Subs > 0xFFFF || !ParseUInt64(f[3], l.Size) ||
        !ParseUInt64(f[4], l.Seconds) || !ParseUInt64(f[5], l.Nanoseconds))
      continue;
    if (f.size() == 7) {
      if (!ParseUInt64(f[6], l.Inode)) continue;
      l.HasInode = true;
    }
    lines.push_back(l);
  }
  return lines;
}

// The descriptions stored for a path: the record's first line names the
// path, each further line describes one version of the file. A record
// holds two while an upload replaces the file (the new one and the old
// one), so that a reader finds the right one for whichever it opened.
std::vector<StoredLine> ReadRecord(int rootFd, const std::string& relative) {
  std::vector<StoredLine> lines;
  // O_NOFOLLOW plus the beneath rule keep a link placed in the metadata folder from being read. A
  // missing, unreadable or oversized record yields no lines.
  Fd meta(OpenAt2(rootFd, MetaName(relative).c_str(), O_RDONLY | O_NOFOLLOW));
  std::string text;
  if (meta.fd < 0 || !ReadAll(meta.fd, text)) return lines;
  const std::size_t lf = text.find('\n');
  // A record whose first line names another path is ignored, so only a record naming exactly this
  // path applies to it.
  if (lf == std::string::npos || text.substr(0, lf) != relative) return lines;
  return RecordLines(text);
}

// Replaces a path's record (a new record goes in by a rename, so a reader
// sees the old one or the new one whole).
Error WriteRecord(int rootFd, const std::string& relative, const std::vector<StoredLine>& lines) {
  // The metadata folder is made on first use with mode 0700; its earlier existence is no error.
  if (mkdirat(rootFd, std::string(kMetaFolderName).c_str(), 0700) != 0 && errno != EEXIST)
    return Error::System("cannot create the metadata folder");
  const std::string name = MetaName(relative);
  // The temporary name carries process and thread ids, so two writers of the same record never
  // share a temporary file; whichever renames last wins.
  const std::string temp = name + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(gettid());
  std::string text = relative + "\n";
  for (const StoredLine& l : lines) text += l.Text();
  {
    // The braces end out's scope before the rename, so the write is finished when the record is
    // renamed into place.
    Fd out(OpenAt2(rootFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW));
    if (out.fd < 0 || !WriteAll(out.fd, text)) {
      // The error is built before unlinkat runs, because unlinkat may change errno.
      Error e = Error::System("cannot write the stored attributes");
      unlinkat(rootFd, temp.c_str(), 0);
      return e;
    }
  }
  // A rename within the same folder replaces the old record in one step, so a concurrent
  // ReadRecord sees either text whole.
  if (renameat(rootFd, temp.c_str(), rootFd, name.c_str()) != 0) {
    Error e = Error::System("cannot store the attributes");
    unlinkat(rootFd, temp.c_str(), 0);
    return e;
  }
  return Error::Ok();
}

// The stored age, attributes and subs of a file with the stat record st,
// when they still belong to it.
void ApplyStoredInfo(int rootFd, const std::string& relative, const struct stat& st, TQXPathInfo& info) {
  // The first line that fits st wins. If none fits, info keeps the age and attributes DescribeStat
  // derived from the stat record.
  for (const StoredLine& l : ReadRecord(rootFd, relative)) {
    if (!l.Fits(st)) continue;
    info.Age = l.Age;
    info.Attr = MapFileAttributes(l.Attr);
    info.Subs = std::uint16_t(l.Subs);
    return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

StoreFile::~StoreFile() {
  if (FFd >= 0) close(FFd);
}

// Closes its own descriptor first, then takes the other's and leaves -1 behind, so the moved-from
// object's destructor closes nothing. Self-assignment is a no-op.
StoreFile& StoreFile::operator=(StoreFile&& other) noexcept {
  if (this != &other) {
    if (FFd >= 0) close(FFd);
    FFd = other.FFd;
    other.FFd = -1;
  }
  return *this;
}

// The version is device, inode, size, and last-write and change times in nanoseconds, all from
// fstat on the open descriptor. ChangedAgoNs is the real-time clock minus the change time and is
// negative if the change time lies ahead of the clock.
Expected<FileVersionAge> VersionOf(const StoreFile& file) {
  struct stat st{};
  if (!file.IsOpen() || fstat(file.Handle(), &st) != 0) return Error::System("cannot describe the open file");
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // For tv_sec 3 and tv_nsec 5 this gives 3000000005.
  const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  FileVersionAge v;
  v.Version = {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size), ns(st.st_mtim),
               ns(st.st_ctim)};
  v.ChangedAgoNs = ns(now) - ns(st.st_ctim);
  return v;
}

namespace {

// FDigests holds at most this many entries; when full, the entry at the front, which is the
// earliest inserted, is dropped.
constexpr std::size_t kKeptDigests = 1024;
// A file whose last change is this recent may still change within the
// same clock tick of its times: its digest is not kept.
constexpr std::int64_t kSettledNs = 2'000'000'000;

std::int64_t Nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

// Returns the BLAKE3 hex digest of the whole file. A digest is reused when device, inode, size,
// last-write and change times all equal those taken before reading. A new digest is kept only if
// the file did not change during the read and both its times are more than kSettledNs old.
Expected<std::string> FileStore::WholeDigest(const StoreFile& file, const std::function<void()>& working) const {
  struct stat before {};
  if (fstat(file.Handle(), &before) != 0) return Error::System("cannot describe the file to digest");
  const auto same = [&](const KeptDigest& k) {
    return k.Device == std::uint64_t(before.st_dev) && k.Inode == std::uint64_t(before.st_ino) &&
           k.Size == std::uint64_t(before.st_size) && k.Written == Nanoseconds(before.st_mtim) &&
           k.Changed == Nanoseconds(before.st_ctim);
  };
  {
    // The lock covers only the lookup, not the read, so other digests proceed meanwhile; two
    // threads may digest the same file at once, and the later insertion replaces the earlier.
    std::lock_guard lock(FDigestLock);
    for (const KeptDigest& k : FDigests)
      if (same(k)) return k.Digest;
  }
  Blake3 digest;
  // No larger than the file, and not filled first: each download of a
  // small file that is not kept yet takes it anew.
  const std::size_t bufferSize = std::size_t(std::clamp<std::uint64_t>(std::uint64_t(before.st_size), 1, 1 << 20));
  // A zero-byte file still gets a 1-byte buffer; a 300-byte file gets 300 bytes; a 5 MiB file gets
  // 1 MiB.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
  std::uint64_t offset = 0;
  for (;;) {
    const Expected<std::uint64_t> n = file.ReadAt(offset, buffer.get(), bufferSize);
    if (!n) return n.error();
    if (*n == 0) break;
    digest.Update(buffer.get(), std::size_t(*n));
    offset += *n;
    // Called once per non-empty chunk: a 2.5 MiB file gives three calls (1, 1 and 0.5 MiB), and
    // the final zero-byte read calls nothing.
    if (working) working();
  }
  std::string hex = digest.FinishHex();
  // An empty hex string counts as a failed digest.
  if (hex.empty()) return Error::Fail("cannot compute the BLAKE3 digest of the file");
  struct stat after {};
  // The system clock and the file times count from the same epoch, so the differences below are
  // ages in nanoseconds.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // If a fresh fstat fails or any of size or the two times moved, the digest is still returned but
  // not kept. For example, with a change time of 10.0 s and now 11.5 s, the age 1.5 s is not above
  // 2 s, so the next call digests again.
  if (fstat(file.Handle(), &after) == 0 && after.st_size == before.st_size &&
      Nanoseconds(after.st_mtim) == Nanoseconds(before.st_mtim) &&
      Nanoseconds(after.st_ctim) == Nanoseconds(before.st_ctim) && now - Nanoseconds(before.st_ctim) > kSettledNs &&
      now - Nanoseconds(before.st_mtim) > kSettledNs) {
    std::lock_guard lock(FDigestLock);
    // Any older entry for the same device and inode goes first, so each file has at most one
    // entry, whatever its old size or times.
    FDigests.erase(std::remove_if(FDigests.begin(), FDigests.end(),
                                  [&](const KeptDigest& k) {
                                    return k.Device == std::uint64_t(before.st_dev) &&
                                           k.Inode == std::uint64_t(before.st_ino);
                                  }),
                   FDigests.end());
    // Lookups never move entries, so eviction follows insertion order, not use.
    if (FDigests.size() >= kKeptDigests) FDigests.erase(FDigests.begin());
    FDigests.push_back({std::uint64_t(before.st_dev), std::uint64_t(before.st_ino), std::uint64_t(before.st_size),
                        Nanoseconds(before.st_mtim), Nanoseconds(before.st_ctim), hex});
  }
  return hex;
}

// A closed file and a failing fstat both give 0, the same as an empty file.
std::uint64_t StoreFile::Size() const {
  struct stat st {};
  return FFd >= 0 && fstat(FFd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

// pread leaves the descriptor's offset alone, so reads at different offsets need no shared
// position. The loop fills the buffer unless the file ends; a short count means the end was
// reached.
Expected<std::uint64_t> StoreFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t r = pread(FFd, buffer + done, size - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    // The offset in the message is where the failing read started, which is past the bytes already
    // read.
    if (r < 0) return Error::System("cannot read the file at " + std::to_string(offset + done));
    if (r == 0) break;
    done += std::size_t(r);
  }
  return std::uint64_t(done);
}

// ---------------------------------------------------------------------------

FileStore::~FileStore() {
  if (FRootFd >= 0) close(FRootFd);
  for (const OpenDevice& d : FDevices) close(d.Fd);
}

// The new root is opened before the old one is closed, so a failed Open leaves the previous root
// in use. The root path itself is opened with plain open; only paths below it get the beneath
// rule.
Error FileStore::Open(const std::string& root) {
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::System("cannot open the root folder " + root);
  if (FRootFd >= 0) close(FRootFd);
  FRootFd = fd;
  FRoot = root;
  return Error::Ok();
}

// With no root open, fails with EBADF. A first path component naming a device, compared by
// SameText, sends the rest of the path to that device's folder; "Cam/a/b" with device "cam" opens
// "a/b" there, and "Cam" alone opens the device folder itself.
int FileStore::OpenBeneath(const std::string& relative, int flags, bool noLinks) const {
  if (FRootFd < 0) {
    errno = EBADF;
    return -1;
  }
  {
    // A device's name as the first part: the rest below the device's folder.
    const std::size_t slash = relative.find('/');
    const std::string first = relative.substr(0, slash);
    // The lock stays held through the open, so RemoveDevice cannot close d.Fd while a lookup is
    // using it.
    std::lock_guard lock(FDeviceLock);
    for (const OpenDevice& d : FDevices)
      if (SameText(d.Name, first)) {
        const std::string rest = slash == std::string::npos ? "." : relative.substr(slash + 1);
        return OpenAt2(d.Fd, rest.c_str(), flags, noLinks);
      }
  }
  // An empty path names the root itself.
  return OpenAt2(FRootFd, relative.empty() ? "." : relative.c_str(), flags, noLinks);
}

Expected<TQXPathInfo> FileStore::Describe(const std::string& relative) const {
  // O_PATH needs no read permission and reads nothing, which is enough for fstat.
  Fd fd(OpenBeneath(relative, O_PATH));
  if (fd.fd < 0) return Error::System("cannot open " + relative);
  struct stat st {};
  if (fstat(fd.fd, &st) != 0) return Error::System("cannot describe " + relative);
  return DescribeStat(relative, st);
}

// Devices, sockets and pipes are refused. A folder reports size 0 and never takes stored info.
// Stored info is looked up in the root's metadata folder by the full relative path, even for files
// below a device.
Expected<TQXPathInfo> FileStore::DescribeStat(const std::string& relative, const struct stat& st) const {
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))  // no devices, sockets, pipes
    return Error::Fail(relative + " is neither a file nor a folder");
  TQXPathInfo info;
  // Path holds only the last component, as a listing entry shows it.
  info.Path = LastPart(relative);
  info.Size = S_ISDIR(st.st_mode) ? 0 : std::uint64_t(st.st_size);
  info.Age = AgeOfTime(st.st_mtime);
  info.Attr = AttrOfStat(info.Path, st);
  if (!S_ISDIR(st.st_mode)) ApplyStoredInfo(FRootFd, relative, st, info);
  return info;
}

// Maps open failures to results: a missing file or path component gives Inexistent, EXDEV
// (escaping the root) or ELOOP (a link) gives Unallowed, and any other error gives Locked with its
// errno.
OpenedFile FileStore::OpenRead(const std::string& relative) const {
  OpenedFile out;
  auto refuse = [&](OpenResult result, Error why) {
    out.Result = result;
    out.Why = std::move(why);
    return std::move(out);
  };
  if (relative.empty()) return refuse(OpenResult::Inexistent, Error::Fail("no file named"));
  // O_NONBLOCK keeps an open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd = OpenBeneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return refuse(OpenResult::Inexistent, Error::Fail("no such file"));
    if (err == EXDEV || err == ELOOP)
      return refuse(OpenResult::Unallowed, Error::Fail("path leads out of the served folder"));
    return refuse(OpenResult::Locked, Error::System("cannot open the file", err));
  }
  // opened owns fd from here on, so every refusal below closes it through StoreFile's destructor.
  StoreFile opened(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(OpenResult::Inexistent, Error::Fail("no such file"));
  // A shared, non-blocking lock: a holder of an exclusive flock makes the open fail as Locked
  // instead of waiting, and other readers do not. The lock lasts while the StoreFile keeps the
  // descriptor.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return refuse(OpenResult::Locked, Error::Fail("the file is locked"));
  // Back to blocking reads now that no device or FIFO can be behind it.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The open file itself is described: the path may name a newer file
  // already (an upload renamed over it).
  Expected<TQXPathInfo> info = DescribeStat(relative, st);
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

// Skips "." and "..", the metadata folder at the root, and names not matching mask. At the root,
// device names matching mask are added unless the folder already holds that exact name. Names are
// sorted and each is described; one that fails to describe, such as a special file or a vanished
// entry, is left out silently.
Expected<std::vector<TQXPathInfo>> FileStore::List(const std::string& folder, const std::string& mask) const {
  const int fd = OpenBeneath(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Error::System("cannot open the folder " + folder);
  // On success fdopendir owns fd and closedir closes it; only on failure must fd be closed here.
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
  if (folder.empty()) {
    std::lock_guard lock(FDeviceLock);
    for (const OpenDevice& d : FDevices)
      if (MatchesMask(d.Name, mask) && std::find(names.begin(), names.end(), d.Name) == names.end())
        names.push_back(d.Name);
  }
  std::sort(names.begin(), names.end());
  std::vector<TQXPathInfo> entries;
  for (const std::string& name : names)
    if (Expected<TQXPathInfo> info = Describe(JoinRelative(folder, name))) entries.push_back(std::move(*info));
  return entries;
}

// Sets only the last-write time to the time age stands for and replaces the path's record with one
// line bound to the file's inode. Folders and missing files give "no such file".
Error FileStore::SetInfo(const std::string& relative, std::uint32_t age, std::uint32_t attr, std::uint16_t subs) const {
  Fd fd(OpenBeneath(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::Fail("no such file");
  time_t when = 0;
  if (!TimeOfAge(age, when)) return Error::Fail("the age is no valid date");
  // UTIME_OMIT leaves the access time as it is.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  // The second fstat picks up the time as the file system actually stored it, which is what Fits
  // compares against later.
  if (futimens(fd.fd, times) != 0 || fstat(fd.fd, &st) != 0) return Error::System("cannot set the last-write time");
  return WriteRecord(FRootFd, relative, {LineFor(age, attr, subs, st)});
}


// ---------------------------------------------------------------------------
// Changes.

namespace {

// "NAME.^XX" with two base-36 digits: a history copy of NAME.
bool IsHistoryCopy(const std::string& name, std::string* original = nullptr) {
  // For "a.txt.^0Z" the original is "a.txt". The minimum length of 5 leaves at least one character
  // of original name, and letters of either case count as digits.
  if (name.size() < 5) return false;
  const std::size_t n = name.size();
  auto digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name[n - 4] != '.' || name[n - 3] != '^' || !digit(name[n - 2]) || !digit(name[n - 1])) return false;
  if (original) *original = name.substr(0, n - 4);
  return true;
}

// Opens "." anew because closedir would close the descriptor it was given, and dirFd belongs to
// the caller. Names come back sorted; any failure gives an empty list.
std::vector<std::string> FolderNames(int dirFd) {
  std::vector<std::string> names;
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return names;
  }
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The history copies of name in the open folder.
std::vector<std::string> HistoryCopies(int dirFd, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& n : FolderNames(dirFd)) {
    std::string original;
    if (IsHistoryCopy(n, &original) && original == name) out.push_back(n);
  }
  return out;
}

// Erases a file, link or whole folder tree without following links: a symbolic link is removed
// itself, and subfolders are opened with O_NOFOLLOW. The first failure stops the walk; entries
// already erased stay erased.
Error EraseAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::System("cannot erase " + name);
  if (S_ISDIR(st.st_mode)) {
    Fd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0) return Error::System("cannot open the folder " + name);
    for (const std::string& n : FolderNames(sub.fd))
      if (Error e = EraseAt(sub.fd, n); e.failed()) return e.Context(name);
    if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return Error::System("cannot erase the folder " + name);
    return Error::Ok();
  }
  if (unlinkat(dirFd, name.c_str(), 0) != 0) return Error::System("cannot erase " + name);
  return Error::Ok();
}

Error CopyData(int in, int out) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("cannot read the file to copy");
    if (n == 0) return Error::Ok();
    if (!WriteAll(out, std::string_view(buf.data(), std::size_t(n)))) return Error::System("cannot write the copy");
  }
}

// Copies a regular file's data, permission bits and access and last-write times to a new name,
// then syncs it. O_EXCL refuses an existing target; a failed copy removes what it created.
Error CopyFileAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  Fd in(openat(fromDir, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (in.fd < 0 || fstat(in.fd, &st) != 0) return Error::System("cannot open " + fromName);
  if (!S_ISREG(st.st_mode)) return Error::Fail(fromName + " is not a file (only files are copied)");
  // Blocking reads come back only once the file is known to be regular.
  fcntl(in.fd, F_SETFL, fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
  Fd out(openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (out.fd < 0) return Error::System("cannot create " + toName);
  Error e = CopyData(in.fd, out.fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (e.ok() && futimens(out.fd, times) != 0) e = Error::System("cannot set the copy's last-write time");
  if (e.ok() && fsync(out.fd) != 0) e = Error::System("cannot write the copy");
  if (e.failed()) unlinkat(toDir, toName.c_str(), 0);
  return e;
}

// Uses lstat semantics, so a dangling symbolic link counts as existing.
bool Exists(int dirFd, const std::string& name) {
  struct stat st {};
  return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Reads errno first, so it must come right after the failing call.
Error WriteFailure(const std::string& what, const std::string& relative) {
  const int err = errno;
  if (err == ELOOP || err == EXDEV)
    return Error::Fail(what + " " + relative + ": the path goes through a link or out of the served folder");
  if (err == ENOENT || err == ENOTDIR) return Error::Fail(what + " " + relative + ": no such folder");
  return Error::System(what + " " + relative, err);
}

}  // namespace

bool FileStore::IsFolder(const std::string& relative) const {
  Fd fd(OpenBeneath(relative, O_PATH));
  struct stat st {};
  return fd.fd >= 0 && fstat(fd.fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent path is opened with noLinks, so a symbolic link anywhere along it makes the open
// fail; name receives the last component.
int FileStore::OpenParent(const std::string& relative, std::string& name) const {
  name = LastPart(relative);
  return OpenBeneath(ParentOf(relative), O_RDONLY | O_DIRECTORY, true);
}

// A missing record is no error, and failures are ignored.
void FileStore::DropInfo(const std::string& relative) const {
  unlinkat(FRootFd, MetaName(relative).c_str(), 0);
}

// Carries what SetInfo stored for a file (and, for a folder, for every file
// below it) over to its new path.
void FileStore::MoveInfo(const std::string& from, const std::string& to, bool keepOld) const {
  // The record's path line is rewritten to the new path and the rest kept. For a move the inode is
  // unchanged, so the lines stay bound. The old record is dropped only after the new one is in
  // place.
  Fd meta(OpenAt2(FRootFd, MetaName(from).c_str(), O_RDONLY | O_NOFOLLOW));
  std::string text;
  if (meta.fd >= 0 && ReadAll(meta.fd, text)) {
    const std::size_t lf = text.find('\n');
    if (lf != std::string::npos && text.substr(0, lf) == from) {
      std::string moved = to + text.substr(lf);
      // A copy is another file: its lines match by size and time only.
      if (keepOld) {
        // Reparsing drops unreadable lines for a copy, while a move carries the text as it is.
        std::vector<StoredLine> lines = ReadRecord(FRootFd, from);
        moved = to + "\n";
        for (StoredLine& l : lines) {
          l.HasInode = false;
          moved += l.Text();
        }
      }
      const std::string name = MetaName(to);
      const std::string temp = name + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(gettid());
      Fd out(OpenAt2(FRootFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW));
      if (out.fd >= 0 && WriteAll(out.fd, moved) && renameat(FRootFd, temp.c_str(), FRootFd, name.c_str()) == 0) {
        if (!keepOld) DropInfo(from);
      } else {
        unlinkat(FRootFd, temp.c_str(), 0);
      }
    }
  }
  // Runs whether or not the path had a record. The folder has already moved, so its entries are
  // listed at the new path and each is carried over from the matching old path.
  if (IsFolder(to)) {
    Fd dir(OpenBeneath(to, O_RDONLY | O_DIRECTORY, true));
    if (dir.fd >= 0)
      for (const std::string& n : FolderNames(dir.fd)) MoveInfo(JoinRelative(from, n), JoinRelative(to, n), keepOld);
  }
}

// Creates each component in turn. Every parent is opened with noLinks, so no existing component
// may be a link, and an existing entry is accepted only if it is a real folder. For "a/b" it opens
// the root and makes "a", then opens "a" and makes "b".
Error FileStore::MakeFolder(const std::string& relative) const {
  if (relative.empty()) return Error::Ok();
  std::string done;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string part = relative.substr(start, slash == std::string::npos ? slash : slash - start);
    Fd parent(OpenBeneath(done, O_RDONLY | O_DIRECTORY, true));
    if (parent.fd < 0) return WriteFailure("cannot create", relative);
    done = JoinRelative(done, part);
    if (mkdirat(parent.fd, part.c_str(), 0755) != 0) {
      struct stat st {};
      if (errno != EEXIST) return WriteFailure("cannot create", done);
      if (fstatat(parent.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return WriteFailure("cannot create", done);
      if (S_ISLNK(st.st_mode)) return Error::Fail(done + " is a symbolic link: changes never go through links");
      if (!S_ISDIR(st.st_mode)) return Error::Fail(done + " exists and is no folder");
    }
    if (slash == std::string::npos) return Error::Ok();
    start = slash + 1;
  }
}

// Refuses the root and a top-level name equal to a device. A file's history copies are found
// before it is erased, then erased with their records; a folder has none.
Error FileStore::Erase(const std::string& relative) const {
  if (relative.empty()) return Error::Fail("the root itself is never erased");
  std::string name;
  Fd parent(OpenParent(relative, name));
  if (parent.fd < 0) return WriteFailure("cannot erase", relative);
  if (!Exists(parent.fd, name)) return Error::Fail(relative + ": no such file or folder");
  {
    std::lock_guard lock(FDeviceLock);
    for (const OpenDevice& d : FDevices)
      if (ParentOf(relative).empty() && SameText(d.Name, relative)) return Error::Fail(relative + " is a device");
  }
  const bool folder = IsFolder(relative);
  std::vector<std::string> history = folder ? std::vector<std::string>{} : HistoryCopies(parent.fd, name);
  if (Error e = EraseAt(parent.fd, name); e.failed()) return e;
  DropInfo(relative);
  for (const std::string& h : history) {
    if (EraseAt(parent.fd, h).failed()) continue;  // its metadata stays with it
    DropInfo(JoinRelative(ParentOf(relative), h));
  }
  return Error::Ok();
}

// Only regular files copy. The target must not exist. History copies go along under the new name:
// "a.txt.^01" copied to "b.txt" becomes "b.txt.^01". A history copy that fails or whose target
// exists is skipped without error.
Error FileStore::Copy(const std::string& from, const std::string& to) const {
  std::string fromName, toName;
  Fd fromDir(OpenParent(from, fromName));
  if (fromDir.fd < 0) return WriteFailure("cannot copy", from);
  Fd toDir(OpenParent(to, toName));
  if (toDir.fd < 0) return WriteFailure("cannot copy to", to);
  if (!Exists(fromDir.fd, fromName)) return Error::Fail(from + ": no such file");
  if (Exists(toDir.fd, toName)) return Error::Fail(to + " exists already");
  if (Error e = CopyFileAt(fromDir.fd, fromName, toDir.fd, toName); e.failed()) return e;
  MoveInfo(from, to, true);
  for (const std::string& h : HistoryCopies(fromDir.fd, fromName)) {
    const std::string target = toName + h.substr(fromName.size());
    if (!Exists(toDir.fd, target) && CopyFileAt(fromDir.fd, h, toDir.fd, target).ok())
      MoveInfo(JoinRelative(ParentOf(from), h), JoinRelative(ParentOf(to), target), true);
  }
  return Error::Ok();
}

// Refuses the root, and a folder into itself: from "a" to "a/b" starts with "a/". History copies
// are collected before the rename, since afterwards they no longer sit beside a file of that name.
Error FileStore::Move(const std::string& from, const std::string& to) const {
  if (from.empty() || to.empty()) return Error::Fail("the root itself is never moved");
  if (to.size() > from.size() && to.compare(0, from.size() + 1, from + "/") == 0)
    return Error::Fail("a folder cannot move into itself");
  std::string fromName, toName;
  Fd fromDir(OpenParent(from, fromName));
  if (fromDir.fd < 0) return WriteFailure("cannot move", from);
  Fd toDir(OpenParent(to, toName));
  if (toDir.fd < 0) return WriteFailure("cannot move to", to);
  if (!Exists(fromDir.fd, fromName)) return Error::Fail(from + ": no such file or folder");
  const std::vector<std::string> history = HistoryCopies(fromDir.fd, fromName);
  // RENAME_NOREPLACE refuses an existing target in the same step as the rename, so nothing gets
  // overwritten by a concurrent creation.
  if (syscall(SYS_renameat2, fromDir.fd, fromName.c_str(), toDir.fd, toName.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Error::Fail(to + " exists already");
    if (errno == EXDEV) return Error::Fail("cannot move between a device and the root");
    return Error::System("cannot move " + from + " to " + to);
  }
  MoveInfo(from, to, false);
  for (const std::string& h : history) {
    const std::string target = toName + h.substr(fromName.size());
    if (syscall(SYS_renameat2, fromDir.fd, h.c_str(), toDir.fd, target.c_str(), RENAME_NOREPLACE) == 0)
      MoveInfo(JoinRelative(ParentOf(from), h), JoinRelative(ParentOf(to), target), false);
  }
  return Error::Ok();
}

// Erases only history copies whose original name matches mask and whose last-write time is before
// the limit, returning how many were erased. Entries are taken by lstat, so links are neither
// followed nor erased. The first unlink failure aborts the whole call.
Expected<std::size_t> FileStore::Clean(const std::string& folder, const std::string& mask, std::uint32_t days,
                                       bool recursive,
                                       const std::function<void(const std::string&)>& erased) const {
  Fd dir(OpenBeneath(folder, O_RDONLY | O_DIRECTORY, true));
  if (dir.fd < 0) return WriteFailure("cannot clean", folder);
  // With days 3, the limit is now minus 259200 seconds; a copy written at or after that moment
  // stays.
  const time_t limit = time(nullptr) - time_t(days) * 86400;
  std::size_t count = 0;
  for (const std::string& n : FolderNames(dir.fd)) {
    if (folder.empty() && SameText(n, kMetaFolderName)) continue;
    struct stat st {};
    if (fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string rel = JoinRelative(folder, n);
    if (S_ISDIR(st.st_mode)) {
      if (!recursive) continue;
      Expected<std::size_t> inner = Clean(rel, mask, days, recursive, erased);
      if (!inner) return inner;
      count += *inner;
      continue;
    }
    std::string original;
    if (!S_ISREG(st.st_mode) || !IsHistoryCopy(n, &original) || !MatchesMask(original, mask)) continue;
    if (st.st_mtime >= limit) continue;
    if (unlinkat(dir.fd, n.c_str(), 0) != 0) return Error::System("cannot erase the history copy " + rel);
    DropInfo(rel);
    ++count;
    if (erased) erased(rel);
  }
  return count;
}

// A device name must be a single normalized component that the root does not already hold. The
// device folder is opened by its local path with plain open, outside the beneath rule. A duplicate
// name found under the lock closes the new descriptor.
Error FileStore::AddDevice(const std::string& name, const std::string& local) const {
  const Expected<std::string> checked = NormalizeRemotePath(name);
  if (!checked || *checked != name || name.find('/') != std::string::npos)
    return Error::Fail("a device name is one valid folder name");
  if (Fd probe(OpenAt2(FRootFd, name.c_str(), O_PATH)); probe.fd >= 0)
    return Error::Fail("the root already holds " + name);
  const int fd = open(local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::System("cannot open the device folder " + local);
  std::lock_guard lock(FDeviceLock);
  for (const OpenDevice& d : FDevices)
    if (SameText(d.Name, name)) {
      close(fd);
      return Error::Fail("the device " + name + " exists already");
    }
  FDevices.push_back({name, local, fd});
  return Error::Ok();
}

// Closing under the lock keeps OpenBeneath from using the descriptor as it closes; files already
// opened below the device stay open.
Error FileStore::RemoveDevice(const std::string& name) const {
  std::lock_guard lock(FDeviceLock);
  for (auto it = FDevices.begin(); it != FDevices.end(); ++it)
    if (SameText(it->Name, name)) {
      close(it->Fd);
      FDevices.erase(it);
      return Error::Ok();
    }
  return Error::Fail("no device " + name);
}

std::vector<FileStore::Device> FileStore::Devices() const {
  std::lock_guard lock(FDeviceLock);
  std::vector<Device> out;
  for (const OpenDevice& d : FDevices) out.push_back({d.Name, d.Local});
  return out;
}

// Creates the parent folders, refuses a link or non-file at the name or at name plus ".!rc", and
// returns an absolute path built from the parent folder's descriptor. /proc/self/fd gives the
// folder's location as resolved below the root.
Expected<std::string> FileStore::PrepareLocalWrite(const std::string& relative) const {
  if (relative.empty()) return Error::Fail("no file named");
  if (Error e = MakeFolder(ParentOf(relative)); e.failed()) return e;
  std::string name;
  Fd dir(OpenParent(relative, name));
  if (dir.fd < 0) return WriteFailure("cannot write", relative);
  for (const std::string& n : {name, name + ".!rc"}) {
    struct stat st {};
    if (fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) return Error::Fail(relative + " is a symbolic link: changes never go through links");
    if (!S_ISREG(st.st_mode)) return Error::Fail(relative + " exists and is no file");
  }
  // The folder's own path as the kernel resolved it below the root.
  char folder[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(dir.fd);
  const ssize_t n = readlink(proc.c_str(), folder, sizeof folder - 1);
  if (n <= 0 || folder[0] != '/') return Error::System("cannot tell where the folder of " + relative + " is");
  // readlink does not end the text with a NUL, so n sets the length. A folder "/srv/x" gives
  // "/srv/x/" plus name; a root "/" (n is 1) gets no second slash.
  return std::string(folder, std::size_t(n)) + (n == 1 ? "" : "/") + name;
}

// O_EXCL makes the call fail if a file with that suffix already exists, rather than reuse it.
Expected<StoreFile> FileStore::CreateBeside(const std::string& relative, const std::string& suffix) const {
  std::string name;
  Fd dir(OpenParent(relative, name));
  if (dir.fd < 0) return WriteFailure("cannot write beside", relative);
  const int fd = openat(dir.fd, (name + suffix).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::System("cannot create " + relative + suffix);
  return StoreFile(fd);
}

Error FileStore::ReplaceFromBeside(const std::string& relative, const std::string& suffix) const {
  std::string name;
  Fd dir(OpenParent(relative, name));
  if (dir.fd < 0) return WriteFailure("cannot replace", relative);
  Fd temp(openat(dir.fd, (name + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Syncing before the rename gets the data to disk before the name points to it; the folder sync
  // after the rename is best effort.
  if (temp.fd < 0 || fsync(temp.fd) != 0) return Error::System("cannot sync " + relative + suffix);
  if (renameat(dir.fd, (name + suffix).c_str(), dir.fd, name.c_str()) != 0)
    return Error::System("cannot replace " + relative);
  fsync(dir.fd);
  return Error::Ok();
}

void FileStore::RemoveBeside(const std::string& relative, const std::string& suffix) const {
  std::string name;
  Fd dir(OpenParent(relative, name));
  if (dir.fd >= 0) unlinkat(dir.fd, (name + suffix).c_str(), 0);
}

// Runs PrepareLocalWrite's checks, requires the staging name and staging plus ".!rc" to be regular
// files when present, removes a stale staging file, and returns the absolute staging path by
// swapping the last name of the local path.
Expected<std::string> FileStore::PrepareStagedWrite(const std::string& relative) const {
  Expected<std::string> local = PrepareLocalWrite(relative);
  if (!local) return local;
  std::string name;
  Fd dir(OpenParent(relative, name));
  if (dir.fd < 0) return WriteFailure("cannot write", relative);
  const std::string staging = StagingName(name);
  for (const std::string& n : {staging, staging + ".!rc"}) {
    struct stat st {};
    if (fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) return Error::Fail(JoinRelative(ParentOf(relative), n) + " is no file");
  }
  if (unlinkat(dir.fd, staging.c_str(), 0) != 0 && errno != ENOENT)
    return Error::System("cannot remove the stale " + JoinRelative(ParentOf(relative), staging));
  return local->substr(0, local->size() - name.size()) + staging;
}

// Stamps the staged file's last-write time, syncs it, records both the new and the old file,
// optionally hard-links the old file as a history copy, renames the staged file over the name,
// then keeps only the new file's line. Returns true when a history copy was made.
Expected<bool> FileStore::ReplaceFromStaging(const std::string& relative, std::uint32_t age, std::uint32_t attr,
                                    std::uint16_t subs, const std::string& history) const {
  std::string name;
  Fd dir(OpenParent(relative, name));
  if (dir.fd < 0) return WriteFailure("cannot replace", relative);
  const std::string staging = StagingName(name);
  const std::string shownStaging = JoinRelative(ParentOf(relative), staging);
  Fd file(openat(dir.fd, staging.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.fd < 0 || fstat(file.fd, &st) != 0) return Error::System("cannot open " + shownStaging);
  if (!S_ISREG(st.st_mode)) return Error::Fail(shownStaging + " is no file");
  time_t when = 0;
  if (!TimeOfAge(age, when)) return Error::Fail("the age is no valid date");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
  if (futimens(file.fd, times) != 0) return Error::System("cannot set the last-write time of " + shownStaging);
  // The data reaches the disk before its name does.
  if (fsync(file.fd) != 0 || fstat(file.fd, &st) != 0) return Error::System("cannot sync " + shownStaging);
  const StoredLine fresh = LineFor(age, attr, subs, st);

  // The replaced file: its description goes along until the rename is done,
  // and with the history copy.
  struct stat old {};
  // lstat semantics: a link at the name counts as no file and is refused.
  const bool replacing = fstatat(dir.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (replacing && !S_ISREG(old.st_mode)) return Error::Fail(relative + " exists and is no file");
  std::vector<StoredLine> both{fresh};
  StoredLine previous;
  bool described = false;
  if (replacing)
    for (StoredLine l : ReadRecord(FRootFd, relative))
      if (l.Fits(old)) {
        l.Inode = std::uint64_t(old.st_ino);
        l.HasInode = true;
        previous = l;
        described = true;
        both.push_back(l);
        break;
      }
  if (Error e = WriteRecord(FRootFd, relative, both); e.failed()) return e;

  std::string historyName;
  if (replacing && !history.empty()) {
    historyName = LastPart(history);
    if (ParentOf(history) != ParentOf(relative)) return Error::Fail("a history copy stays in its file's folder");
    // With no fitting stored line, the history copy gets a description from the old file's stat;
    // if that fails, TQXPathInfo's defaults are used.
    if (!described) {
      TQXPathInfo oldInfo;
      if (Expected<TQXPathInfo> d = DescribeStat(relative, old)) oldInfo = *d;
      previous = LineFor(oldInfo.Age, oldInfo.Attr, oldInfo.Subs, old);
    }
    // The history record is written before the link, so the link never exists without it; a failed
    // link drops the record again.
    if (Error e = WriteRecord(FRootFd, history, {previous}); e.failed()) return e;
    // A hard link shares the old file's inode, which the history record is bound to; an existing
    // history name makes linkat fail.
    if (linkat(dir.fd, name.c_str(), dir.fd, historyName.c_str(), 0) != 0) {
      Error e = Error::System("cannot keep " + relative + " as " + history);
      DropInfo(history);
      return e;
    }
  }
  if (renameat(dir.fd, staging.c_str(), dir.fd, name.c_str()) != 0) {
    Error e = Error::System("cannot rename " + shownStaging + " over " + relative);
    if (!historyName.empty()) {
      unlinkat(dir.fd, historyName.c_str(), 0);
      DropInfo(history);
    }
    return e;
  }
  fsync(dir.fd);
  // Only the new file is left to describe.
  (void)WriteRecord(FRootFd, relative, {fresh});
  return !historyName.empty();
}

// The first line of a record, or empty text when the record has no newline.
std::string RecordPath(std::string_view record) {
  const std::size_t lf = record.find('\n');
  return lf == std::string_view::npos ? std::string() : std::string(record.substr(0, lf));
}

// Merges lines from a foreign record that fit any of files, bound to the inode of the first file
// they fit, followed by the path's own lines that still fit. Lines with the same text are kept
// once. Nothing is written when no line fits or the result equals the current record.
Error AdoptRecord(int rootFd, std::string_view record, const std::vector<struct stat>& files) {
  const std::string relative = RecordPath(record);
  if (relative.empty()) return Error::Fail("a record without the path it describes");
  // The foreign lines: the same parser as for our own, from a file.
  std::vector<StoredLine> lines;
  // With rebind, the foreign inode is cleared first, so only size and time decide, and the matched
  // file's inode replaces it.
  const auto fitsSome = [&](StoredLine l, bool rebind) {
    for (const struct stat& st : files) {
      if (rebind) l.HasInode = false;
      if (!l.Fits(st)) continue;
      l.Inode = std::uint64_t(st.st_ino);
      l.HasInode = true;
      for (const StoredLine& k : lines)
        if (k.Text() == l.Text()) return;
      lines.push_back(l);
      return;
    }
  };
  for (const StoredLine& l : RecordLines(record)) fitsSome(l, true);
  const std::vector<StoredLine> before = ReadRecord(rootFd, relative);
  for (const StoredLine& l : before) fitsSome(l, false);
  if (lines.empty()) return Error::Ok();
  std::string now, was;
  for (const StoredLine& l : lines) now += l.Text();
  for (const StoredLine& l : before) was += l.Text();
  if (now == was) return Error::Ok();
  return WriteRecord(rootFd, relative, lines);
}

// Inodes are ignored: any line with the same size and last-write time as st counts.
bool RecordDescribes(std::string_view record, const struct stat& st) {
  for (StoredLine l : RecordLines(record)) {
    l.HasInode = false;
    if (l.Fits(st)) return true;
  }
  return false;
}

void ForgetRecord(int rootFd, const std::string& relative) { unlinkat(rootFd, MetaName(relative).c_str(), 0); }

}  // namespace vexl
