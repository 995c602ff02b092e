#include <windows.h>

#include "secretfile.h"
#include "vexl/text.h"

// A new file in the maker's own folder: Windows gives it the folder's
// access list (the user's profile is the user's alone); it is never made
// over an existing file.
vexl::Error WriteSecretFile(const std::string& path, const std::string& bytes) {
  const std::wstring wide = vexl::Wide(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return vexl::Error::System("cannot create " + path);
  DWORD written = 0;
  const BOOL ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size() &&
                  FlushFileBuffers(h);
  vexl::Error e = ok ? vexl::Error::Ok() : vexl::Error::System("cannot write " + path);
  CloseHandle(h);
  if (!ok) DeleteFileW(wide.c_str());
  return e;
}
