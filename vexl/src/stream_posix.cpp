// File streams on POSIX: a file descriptor; exclusive use is an exclusive
// advisory lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vexl/stream.h"

namespace vexl {

// Fd is -1 while no file is open; every method tests it before touching the descriptor.
struct FileStream::Impl {
  int Fd = -1;
};

FileStream::FileStream() : FImpl(std::make_unique<Impl>()) {}
FileStream::~FileStream() { Close(); }

Error FileStream::Open(const std::string& path, FileMode mode, bool exclusive) {
  Close();
  FPath = path;
  FPosition = 0;
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::Read: flags |= O_RDONLY; break;
    case FileMode::Create:
      // The old file is removed first so that O_EXCL can create a fresh one; O_EXCL still fails if
      // another process recreates the path in between.
      unlink(path.c_str());
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case FileMode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
    // Overwrite opens an existing file for writing only, without creating or truncating it.
    case FileMode::Overwrite: flags |= O_WRONLY; break;
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return Error::System("cannot open " + path);
  // LOCK_NB makes flock fail at once when another holder has the lock, instead of waiting;
  // Overwrite always takes the lock, whatever exclusive says.
  if ((exclusive || mode == FileMode::Overwrite) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The error is built before close so that errno still holds flock's failure.
    Error e = Error::System("cannot open " + path + " for exclusive use");
    ::close(fd);
    return e;
  }
  FImpl->Fd = fd;
  return Error::Ok();
}

// The stream takes ownership of the descriptor: Close and the destructor will close it.
void FileStream::Adopt(std::intptr_t native, const std::string& path) {
  Close();
  FPath = path;
  FPosition = 0;
  FImpl->Fd = int(native);
}

void FileStream::Close() {
  if (FImpl->Fd >= 0) ::close(FImpl->Fd);
  FImpl->Fd = -1;
}

bool FileStream::IsOpen() const { return FImpl->Fd >= 0; }

// A closed stream, or a failing fstat, reports a size of 0.
std::int64_t FileStream::Size() const {
  struct stat st {};
  if (FImpl->Fd < 0 || fstat(FImpl->Fd, &st) != 0) return 0;
  return std::int64_t(st.st_size);
}

Error FileStream::Seek(std::int64_t position) {
  if (FImpl->Fd < 0) return Error::Fail("cannot move in " + FPath + ": the file is not open");
  if (position < 0 || position > Size())
    return Error::Fail("cannot move to byte " + std::to_string(position) + " of " + FPath + ": it holds " +
                       std::to_string(Size()) + " bytes");
  FPosition = position;
  return Error::Ok();
}

Expected<std::size_t> FileStream::Read(void* data, std::size_t size) {
  if (FImpl->Fd < 0) return Error::Fail("cannot read " + FPath + ": the file is not open");
  for (;;) {
    // pread reads at FPosition without using or moving the descriptor's own offset, so the
    // stream's position is the only one that counts; EINTR is retried.
    const ssize_t n = ::pread(FImpl->Fd, data, size, off_t(FPosition));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("cannot read " + FPath);
    FPosition += n;
    return std::size_t(n);
  }
}

Error FileStream::Write(const void* data, std::size_t size) {
  if (FImpl->Fd < 0) return Error::Fail("cannot write " + FPath + ": the file is not open");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(FImpl->Fd, p, size, off_t(FPosition));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::System("cannot write " + FPath);
    // pwrite may take fewer bytes than asked, hence the loop; a write of 0 bytes makes no progress
    // and is reported as a full disk.
    if (n == 0) return Error::System("cannot write " + FPath, ENOSPC);
    p += n;
    size -= std::size_t(n);
    FPosition += n;
  }
  return Error::Ok();
}

Error FileStream::SetSize(std::int64_t size) {
  const std::string what = "cannot set the size of " + FPath + " to " + std::to_string(size) + " bytes";
  if (FImpl->Fd < 0) return Error::Fail(what + ": the file is not open");
  // A negative size is reported as EINVAL without calling ftruncate, since the || stops there.
  if (size < 0 || ftruncate(FImpl->Fd, off_t(size)) != 0) return Error::System(what, size < 0 ? EINVAL : errno);
  if (FPosition > size) FPosition = size;
  return Error::Ok();
}

}  // namespace vexl
