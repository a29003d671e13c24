/*
 * Checks the civil-day conversions in three ways: against fixed dates whose day counts and
 * weekdays are known, with days outside a month, and by walking every day of two 800-year spans,
 * where each day is compared with the one before. FloorDiv is checked on each mix of signs, where
 * plain C++ division rounds the other way.
 */
#include <gtest/gtest.h>

#include "core/calendar.h"

namespace vantrel {
namespace {

// Each case is checked both ways: the date to its day count, and the count back to the same date
// and weekday.
TEST(CivilDays, KnownDatesAndWeekdays) {
  struct Case {
    int64_t year;
    int month, day;
    int64_t days;
    int weekday;
  };
  // The table takes in both sides of the 400-year rule (1900 and 2100 are not leap years, 2000 and
  // 0 are) and years 1, 0 and -1, where FloorDiv has to round down rather than towards zero.
  const Case cases[] = {
      {1970, 1, 1, 0, 4},          {1969, 12, 31, -1, 3},      {2000, 2, 29, 11016, 2},
      {1900, 2, 28, -25509, 3},    {1900, 3, 1, -25508, 4},    {2100, 3, 1, 47541, 1},
      {2024, 12, 31, 20088, 2},    {9999, 12, 31, 2932896, 5}, {1, 1, 1, -719162, 1},
      {0, 3, 1, -719468, 3},       {0, 2, 29, -719469, 2},     {-1, 12, 31, -719529, 5},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the date of the case being checked.
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
    const CivilDay back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
    EXPECT_EQ(back.weekday, c.weekday);
  }
}

TEST(CivilDays, DaysOutsideTheMonthCountOnFromItsFirst) {
  EXPECT_EQ(DaysFromCivil(2024, 3, 0), DaysFromCivil(2024, 2, 29));
  EXPECT_EQ(DaysFromCivil(2023, 3, 0), DaysFromCivil(2023, 2, 28));
  EXPECT_EQ(DaysFromCivil(2024, 12, 32), DaysFromCivil(2025, 1, 1));
  // Year 0 divides by 400, so it is a leap year and its March 0 falls on February 29.
  EXPECT_EQ(DaysFromCivil(0, 3, 0), DaysFromCivil(0, 2, 29));
}

// Counted by the rule, not by IsLeapYear, so that a fault there shows here.
int monthLength(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Every day of two 400-year eras around year 0 and of one far beyond the years 9999 (which the
// scheduler's rules reach) reads back as itself, one calendar day after the one before.
TEST(CivilDays, RoundTripAcrossEras) {
  // From -400 the walk crosses two whole 400-year eras on either side of year 0; the second span
  // sits far past year 9999, about 365 million days out, and still fits easily in int64_t.
  for (const int64_t firstYear : {int64_t{-400}, int64_t{1000000}}) {
    const int64_t from = DaysFromCivil(firstYear, 1, 1), to = DaysFromCivil(firstYear + 800, 1, 1);
    // Starting one day early gives the first day of the span a predecessor to compare with.
    CivilDay prev = CivilFromDays(from - 1);
    for (int64_t d = from; d < to; ++d) {
      const CivilDay c = CivilFromDays(d);
      ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), d) << d;
      const bool nextDay = c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
      // A new month must start on day 1, either later in the same year or as January straight
      // after December.
      const bool nextMonth = c.day == 1 && ((c.year == prev.year && c.month == prev.month + 1) ||
                                            (c.year == prev.year + 1 && c.month == 1 && prev.month == 12));
      ASSERT_TRUE(nextDay || nextMonth) << d;
      // When the month changes, the day before must have been that month's last, for example 29 in
      // a leap-year February.
      if (nextMonth) ASSERT_EQ(prev.day, monthLength(prev.year, prev.month)) << d;
      // Weekdays wrap around: a Saturday (6) is followed by 0, Sunday.
      ASSERT_EQ(c.weekday, (prev.weekday + 1) % 7) << d;
      prev = c;
    }
  }
}

TEST(FloorDiv, RoundsTowardsNegativeInfinity) {
  struct Case {
    int64_t a, b, want;
  };
  // -1 / 86400 truncates to 0 in C++ but floors to -1; -86400 divides exactly, so it is not
  // adjusted; 7 / -2 = -3.5 goes down to -4, while -7 / -2 = 3.5 has matching signs and stays at
  // 3.
  for (const Case& c : {Case{-1, 86400, -1}, Case{86399, 86400, 0}, Case{-86400, 86400, -1}, Case{-86401, 86400, -2},
                        Case{7, -2, -4}, Case{-7, -2, 3}, Case{0, 5, 0}}) {
    EXPECT_EQ(FloorDiv(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace vantrel
