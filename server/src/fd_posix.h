// Owns a file descriptor, for the server's POSIX units.
#pragma once

#include <unistd.h>

namespace vexl::posix {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace vexl::posix
