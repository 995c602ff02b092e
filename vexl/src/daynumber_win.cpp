#include <windows.h>

#include "vexl/daynumber.h"

namespace vexl {

std::int32_t TodayDayNumber() {
  SYSTEMTIME lt;
  GetLocalTime(&lt);
  return DayNumberOf(lt.wYear, lt.wMonth, lt.wDay);
}

}  // namespace vexl
