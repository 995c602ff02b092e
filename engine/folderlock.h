// One run per install folder, across Setup.exe, its copies and
// Uninstall.exe: a lock tied to the folder itself (not to one spelling of
// its path), taken before anything in the folder is read or recovered and
// held for the whole run. A second run finds it held, says that another
// run is working there and ends (exit code 1618, as Windows Installer's
// "another installation is in progress").
//
//   Windows  a named mutex, "Global\VexlSetupFolder-<volume>-<file index>",
//            so that a run in another session (a scheduled update) sees it
//            too; the system releases it when the process that holds it ends
//   POSIX    an exclusive lock on the open folder
//
// A Windows mutex belongs to the thread that took it: take and release the
// lock on the window's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vexl/error.h"

namespace vexl::engine {

inline constexpr int kAnotherRunExitCode = 1618;

class TFolderLock {
 public:
  TFolderLock();
  ~TFolderLock();
  TFolderLock(TFolderLock&&) noexcept;
  TFolderLock& operator=(TFolderLock&&) noexcept;

  // Takes the lock of folder (which must exist). Busy tells that another
  // run holds it; an error that the lock could not be made at all.
  enum class Result { Taken, Busy };
  Expected<Result> Take(const std::string& folder);
  bool Held() const;
  const std::string& Folder() const { return FFolder; }
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
  std::string FFolder;
};

// The line a second run says.
std::string AnotherRunLine(const std::string& folder);

}  // namespace vexl::engine
