// What differs between Windows and POSIX, behind one small interface. Each
// platform has one unit that implements it (platform_win.cpp,
// platform_posix.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vexl/fileutil.h"

namespace vexl::platform {

// Text in the system's default code page (ANSI on Windows, UTF-8 elsewhere).
std::string ToDefaultCodePage(std::string_view utf8);
std::string FromDefaultCodePage(std::string_view bytes);

}  // namespace vexl::platform
