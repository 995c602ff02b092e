// The Recycle Bin through the shell's file operation.
#include <windows.h>
#include <shellapi.h>

#include "vexl/placement.h"
#include "vexl/fileutil.h"
#include "vexl/text.h"

namespace vexl {

bool HasRecycleBin() { return true; }

bool RecyclePath(const std::string& path) {
  if (!FileExists(path)) return true;
  std::wstring from = Wide(path);
  from.push_back(L'\0');  // the list ends with two zeros
  SHFILEOPSTRUCTW op{};
  op.hwnd = nullptr;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  SHFileOperationW(&op);
  return !FileExists(path);
}

}  // namespace vexl
