// The memory figure of the compressor's scheduler on Windows: the available
// physical memory of GlobalMemoryStatusEx.
#include <windows.h>

#include "vexl/compressor.h"

namespace vexl {

std::uint64_t TVEXLCompressor::FreeMemory() {
  constexpr std::uint64_t kUnknown = 268435456;  // 256 MiB
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status) || status.ullAvailPhys == 0) return kUnknown;
  return status.ullAvailPhys;
}

}  // namespace vexl
