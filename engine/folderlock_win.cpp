// The folder's lock on Windows: a named mutex named after the folder's
// volume and file index.
#include <windows.h>

#include <cstdio>

#include "folderlock.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::engine {

struct TFolderLock::Impl {
  HANDLE Mutex = nullptr;
};

TFolderLock::TFolderLock() : FImpl(std::make_unique<Impl>()) {}
TFolderLock::~TFolderLock() { Release(); }
TFolderLock::TFolderLock(TFolderLock&&) noexcept = default;
TFolderLock& TFolderLock::operator=(TFolderLock&&) noexcept = default;

bool TFolderLock::Held() const { return FImpl && FImpl->Mutex; }

void TFolderLock::Release() {
  if (!Held()) return;
  ReleaseMutex(FImpl->Mutex);
  CloseHandle(FImpl->Mutex);
  FImpl->Mutex = nullptr;
}

Expected<TFolderLock::Result> TFolderLock::Take(const std::string& folder) {
  if (!FImpl) FImpl = std::make_unique<Impl>();
  Release();
  const win::Handle dir(CreateFileW(Wide(folder).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return Error::System("cannot open " + folder + " to lock it");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(dir.get(), &info)) return Error::System("cannot look at " + folder + " to lock it");
  wchar_t name[96];
  std::swprintf(name, 96, L"Global\\VexlSetupFolder-%08lx-%08lx%08lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                info.nFileIndexLow);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (!mutex && GetLastError() == ERROR_ACCESS_DENIED) {
    // Not allowed in the global namespace (or a mutex of that name that
    // another account made): the session's own.
    std::wstring local = name;
    local.replace(0, 6, L"Local");
    mutex = CreateMutexW(nullptr, FALSE, local.c_str());
  }
  if (!mutex) return Error::System("cannot make the lock of " + folder);
  switch (WaitForSingleObject(mutex, 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:  // a run that ended without releasing it (killed)
      FImpl->Mutex = mutex;
      FFolder = folder;
      return Result::Taken;
    case WAIT_TIMEOUT: CloseHandle(mutex); return Result::Busy;
    default: {
      Error e = Error::System("cannot take the lock of " + folder);
      CloseHandle(mutex);
      return e;
    }
  }
}

}  // namespace vexl::engine
