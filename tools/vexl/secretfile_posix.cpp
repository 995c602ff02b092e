#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "secretfile.h"

vexl::Error WriteSecretFile(const std::string& path, const std::string& bytes) {
  // Mode 0600 from the start: the key is never readable by others, not even
  // for a moment, whatever the umask.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return vexl::Error::System("cannot create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      vexl::Error e = vexl::Error::System("cannot write " + path);
      close(fd);
      unlink(path.c_str());
      return e;
    }
    done += std::size_t(n);
  }
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 || fsync(fd) != 0 || close(fd) != 0) {
    vexl::Error e = vexl::Error::System("cannot finish " + path);
    unlink(path.c_str());
    return e;
  }
  return vexl::Error::Ok();
}
