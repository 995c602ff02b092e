// Writing the accounts file on POSIX: owner-only, synced, renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/accounts.h"

namespace vexl {

Error Accounts::Save(const std::string& path) const {
  const std::string temp = path + ".new";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::System("cannot write " + temp);
  const std::string text = Text();
  std::string_view rest = text;
  Error failed;
  if (fchmod(fd, 0600) != 0) failed = Error::System("cannot write the accounts file " + path);
  while (failed.ok() && !rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      failed = Error::System("cannot write the accounts file " + path);
    } else {
      rest.remove_prefix(std::size_t(n));
    }
  }
  if (failed.ok() && fsync(fd) != 0) failed = Error::System("cannot write the accounts file " + path);
  close(fd);
  if (failed.ok() && rename(temp.c_str(), path.c_str()) != 0)
    failed = Error::System("cannot write the accounts file " + path);
  if (failed.failed()) unlink(temp.c_str());
  return failed;
}

}  // namespace vexl
