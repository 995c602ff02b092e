#include "updater.h"

#include <windows.h>

#include "setuplog.h"
#include "startup.h"
#include "vexl/fileutil.h"
#include "vexl/hex.h"
#include "vexl/sha256.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::setup {
namespace {

constexpr int kFailed = 1603;

int Failed(const std::string& folder, const std::string& why) {
  SetupLog log;
  log.SetFolder(folder);
  log.Add(why);
  return kFailed;
}

}  // namespace

bool IsUpdaterName(std::string_view exePath) {
  const auto cut = exePath.find_last_of("\\/:");
  return SameText(cut == std::string_view::npos ? exePath : exePath.substr(cut + 1), "Update.exe");
}

int RunUpdater(const std::string& exePath, const std::string& tail) {
  const std::string folder = ExtractFilePath(exePath);
  // A name of this run's own beside the record: never the updater's, never
  // the uninstaller's, never one another run uses.
  const Expected<std::string> random = RandomBytes(4);
  const std::string suffix = random ? ToHex(random->data(), random->size()) : std::to_string(GetTickCount());
  const std::string copy = folder + "Setup-update-" + suffix + ".exe";
  if (!CopyFileW(Wide(exePath).c_str(), Wide(copy).c_str(), TRUE))
    return Failed(folder, Error::System("Cannot make the installer copy " + copy + " for the update").Message());

  std::wstring command = L"\"" + Wide(copy) + L"\" " + Wide(tail.empty() ? std::string("UPDATE") : tail);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, Wide(folder).c_str(), &si,
                      &info)) {
    const Error e = Error::System("Cannot start the installer copy " + copy + " for the update");
    DeleteFileW(Wide(copy).c_str());
    return Failed(folder, e.Message());
  }
  const win::Handle process(info.hProcess);
  const win::Handle thread(info.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = kFailed;
  GetExitCodeProcess(process.get(), &code);
  // A copy that accepted an update deletes itself after it ends; one that
  // found nothing to update is deleted here. (Both may try: the first wins.)
  if (FileExists(copy)) {
    for (int tries = 0; tries < 50 && FileExists(copy) && !DeleteFileW(Wide(copy).c_str()); ++tries) Sleep(100);
  }
  return int(code);
}

}  // namespace vexl::setup
