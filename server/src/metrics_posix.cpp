// The process's own metrics, read from /proc/self as Prometheus's client
// libraries read them.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "server/metrics.h"

namespace vexl {

namespace {

// The fields of /proc/self/stat after the command's name (which may hold
// blanks and parentheses: it ends at the last ")").
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return 0;
}

}  // namespace

void WriteProcessMetrics(MetricsText& out) {
  const double page = double(sysconf(_SC_PAGESIZE));
  const double ticks = double(sysconf(_SC_CLK_TCK));
  // Fields after the name, counted from 0: state is 0, utime 11, stime 12,
  // starttime 19, vsize 20, rss 21 (in pages).
  const std::vector<std::string> f = StatFields();
  const auto field = [&](std::size_t i) { return i < f.size() ? std::strtod(f[i].c_str(), nullptr) : 0.0; };
  if (f.size() > 21) {
    out.Single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               (field(11) + field(12)) / ticks);
    out.Single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               BootTime() + field(19) / ticks);
    out.Single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(20));
    out.Single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", field(21) * page);
  }
  std::size_t open = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++open;
    closedir(dir);
    // The folder's own descriptor, open while it was read, is not the
    // process's.
    if (open > 0) --open;
  }
  out.Single("process_open_fds", "gauge", "Number of open file descriptors.", double(open));
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    out.Single("process_max_fds", "gauge", "Maximum number of open file descriptors.",
               limit.rlim_cur == RLIM_INFINITY ? -1.0 : double(limit.rlim_cur));
}

}  // namespace vexl
