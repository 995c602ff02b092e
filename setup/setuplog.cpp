#include "setuplog.h"

#include <windows.h>

#include <cstdio>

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
  win::Handle file(CreateFileW(Wide(FPath).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  std::string bytes;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart == 0) bytes = "\xEF\xBB\xBF";
  for (const std::string& line : lines) bytes += line + "\r\n";
  DWORD written = 0;
  WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr);
}

}  // namespace vexl::setup
