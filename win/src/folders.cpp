/*
 * Finds shell folders, the temporary folder, the running program's path and short path names,
 * turning the system's wide strings into UTF-8 through Narrow. Failures give an empty string or an
 * Error, depending on the function.
 */
#include "win/folders.h"

#include <shlobj.h>

#include "vexl/text.h"
#include "win/handle.h"

namespace vexl::win {

std::string GetSpecialFolder(HWND owner, int csidl) {
  CoTaskMem<ITEMIDLIST> list;
  // A failing lookup gives an empty string rather than an Error; the ID list is freed by
  // CoTaskMem.
  if (SHGetSpecialFolderLocation(owner, csidl, list.put()) != S_OK || !list) return {};
  wchar_t path[MAX_PATH] = {};
  if (!SHGetPathFromIDListW(list.get(), path)) return {};
  // Trailing backslashes are removed, so a folder comes back without its final separator.
  std::string s = Narrow(path);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

Expected<std::string> TempFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  // On success n excludes the terminator; when the buffer is too small, n is the size needed,
  // hence the second test.
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0) return Error::System("cannot find the temporary folder");
  if (n > MAX_PATH) return Error::Fail("cannot find the temporary folder: its path is too long");
  return IncludeTrailingBackslash(Narrow(std::wstring_view(temp, n)));
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    // A truncated name returns the buffer size itself, so only n below it proves the whole path
    // fit; otherwise the buffer doubles, 260 to 520 and on.
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Expected<std::string> ShortPathName(const std::string& path) {
  const std::wstring w = Wide(path);
  // With no buffer the answer counts the terminator; the second call counts without it, so m >= n
  // means the name grew between the calls.
  const DWORD n = GetShortPathNameW(w.c_str(), nullptr, 0);
  if (n == 0) return Error::System("cannot find the short name of " + path);
  std::wstring out(n, L'\0');
  const DWORD m = GetShortPathNameW(w.c_str(), out.data(), n);
  if (m == 0 || m >= n) return Error::System("cannot find the short name of " + path);
  out.resize(m);
  return Narrow(out);
}

std::string IncludeTrailingBackslash(const std::string& path) {
  return !path.empty() && path.back() == '\\' ? path : path + "\\";
}

}  // namespace vexl::win
