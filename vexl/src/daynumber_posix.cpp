#include <time.h>

#include "vexl/daynumber.h"

namespace vexl {

std::int32_t TodayDayNumber() {
  const time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  return DayNumberOf(lt.tm_year + 1900, unsigned(lt.tm_mon + 1), unsigned(lt.tm_mday));
}

}  // namespace vexl
