/*
 * Reads the local time from GetLocalTime and passes its calendar fields unchanged to DayNumberOf
 * or LocalTimeToDosAge.
 */
#include <windows.h>

#include "vexl/daynumber.h"
#include "vexl/pathinfo.h"

namespace vexl {

std::int32_t TodayDayNumber() {
  SYSTEMTIME lt;
  GetLocalTime(&lt);
  return DayNumberOf(lt.wYear, lt.wMonth, lt.wDay);
}

std::uint32_t NowDosAge() {
  SYSTEMTIME lt;
  GetLocalTime(&lt);
  return LocalTimeToDosAge({lt.wYear, lt.wMonth, lt.wDay, lt.wHour, lt.wMinute, lt.wSecond});
}

}  // namespace vexl
