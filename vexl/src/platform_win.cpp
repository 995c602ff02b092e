// Windows side of the platform unit: the Win32 calls behind the file
// utilities and the system's ANSI code page.
#include <windows.h>

#include "vexl/fileutil.h"
#include "vexl/text.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

namespace vexl {

// Orders ListFolder's results.
void SortByName(std::vector<SearchRec>& entries);

namespace {

std::uint32_t AgeOfFileTime(const FILETIME& ft) {
  SYSTEMTIME utc{}, local{};
  // Converts the UTC file time to the current zone's local time and packs it as an age; 0 when
  // either conversion fails.
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  return LocalTimeToDosAge({local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond});
}

SearchRec RecOfFind(const WIN32_FIND_DATAW& fd) {
  SearchRec sr;
  sr.Name = Narrow(fd.cFileName);
  // Joins the two 32-bit halves of the size.
  sr.Size = (std::uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  sr.Age = AgeOfFileTime(fd.ftLastWriteTime);
  sr.Attr = fd.dwFileAttributes;
  return sr;
}

// An empty path reads as missing without a system call.
DWORD Attributes(const std::string& path) {
  return path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(Wide(path).c_str());
}

}  // namespace

bool FileExists(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  const DWORD a = Attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FindFile(const std::string& path, SearchRec& sr) {
  // Wildcards are refused, so the single entry found is the path itself, not a pattern match.
  if (path.empty() || path.find_first_of("*?") != std::string::npos) return false;
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(Wide(path).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  sr = RecOfFind(fd);
  return true;
}

std::vector<SearchRec> ListFolder(const std::string& folder, const std::string& mask) {
  std::vector<SearchRec> out;
  std::string pattern = folder;
  // A separator is added unless the folder ends in one or in a drive colon; all entries are listed
  // and the mask is applied afterwards.
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != ':') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileW(Wide(pattern).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    SearchRec sr = RecOfFind(fd);
    if (sr.Name != "." && sr.Name != ".." && MatchesMask(sr.Name, mask)) out.push_back(std::move(sr));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  SortByName(out);
  return out;
}

bool SetPathAttributes(const std::string& path, std::uint32_t attr) {
  // Only files are changed, and the bits pass through MapFileAttributes first.
  return FileExists(path) && SetFileAttributesW(Wide(path).c_str(), MapFileAttributes(attr));
}

std::uint32_t GetPathAge(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return AgeOfFileTime(data.ftLastWriteTime);
}

bool SetPathAge(const std::string& path, std::uint32_t age) {
  if (!FileExists(path) && !DirectoryExists(path)) return false;
  const LocalTime t = DosAgeToLocalTime(age);
  // Ages that decode to no valid date are refused.
  if (t.IsZero()) return false;
  SYSTEMTIME local{};
  local.wYear = WORD(t.Year);
  local.wMonth = WORD(t.Month);
  local.wDay = WORD(t.Day);
  local.wHour = WORD(t.Hour);
  local.wMinute = WORD(t.Minute);
  local.wSecond = WORD(t.Second);
  SYSTEMTIME utc{};
  FILETIME ft{};
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &ft)) return false;
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too; only the last-write time is set,
  // creation and access times stay.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  return ok;
}

bool RenamePath(const std::string& from, const std::string& to, bool replace) {
  if (Attributes(from) == INVALID_FILE_ATTRIBUTES) return false;
  // If the target still exists after the optional delete, such as a folder, the rename fails.
  if (replace) DeletePath(to);
  if (Attributes(to) != INVALID_FILE_ATTRIBUTES) return false;
  if (!MoveFileW(Wide(from).c_str(), Wide(to).c_str())) return false;
  // Success is judged by the target existing afterwards.
  return Attributes(to) != INVALID_FILE_ATTRIBUTES;
}

bool DeletePath(const std::string& path) {
  if (FileExists(path)) DeleteFileW(Wide(path).c_str());
  return !FileExists(path);
}

std::int64_t FreeSpace(const std::string& path) {
  std::string p = path;
  // Walks up to the nearest existing folder; e.g. C:\a\b\new.txt with only C:\a existing stops at
  // C:\a. A separator before position 2 stops the walk.
  while (!DirectoryExists(p)) {
    const std::size_t slash = p.rfind('\\');
    if (slash == std::string::npos || slash < 2) break;
    p.resize(slash);
  }
  // Only drive letters C to Z are measured; other paths, UNC paths among them, return 0, while a
  // failing query returns -1, which CheckFreeSpace treats as unknown.
  if (p.size() < 2 || p.find(':') != 1) return 0;
  const char drive = AsciiUpper(p[0]);
  if (drive < 'C' || drive > 'Z') return 0;
  const std::wstring root = {wchar_t(drive), L':', L'\\'};
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &avail, nullptr, nullptr)) return -1;
  // Bytes available to the calling user, which disk quotas can make less than the disk's total
  // free space.
  return std::int64_t(avail.QuadPart);
}

}  // namespace vexl
