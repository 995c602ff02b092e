// Atomic replacement of the server's own files on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "server/atomicfile.h"
#include "server/paths.h"

namespace vexl {

Error ReplaceFileAtomically(const std::string& path, std::string_view text) {
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::System("cannot write " + temp);
  Error failed;
  // The open mode applies only on creation and is narrowed by the umask, so fchmod makes a
  // leftover .new file owner-only too.
  if (fchmod(fd, 0600) != 0) failed = Error::System("cannot write " + path);
  while (failed.ok() && !text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write sets EIO so Error::System has a reason to report.
      if (n == 0) errno = EIO;
      failed = Error::System("cannot write " + path);
    } else {
      text.remove_prefix(std::size_t(n));
    }
  }
  // Syncing before the rename means the path names either the old file or the complete new one; on
  // any failure the temporary file is removed and the old file stays.
  if (failed.ok() && fsync(fd) != 0) failed = Error::System("cannot write " + path);
  close(fd);
  if (failed.ok() && rename(temp.c_str(), path.c_str()) != 0) failed = Error::System("cannot replace " + path);
  if (failed.failed()) {
    unlink(temp.c_str());
    return failed;
  }
  // The rename itself reaches the disk with the folder.
  const std::size_t slash = path.rfind('/');
  // For example "accounts" gives ".", "/accounts" gives "/" and "etc/vexl/accounts" gives
  // "etc/vexl"; a failure to open or sync the folder is not reported.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return Error::Ok();
}

Expected<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::System("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vexl
