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

struct FileStream::TImpl {
  int Fd = -1;
};

FileStream::FileStream() : FImpl(std::make_unique<TImpl>()) {}
FileStream::~FileStream() { Close(); }

bool FileStream::Open(const std::string& path, FileMode mode, bool exclusive) {
  Close();
  FPath = path;
  FPosition = 0;
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::Read: flags |= O_RDONLY; break;
    case FileMode::Create:
      unlink(path.c_str());
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case FileMode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
    case FileMode::Overwrite: flags |= O_WRONLY; break;
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    FLastError = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if ((exclusive || mode == FileMode::Overwrite) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    FLastError = "cannot open " + path + " for exclusive use: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  FImpl->Fd = fd;
  return true;
}

void FileStream::Close() {
  if (FImpl->Fd >= 0) ::close(FImpl->Fd);
  FImpl->Fd = -1;
}

bool FileStream::IsOpen() const { return FImpl->Fd >= 0; }

std::int64_t FileStream::Size() const {
  struct stat st {};
  if (FImpl->Fd < 0 || fstat(FImpl->Fd, &st) != 0) return 0;
  return std::int64_t(st.st_size);
}

bool FileStream::Seek(std::int64_t position) {
  if (FImpl->Fd < 0 || position < 0 || position > Size()) return false;
  FPosition = position;
  return true;
}

std::size_t FileStream::Read(void* data, std::size_t size) {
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

bool FileStream::Write(const void* data, std::size_t size) {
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

bool FileStream::SetSize(std::int64_t size) {
  if (FImpl->Fd < 0 || size < 0 || ftruncate(FImpl->Fd, off_t(size)) != 0) {
    FLastError = "cannot set the size of " + FPath + ": " + std::strerror(errno);
    return false;
  }
  if (FPosition > size) FPosition = size;
  return true;
}

}  // namespace vexl
