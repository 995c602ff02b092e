/*
 * Converts between calendar dates and signed day counts from the fixed epoch kEpoch, and formats a
 * day count as zero-padded year-month-day text, both through std::chrono's civil calendar.
 */
#include "vexl/daynumber.h"

#include <chrono>
#include <cstdio>

namespace vexl {

namespace {
constexpr std::chrono::sys_days kEpoch{std::chrono::year(1899) / std::chrono::December / 30};
}

std::int32_t DayNumberOf(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // Counts days from kEpoch: the day after it gives 1, the day before it -1.
  return std::int32_t((sys_days(ymd) - kEpoch).count());
}

std::string DayNumberText(std::int32_t dayNumber) {
  using namespace std::chrono;
  const year_month_day ymd{kEpoch + days(dayNumber)};
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return buf;
}

}  // namespace vexl
