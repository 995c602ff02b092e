// Where things are on this machine: the shell's special folders, the
// temporary folder, the running executable, and the short (8.3) name of a
// path. Paths are UTF-8.
#pragma once

#include <windows.h>

#include <string>

#include "vexl/error.h"

namespace vexl::win {

// Path of a shell special folder (a CSIDL_ value) without a trailing
// backslash; empty when the shell does not know it.
std::string GetSpecialFolder(HWND owner, int csidl);

// The temporary folder, with its trailing backslash.
Expected<std::string> TempFolder();

// The full path of the running executable.
std::string ExecutablePath();

// The short (8.3) form of an existing path. Fails when the path does not
// exist or the volume keeps no short names.
Expected<std::string> ShortPathName(const std::string& path);

// Adds a backslash unless the text already ends in one.
std::string IncludeTrailingBackslash(const std::string& path);

}  // namespace vexl::win
