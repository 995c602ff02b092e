// Day numbers: whole days since 30 December 1899, the date form of the
// protocol's day counts (">DATE", history reserve days, report days).
#pragma once

#include <cstdint>
#include <string>

namespace vexl {

// The day number of a calendar date.
std::int32_t DayNumberOf(int year, unsigned month, unsigned day);
// "YYYY-MM-DD" of a day number.
std::string DayNumberText(std::int32_t dayNumber);
// Today's local date as a day number.
std::int32_t TodayDayNumber();
// The local time now as DOS date and time (the age of a file written now).
std::uint32_t NowDosAge();

}  // namespace vexl
