// The file utilities on Windows: the Win32 calls behind them.
#include <windows.h>

#include "vexl/fileutil.h"
#include "vexl/pathinfo.h"
#include "vexl/text.h"

namespace vexl {

// A colon also ends the folder part, so "C:x" splits into "C:" and "x"; MakeFolders accepts
// forward slashes as separators too.
extern const char kPathDelim = '\\';
extern const char* const kFolderEnds = "\\:";
extern const char* const kFolderDelims = "\\/";

void SortByName(std::vector<SearchRec>& entries);

namespace {

// Converts the UTC file time to local time in the active time zone, then to a DOS age; 0 when
// either conversion fails.
std::uint32_t AgeOfFileTime(const FILETIME& ft) {
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  return LocalTimeToDosAge({local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond});
}

SearchRec RecOfFind(const WIN32_FIND_DATAW& fd) {
  SearchRec sr;
  sr.Name = Narrow(fd.cFileName);
  // The two 32-bit halves join into the 64-bit size; Attr keeps the raw Windows attribute bits.
  sr.Size = (std::uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
  sr.Age = AgeOfFileTime(fd.ftLastWriteTime);
  sr.Attr = fd.dwFileAttributes;
  return sr;
}

// An empty path maps to INVALID_FILE_ATTRIBUTES so every caller treats it as missing.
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
  // Wildcards are refused so FindFirstFileW can only match the named entry; its handle is closed
  // at once because just the first result is used.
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
  // A backslash is added unless the folder already ends in one or a colon, so "C:" becomes "C:*"
  // and an empty folder "*"; the mask is applied by MatchesMask, not by the system.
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

bool IsFullLocalPath(const std::string& path) {
  // Needs a drive colon at index 1 and some backslash: "C:\x" passes, while "C:x" and
  // "\\server\share" do not.
  return path.find('\\') != std::string::npos && path.find(':') == 1;
}

Error SetPathAttributes(const std::string& path, std::uint32_t attr) {
  const std::string what = "cannot set the attributes of " + path;
  // A folder is refused before the existence check; a missing file reports the error left by
  // GetFileAttributesW.
  if (DirectoryExists(path)) return Error::Fail(what + ": it is a folder");
  if (!FileExists(path)) return Error::System(what);
  if (!SetFileAttributesW(Wide(path).c_str(), MapFileAttributes(attr))) return Error::System(what);
  return Error::Ok();
}

std::uint32_t GetPathAge(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return AgeOfFileTime(data.ftLastWriteTime);
}

Error SetPathAge(const std::string& path, std::uint32_t age) {
  const std::string what = "cannot set the time of " + path;
  if (!FileExists(path) && !DirectoryExists(path)) return Error::System(what, ERROR_FILE_NOT_FOUND);
  const LocalTime t = DosAgeToLocalTime(age);
  if (t.IsZero()) return Error::Fail(what + ": " + std::to_string(age) + " is no valid date and time");
  SYSTEMTIME local{};
  local.wYear = WORD(t.Year);
  local.wMonth = WORD(t.Month);
  local.wDay = WORD(t.Day);
  local.wHour = WORD(t.Hour);
  local.wMinute = WORD(t.Minute);
  local.wSecond = WORD(t.Second);
  SYSTEMTIME utc{};
  FILETIME ft{};
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &ft))
    return Error::System(what);
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open folders too; FILE_WRITE_ATTRIBUTES is all the
  // time change needs.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::System(what);
  // Only the last-write time changes; creation and access times are passed as null and left alone.
  const bool ok = SetFileTime(h, nullptr, nullptr, &ft);
  // The Error is built before CloseHandle so its code is the one SetFileTime left, not one from
  // closing.
  Error result = ok ? Error::Ok() : Error::System(what);
  CloseHandle(h);
  return result;
}

Error RenamePath(const std::string& from, const std::string& to, bool replace) {
  const std::string what = "cannot rename " + from + " to " + to;
  if (Attributes(from) == INVALID_FILE_ATTRIBUTES) return Error::System(what);
  if (replace) {
    if (Error e = DeletePath(to); !e) return e.Context(what);
  }
  if (Attributes(to) != INVALID_FILE_ATTRIBUTES) return Error::System(what, ERROR_ALREADY_EXISTS);
  // MoveFileW without flags never replaces an existing target, and the check above already refused
  // one.
  if (!MoveFileW(Wide(from).c_str(), Wide(to).c_str())) return Error::System(what);
  if (Attributes(to) == INVALID_FILE_ATTRIBUTES) return Error::Fail(what + ": the target is not there afterwards");
  return Error::Ok();
}

Error DeletePath(const std::string& path) {
  if (FileExists(path) && !DeleteFileW(Wide(path).c_str())) {
    // If the delete failed but the file is gone anyway, it counts as deleted.
    const std::int32_t code = LastSystemError();
    if (FileExists(path)) return Error::System("cannot delete " + path, code);
  }
  if (FileExists(path)) return Error::Fail("cannot delete " + path + ": it is still there");
  return Error::Ok();
}

std::int32_t MakeFolder(const std::string& folder) {
  return CreateDirectoryW(Wide(folder).c_str(), nullptr) ? 0 : std::int32_t(GetLastError());
}

std::int64_t FreeSpace(const std::string& path) {
  std::string p = path;
  while (!DirectoryExists(p)) {
    const std::size_t slash = p.rfind('\\');
    // Stops before cutting into the drive prefix; only the leading letter is used below, so the
    // query always goes to the root "X:\".
    if (slash == std::string::npos || slash < 2) break;
    p.resize(slash);
  }
  if (p.size() < 2 || p.find(':') != 1) return 0;
  const char drive = AsciiUpper(p[0]);
  // Paths without a drive letter, such as UNC or relative ones, and drives A and B give 0; a
  // failed query gives -1.
  if (drive < 'C' || drive > 'Z') return 0;
  const std::wstring root = {wchar_t(drive), L':', L'\\'};
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &avail, nullptr, nullptr)) return -1;
  // The bytes free to the calling user, which can be less than the volume's total free space.
  return std::int64_t(avail.QuadPart);
}

}  // namespace vexl
