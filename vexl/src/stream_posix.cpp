// File streams on POSIX: a file descriptor; exclusive use is an exclusive
// advisory lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vexl/stream.h"

namespace vexl {

struct TQXFileStream::TImpl {
  int Fd = -1;
};

TQXFileStream::TQXFileStream() : FImpl(std::make_unique<TImpl>()) {}
TQXFileStream::~TQXFileStream() { Close(); }

bool TQXFileStream::Open(const std::string& path, TQXFileMode mode, bool exclusive) {
  Close();
  FPath = path;
  FPosition = 0;
  int flags = O_CLOEXEC;
  switch (mode) {
    case TQXFileMode::Read: flags |= O_RDONLY; break;
    case TQXFileMode::Create:
      unlink(path.c_str());
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case TQXFileMode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
    case TQXFileMode::Overwrite: flags |= O_WRONLY; break;
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    FLastError = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if ((exclusive || mode == TQXFileMode::Overwrite) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    FLastError = "cannot open " + path + " for exclusive use: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  FImpl->Fd = fd;
  return true;
}

void TQXFileStream::Close() {
  if (FImpl->Fd >= 0) ::close(FImpl->Fd);
  FImpl->Fd = -1;
}

bool TQXFileStream::IsOpen() const { return FImpl->Fd >= 0; }

std::int64_t TQXFileStream::Size() const {
  struct stat st {};
  if (FImpl->Fd < 0 || fstat(FImpl->Fd, &st) != 0) return 0;
  return std::int64_t(st.st_size);
}

bool TQXFileStream::Seek(std::int64_t position) {
  if (FImpl->Fd < 0 || position < 0 || position > Size()) return false;
  FPosition = position;
  return true;
}

std::size_t TQXFileStream::Read(void* data, std::size_t size) {
  if (FImpl->Fd < 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(FImpl->Fd, data, size, off_t(FPosition));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FLastError = "cannot read " + FPath + ": " + std::strerror(errno);
      return 0;
    }
    FPosition += n;
    return std::size_t(n);
  }
}

bool TQXFileStream::Write(const void* data, std::size_t size) {
  if (FImpl->Fd < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(FImpl->Fd, p, size, off_t(FPosition));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      FLastError = "cannot write " + FPath + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    p += n;
    size -= std::size_t(n);
    FPosition += n;
  }
  return true;
}

bool TQXFileStream::SetSize(std::int64_t size) {
  if (FImpl->Fd < 0 || size < 0 || ftruncate(FImpl->Fd, off_t(size)) != 0) {
    FLastError = "cannot set the size of " + FPath + ": " + std::strerror(errno);
    return false;
  }
  if (FPosition > size) FPosition = size;
  return true;
}

}  // namespace vexl
