/*
 * Tests pin the text forms and arithmetic of Time, Duration and the fake clock with tables: each
 * case builds a value, runs it through a formatter or parser and compares the exact text or
 * instant. Formatting and parsing are also checked against each other, so a round trip must give
 * back the same text or duration. Cases sit at the edges: the zero time, year 9999, leap days,
 * negative offsets, instants before 1970 and the int64 limits of Duration.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantrel {
namespace {

// Offsets shift only the written wall-clock fields: 10:00:00.5Z with +7200 seconds prints as
// 12:00:00.5+02:00, and 03:00Z with -19800 seconds prints the previous day at 21:30-05:30.
// Trailing fraction zeros are dropped, so 1000 ns prints as .000001.
TEST(Time, FormatRFC3339Nano) {
  struct Case {
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000), "2024-05-01T10:00:00.5Z"},
      {Time::FromCivil(2024, 5, 1, 10, 0, 0, 123456789), "2024-05-01T10:00:00.123456789Z"},
      {Time::FromCivil(2024, 5, 1, 10, 0, 0, 1000), "2024-05-01T10:00:00.000001Z"},
      {Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000).WithOffset(7200), "2024-05-01T12:00:00.5+02:00"},
      {Time::FromCivil(2024, 1, 1, 3).WithOffset(-(5 * 3600 + 30 * 60)), "2023-12-31T21:30:00-05:30"},
      {Time::FromCivil(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29T23:59:59.999999999Z"},
      {Time::FromCivil(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
      {Time().WithOffset(-3600), "0000-12-31T23:00:00-01:00"},
  };
  for (const auto& c : cases) {
    auto got = FormatRFC3339Nano(c.t);
    // ASSERT stops at a failed format, so dereferencing got below never reads an error result; the
    // wanted text labels the failure.
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  // The whole-second form drops the fraction rather than rounding it: half a second still prints
  // as 10:00:00.
  EXPECT_EQ(FormatRFC3339(Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000)), "2024-05-01T10:00:00Z");
}

// The year bound is checked on the fields as written in the time's offset, not on the UTC instant:
// 23:00 on 9999-12-31 at +01:00 writes as year 10000 and fails, while the zero time at -01:00
// writes as year 0000 and passes in the test above. The loose form keeps the other fields and
// clamps only the year, 12000 to 9999.
TEST(Time, FormatOutsideYearRange) {
  for (Time t : {Time::FromCivil(10000, 1, 1), Time::FromCivil(9999, 12, 31, 23).WithOffset(3600),
                 Time::FromCivil(-1, 6, 1)}) {
    auto got = FormatRFC3339Nano(t);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrTimeOutOfRange));
    EXPECT_EQ(got.error().Message(), "Time.MarshalJSON: year outside of range [0,9999]");
  }
  EXPECT_EQ(FormatRFC3339NanoLoose(Time::FromCivil(12000, 3, 4, 5, 6, 7, 8)),
            "9999-03-04T05:06:07.000000008Z");
}

// Each text, parsed and formatted again, must come back byte for byte, which needs the parsed
// offset to be kept and the fraction to be written without trailing zeros.
TEST(Time, ParseRoundTripsOffsetsAndNanoseconds) {
  const char* texts[] = {
      "2024-05-01T12:00:00.123456789+02:00", "2024-05-01T10:00:00Z", "1999-12-31T23:59:59.5-11:45",
      "0001-01-01T00:00:00Z",  "9999-12-31T23:59:59.999999999+23:59", "2024-02-29T00:00:00.01Z",
  };
  for (const char* text : texts) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*FormatRFC3339Nano(*t), text);
  }
  auto t = *ParseRFC3339("2024-05-01T12:00:00.5+02:00");
  // Equality ignores the offset: 12:00 at +02:00 is the same instant as 10:00Z, Unix 1714557600.
  EXPECT_EQ(t, Time::FromCivil(2024, 5, 1, 10, 0, 0, 500000000));  // same instant
  EXPECT_EQ(t.Offset(), 7200);
  EXPECT_EQ(t.Unix(), 1714557600);
  EXPECT_EQ(*FormatRFC3339Nano(t.UTC()), "2024-05-01T10:00:00.5Z");
}

// Parsing normalises: lower-case t and z, trailing fraction zeros, digits past the ninth and both
// +00:00 and -00:00 all print in the canonical form ending in Z.
TEST(Time, ParseAcceptedVariants) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.500Z", "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.000000000Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},  // beyond ns dropped
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(*FormatRFC3339Nano(*t), c.want);
  }
}

// Refused: missing parts, a space separator, offsets without a colon or minutes, a comma or empty
// fraction, surrounding spaces, a signed year, one-digit months, out-of-range fields such as month
// 13, 2023-02-29, April 31, hour 24 or second 60, and offsets of 24 hours or 60 minutes.
TEST(Time, ParseRejectsGarbage) {
  const char* bad[] = {
      "",
      "2024-05-01",
      "2024-05-01 10:00:00Z",
      "2024-05-01T10:00:00",
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+02",
      "2024-05-01T10:00:00.Z",
      "2024-05-01T10:00:00,5Z",
      "2024-05-01T10:00:00Z ",
      " 2024-05-01T10:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:60Z",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+02:60",
      "+2024-05-01T10:00:00Z",
      "2024-5-01T10:00:00Z",
      "2024-05-01T10:00:00ZZ",
      "2024-05-01T1a:00:00Z",
  };
  for (const char* text : bad) {
    auto t = ParseRFC3339(text);
    EXPECT_FALSE(t) << text;
  }
}

// Civil fields follow from the instant: 2024-05-01 is day 31+29+31+30+1 = 122 of a leap year, so
// 2024-12-31 is day 366 while 2023-12-31 is day 365.
TEST(Time, CivilFieldsAndArithmetic) {
  Time t = Time::FromCivil(2024, 5, 1, 10, 17, 42, 5);
  auto c = t.ToCivil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 5);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 10);
  EXPECT_EQ(c.minute, 17);
  EXPECT_EQ(c.second, 42);
  EXPECT_EQ(c.nanos, 5);
  EXPECT_EQ(c.weekday, 3);  // Wednesday
  EXPECT_EQ(c.yearday, 122);
  EXPECT_EQ(Time::FromCivil(1969, 12, 31, 23, 59, 59).ToCivil().weekday, 3);
  EXPECT_EQ(Time::FromCivil(2023, 12, 31).ToCivil().yearday, 365);
  EXPECT_EQ(Time::FromCivil(2024, 12, 31).ToCivil().yearday, 366);
  EXPECT_EQ(Time().ToCivil().weekday, 1);  // 0001-01-01 was a Monday

  // At -11 hours, 10:17 UTC on 1 May reads as 23:17 on 30 April; FromCivil carries month 13 into
  // January of the next year.
  EXPECT_EQ(t.WithOffset(-11 * 3600).ToCivil().day, 30);
  EXPECT_EQ(Time::FromCivil(2024, 13, 1), Time::FromCivil(2025, 1, 1));

  // Truncation counts from the zero time, not from 1970: 10:17:42 truncates to 10:15 at 15
  // minutes, and -1 s plus 5 ns truncates down to -1 s rather than up to 0.
  EXPECT_EQ(t.Truncate(std::chrono::minutes(15)), Time::FromCivil(2024, 5, 1, 10, 15));
  EXPECT_EQ(t.Truncate(std::chrono::hours(24)), Time::FromCivil(2024, 5, 1));
  EXPECT_EQ(Time::FromUnix(-1, 5).Truncate(std::chrono::seconds(1)), Time::FromUnix(-1));

  // Subtracting 6 ns from 42 s plus 5 ns borrows a second. 365 days of 24 hours land on the same
  // clock time a year later because 2024-05-01 to 2025-05-01 spans no 29 February.
  EXPECT_EQ(t.Add(-std::chrono::nanoseconds(6)), Time::FromCivil(2024, 5, 1, 10, 17, 41, 999999999));
  EXPECT_EQ(t.Add(std::chrono::hours(24) * 365), Time::FromCivil(2025, 5, 1, 10, 17, 42, 5));
  EXPECT_EQ(t.Sub(t.Add(-90s)), 90s);
  // The span from year 1 to 9999 exceeds the roughly 292 years int64 nanoseconds can hold, so Sub
  // saturates to the minimum or maximum Duration by order.
  EXPECT_EQ(Time().Sub(Time::FromCivil(9999, 1, 1)), Duration(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(Time::FromCivil(9999, 1, 1).Sub(Time()), Duration(std::numeric_limits<int64_t>::max()));
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // -1 ns normalises to second -1 with 999999999 ns, keeping the nanosecond field non-negative.
  EXPECT_EQ(Time::FromUnixNano(-1), Time::FromUnix(-1, 999999999));
  EXPECT_EQ(Time::FromUnixNano(1714557600123456789).UnixNano(), 1714557600123456789);
  (void)Time().UnixNano();  // out of range: wraps, but must not be undefined

  // Offsets do not take part in comparison.
  EXPECT_EQ(t, t.WithOffset(3600));
  // Before and After are strict and see a 1 ns difference.
  EXPECT_TRUE(t.Before(t.Add(1ns)));
  EXPECT_TRUE(t.After(t.Add(-1ns)));

  // This round trip holds only if FromSystem and ToSystem keep the full precision of the
  // platform's time_point.
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(Time::FromSystem(now).ToSystem(), now);
}

// Once hours or minutes appear, lower units are written down to seconds (15m0s, 1h0m0.5s); below
// one second a single unit with a decimal fraction is used. The int64 minimum prints with a
// magnitude ending in 808, one more than the maximum.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12ns, "12ns"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {15min, "15m0s"},
      {90min, "1h30m0s"},
      {12h, "12h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {-90s, "-1m30s"},
      {-1ns, "-1ns"},
      {Duration(1000000001), "1.000000001s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Parsing accepts one leading sign, a bare 0, fractions on any unit and sums of units: 1.5h is 90
// min, 1s500ms is 1500 ms. Digits past nanosecond precision are dropped, and
// -9223372036854775808ns parses although its magnitude exceeds the int64 maximum.
TEST(Duration, Parse) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"1h", 1h},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"300ms", 300ms},
      {"2h45m", 2h + 45min},
      {"1h30m0s", 90min},
      {"+5s", 5s},
      {"1us", 1us},
      {"1µs", 1us},
      {"1μs", 1us},
      {"12ns", 12ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.0000000001s", 1s},
      {"1.5m", 90s},
      {"1s500ms", 1500ms},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // got.error() is only read for the message when the assertion fails.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A sign after the start is read as part of the unit, so 1h-5m reports unit "h-". A number without
// a unit fails unless it is 0. Non-ASCII bytes in messages appear as \x escapes. Values past int64
// nanoseconds, such as 3000000h against the 2562047h limit, fail as invalid.
TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"1h+", R"(time: unknown unit "h+" in duration "1h+")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"30", R"(time: missing unit in duration "30")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1µ", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// Formatting must be lossless: each Duration here, the int64 minimum included, reads back to the
// same value.
TEST(Duration, FormatReadsBack) {
  const Duration cases[] = {1ns, 1500ns, 2500us, 1500ms, 59s, 61min + 1ns, 100000h, -42s,
                            Duration(std::numeric_limits<int64_t>::min())};
  for (Duration d : cases) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

// Advance moves wall and steady time together. Set moves steady time forward by the gain of a
// later wall time and leaves it unchanged when the wall time goes back, so steady intervals never
// shrink.
TEST(Clock, FakeClockMovesByHand) {
  FakeClock clock(Time::FromCivil(2024, 5, 1));
  auto steady = clock.Steady();
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), Time::FromCivil(2024, 5, 1, 0, 1, 30));
  EXPECT_EQ(clock.Steady() - steady, 90s);
  clock.Set(Time::FromCivil(2024, 5, 1, 1));
  EXPECT_EQ(clock.Steady() - steady, 1h);
  clock.Set(Time::FromCivil(2020, 1, 1));  // wall clock may jump back, the steady one does not
  EXPECT_EQ(clock.Now(), Time::FromCivil(2020, 1, 1));
  EXPECT_EQ(clock.Steady() - steady, 1h);
  // The free Now reads the system clock, not the fake one above.
  EXPECT_FALSE(Now().IsZero());
}

}  // namespace
}  // namespace vantrel
