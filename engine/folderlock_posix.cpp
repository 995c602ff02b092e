// The folder's lock on POSIX: an exclusive lock on the open folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "folderlock.h"

namespace vexl::engine {

struct TFolderLock::Impl {
  // -1 while no lock is held; Held tests exactly this.
  int Fd = -1;
};

TFolderLock::TFolderLock() : FImpl(std::make_unique<Impl>()) {}
// A moved-from object has a null FImpl, so Held is false and Release does nothing.
TFolderLock::~TFolderLock() { Release(); }
TFolderLock::TFolderLock(TFolderLock&&) noexcept = default;
TFolderLock& TFolderLock::operator=(TFolderLock&&) noexcept = default;

bool TFolderLock::Held() const { return FImpl && FImpl->Fd >= 0; }

void TFolderLock::Release() {
  if (!Held()) return;
  ::close(FImpl->Fd);  // drops the lock
  FImpl->Fd = -1;
}

Expected<TFolderLock::Result> TFolderLock::Take(const std::string& folder) {
  // Take recreates Impl after a move. It releases any earlier lock first, so taking a second
  // folder drops the first one.
  if (!FImpl) FImpl = std::make_unique<Impl>();
  Release();
  // O_CLOEXEC keeps started programs from inheriting the descriptor, which would keep the lock
  // held after this run ends.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::System("cannot open " + folder + " to lock it");
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close can change it. With LOCK_NB a held lock fails at once with
    // EWOULDBLOCK instead of waiting.
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return Result::Busy;
    return Error::System("cannot take the lock of " + folder, code);
  }
  FImpl->Fd = fd;
  FFolder = folder;
  return Result::Taken;
}

}  // namespace vexl::engine
