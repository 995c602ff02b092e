// What POSIX code shares about files: a file time as a DOS age and
// back, and the Windows attribute bits of a stat record (read-only is a
// missing owner write bit, hidden is a leading dot, a plain file carries the
// archive bit).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "vexl/pathinfo.h"

namespace vexl::posix {

// The DOS age of a time in local time; 0 when it has none.
inline std::uint32_t AgeOfTime(time_t t) {
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return 0;
  return LocalTimeToDosAge({lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec});
}

// The time of a DOS age read as local time; false when the age holds no
// valid time.
inline bool TimeOfAge(std::uint32_t age, time_t& out) {
  const LocalTime t = DosAgeToLocalTime(age);
  if (t.IsZero()) return false;
  struct tm lt {};
  lt.tm_year = t.Year - 1900;
  lt.tm_mon = t.Month - 1;
  lt.tm_mday = t.Day;
  lt.tm_hour = t.Hour;
  lt.tm_min = t.Minute;
  lt.tm_sec = t.Second;
  lt.tm_isdst = -1;
  out = mktime(&lt);
  return out != time_t(-1);
}

// The attributes of the entry called name with the stat record st.
inline std::uint32_t AttrOfStat(const std::string& name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return faDirectory;
  std::uint32_t attr = faArchive;
  if (!(st.st_mode & S_IWUSR)) attr |= faReadOnly;
  if (!name.empty() && name[0] == '.') attr |= faHidden;
  return attr;
}

}  // namespace vexl::posix
