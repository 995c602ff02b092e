/*
 * Reads the local wall-clock time through localtime_r and passes it to DayNumberOf or
 * LocalTimeToDosAge, shifting tm's years-since-1900 and zero-based months to calendar numbers.
 */
#include <time.h>

#include "vexl/daynumber.h"
#include "vexl/pathinfo.h"

namespace vexl {

std::int32_t TodayDayNumber() {
  const time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  return DayNumberOf(lt.tm_year + 1900, unsigned(lt.tm_mon + 1), unsigned(lt.tm_mday));
}

std::uint32_t NowDosAge() {
  const time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  return LocalTimeToDosAge({lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec});
}

}  // namespace vexl
