// Windows hands its command line over in UTF-16.
#include <windows.h>

#include "stamp.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // Length -1 makes the returned size n include the terminating zero.
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    // The string holds n-1 bytes; the converted terminator fills the string's own null position.
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
    args.push_back(s);
  }
  return RunStamp(args);
}
