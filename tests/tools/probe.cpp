// A small program for the slot tests: prints the address in its own slot.
#include <windows.h>

#include <cstdio>
#include <string>

#include "peslot.h"

int main() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string utf8(n * 3, '\0');
  utf8.resize(WideCharToMultiByte(CP_UTF8, 0, path, int(n), utf8.data(), int(utf8.size()), nullptr, nullptr));
  std::string address, error;
  if (!vexl::peslot::ReadFileSlot(utf8, address, error)) {
    std::printf("error=%s\n", error.c_str());
    return 1;
  }
  std::printf("slot=%s\n", address.c_str());
  return 0;
}
