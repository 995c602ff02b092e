// Links as the system makes them, for the tests of what never goes
// through one: a symbolic link natively; on Windows a junction (a
// mount-point reparse point) to a folder or a symbolic link to a file,
// where the system can make one.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "vexl/text.h"
#else
#include <unistd.h>
#endif

namespace vexl::test {

#ifdef _WIN32
// Makes link a junction to target; the system's error code, 0 when made.
inline DWORD MakeJunction(const std::string& link, const std::string& target) {
  if (!CreateDirectoryW(Wide(link).c_str(), nullptr)) return GetLastError();
  HANDLE h = CreateFileW(Wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const std::wstring substitute = L"\\??\\" + Wide(target);
  const std::wstring print = Wide(target);
  const USHORT subBytes = USHORT(substitute.size() * sizeof(wchar_t));
  const USHORT printBytes = USHORT(print.size() * sizeof(wchar_t));
  // Tag, data length, reserved; then offsets and lengths of the two names;
  // then the names, each ended by a NUL.
  std::vector<BYTE> buffer(8 + 8 + subBytes + 2 + printBytes + 2, 0);
  const auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(&buffer[at], &v, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(&buffer[0], &tag, 4);
  put16(4, USHORT(buffer.size() - 8));
  put16(8, 0);
  put16(10, subBytes);
  put16(12, USHORT(subBytes + 2));
  put16(14, printBytes);
  std::memcpy(&buffer[16], substitute.data(), subBytes);
  std::memcpy(&buffer[16 + subBytes + 2], print.data(), printBytes);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0,
                                  &returned, nullptr);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (error) RemoveDirectoryW(Wide(link).c_str());
  return error;
}
#endif

// Makes link lead to target (a folder or a file, existing or not); empty
// when made, else why this system cannot.
inline std::string MakeLink(const std::string& link, const std::string& target, bool folder) {
#ifdef _WIN32
  if (folder) {
    if (const DWORD e = MakeJunction(link, target); e != 0)
      return "this system makes no junction (error " + std::to_string(e) + ")";
  } else if (!CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), 0x2 /* unprivileged */)) {
    return "this system makes no symbolic link to a file (error " + std::to_string(GetLastError()) + ")";
  }
  const DWORD attr = GetFileAttributesW(Wide(link).c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_REPARSE_POINT))
    return "the link was accepted but is no reparse point here";
  return {};
#else
  (void)folder;
  if (symlink(target.c_str(), link.c_str()) != 0) return "symlink failed";
  return {};
#endif
}

}  // namespace vexl::test
