// Civil-day arithmetic on the proleptic Gregorian calendar, for the time module, the scheduler's
// zone rules and the retention buckets: days since 1970-01-01 and back, for any year that an
// int64_t count of days reaches (the date library stops at year 32767).
#pragma once

#include <cstdint>

namespace vantrel {

// Division that rounds towards negative infinity (b != 0): FloorDiv(-1, 86400) is day -1.
int64_t FloorDiv(int64_t a, int64_t b);

bool IsLeapYear(int64_t year);

// Days since 1970-01-01 of a date with a month of 1..12. A day outside the month counts on from
// its first: day 0 is the last day of the month before.
int64_t DaysFromCivil(int64_t year, int month, int day);

struct CivilDay {
  int64_t year;
  int month;    // 1..12
  int day;      // 1..31
  int weekday;  // 0 = Sunday
};
CivilDay CivilFromDays(int64_t days);

}  // namespace vantrel
