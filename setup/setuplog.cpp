#include "setuplog.h"

#include <windows.h>

#include <cstdio>

#include "localpath.h"
#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::setup {

std::string SetupLog::Stamp() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

void SetupLog::SetFolder(const std::string& folder) { SetFolder(folder, kSetupLogName); }

void SetupLog::SetFolder(const std::string& folder, const std::string& name) {
  std::lock_guard lock(FLock);
  FPath = folder.empty() ? std::string() : folder + name;
  std::vector<std::string> waiting;
  waiting.swap(FWaiting);
  Write(waiting);
}

void SetupLog::Add(const std::string& line) {
  std::lock_guard lock(FLock);
  const std::string stamped = Stamp() + "  " + line;
  if (FPath.empty()) {
    FWaiting.push_back(stamped);
    return;
  }
  Write({stamped});
}

void SetupLog::Write(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // Opened for each write and shared for reading, so that the log can be
  // read while the run goes on and a killed run leaves every line it wrote.
  // The log lies where others may write (the install folder, the temporary
  // folder): a link, or a second name of another file, that stands in its
  // place is never written through. It is deleted (the name only) and the
  // log begins anew.
  const auto open = [&](DWORD disposition) {
    return win::Handle(CreateFileW(Wide(FPath).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  };
  const auto plain = [&](HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD attr = GetFileAttributesW(Wide(FPath).c_str());
    return GetFileInformationByHandle(h, &info) && info.nNumberOfLinks == 1 &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && attr != INVALID_FILE_ATTRIBUTES &&
           !(attr & FILE_ATTRIBUTE_REPARSE_POINT);
  };
  win::Handle file = open(OPEN_ALWAYS);
  if (file && !plain(file.get())) {
    file = win::Handle();
    if (engine::DeleteFileBelow({}, FPath).failed()) return;
    file = open(CREATE_NEW);
    if (file && !plain(file.get())) return;
  }
  if (!file) return;
  std::string bytes;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart == 0) bytes = "\xEF\xBB\xBF";
  for (const std::string& line : lines) bytes += line + "\r\n";
  DWORD written = 0;
  WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr);
}

}  // namespace vexl::setup
