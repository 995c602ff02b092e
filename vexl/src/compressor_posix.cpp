// The memory figure of the compressor's scheduler on POSIX: MemAvailable of
// /proc/meminfo, else the free and buffer memory of sysinfo.
#include <sys/sysinfo.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vexl/compressor.h"

namespace vexl {

std::uint64_t TVEXLCompressor::FreeMemory() {
  constexpr std::uint64_t kUnknown = 268435456;  // 256 MiB
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream words(line.substr(13));
    std::uint64_t kib = 0;
    if (words >> kib && kib > 0) return kib * 1024;
    break;
  }
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return kUnknown;
  const std::uint64_t bytes = (std::uint64_t(si.freeram) + si.bufferram) * si.mem_unit;
  return bytes ? bytes : kUnknown;
}

}  // namespace vexl
