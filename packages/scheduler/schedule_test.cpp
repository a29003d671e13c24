/*
 * Tests for the schedule value: which schedules Validate refuses and with what German message, how
 * cron fields parse into bit sets, which instant NextRun picks (clock changes, short months, leap
 * days, the calendar's end), how NextRun fails, the sentence Describe writes, and the JSON keys.
 * Schedules are built with the small helpers below. Each table case runs under SCOPED_TRACE so a
 * failure names its schedule. Instants go in and out as RFC 3339 text, so expected offsets are
 * compared as well as instants.
 */
#include "scheduler/schedule.h"
#include "scheduler/schedule_json.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"

namespace vantrel::scheduler {
namespace {

// A text that does not parse records a test failure and gives a default Time, so the case goes on
// and fails at its comparison instead of stopping the test.
Time At(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time();
}

// Writes fractional seconds and the offset; an instant the formatter cannot write becomes a marker
// that no expected value equals.
std::string Text(Time t) {
  auto s = FormatRFC3339Nano(t);
  return s ? *s : std::string("<out of range>");
}

// The zone defaults to blank, which the schedule reads as UTC.
Schedule Cron(std::string expr, std::string zone = "") {
  Schedule s;
  s.ScheduleType = "cron";
  s.CronExpression = std::move(expr);
  s.TimeZone = std::move(zone);
  return s;
}

// Sets Hour and Minute for any type; a type that does not read them ignores them, so
// Calendar("hourly", 99, 59) is valid.
Schedule Calendar(std::string type, int hour, int minute, std::string zone = "") {
  Schedule s;
  s.ScheduleType = std::move(type);
  s.Hour = hour;
  s.Minute = minute;
  s.TimeZone = std::move(zone);
  return s;
}

Schedule Weekly(std::vector<int> days, int hour, int minute, std::string zone = "") {
  Schedule s = Calendar("weekly", hour, minute, std::move(zone));
  s.Weekdays = std::move(days);
  return s;
}

Schedule Monthly(std::vector<int> days, int hour, int minute, std::string zone = "") {
  Schedule s = Calendar("monthly", hour, minute, std::move(zone));
  s.MonthDays = std::move(days);
  return s;
}

Schedule Interval(Duration d) {
  Schedule s;
  s.ScheduleType = "interval";
  s.Interval = d;
  return s;
}

// The sentinel's message followed by ": "; every refusal message starts with it, and when two
// fields are refused the second message repeats it after a newline.
constexpr std::string_view kInvalid = "der zeitplan ist unbrauchbar: ";

TEST(Schedule, Validate) {
  struct Case {
    Schedule s;
    std::string want;  // empty: valid; else the text after the sentinel's
  };
  // Checked outside the table because the text that follows the fixed prefix comes from the date
  // library's lookup error.
  Schedule zoned = Calendar("manual", 0, 0, " Europe/Berlin");
  // Only blanks, which counts as no zone and so as UTC; Validate accepts it.
  Schedule blanks = Calendar("daily", 2, 0, "   ");
  // The type is compared exactly, so "Daily" is refused. The minute is checked before the hour. Of
  // {1, 7, -1} only 7 is named. The cron field is echoed in lower case. "0 0 30 2 *" passes
  // although it never fires, which NextRunFailures covers.
  const Case cases[] = {
      {Calendar("", 0, 0), "die art \"\" ist unbekannt"},
      {Calendar("Daily", 0, 0), "die art \"Daily\" ist unbekannt"},
      {Calendar("manual", 0, 0), ""},
      {blanks, ""},
      {Calendar("daily", 0, 0, "Local"), ""},
      {Calendar("daily", 0, 0, "UTC"), ""},
      {Calendar("daily", 0, 0, "Australia/Lord_Howe"), ""},
      {Calendar("daily", 60, 24), "60 ist keine stunde"},
      {Calendar("daily", 24, 60), "60 ist keine minute\nder zeitplan ist unbrauchbar: 24 ist keine stunde"},
      {Calendar("daily", 3, -1), "-1 ist keine minute"},
      {Calendar("hourly", 99, 59), ""},
      {Calendar("hourly", 0, 60), "60 ist keine minute"},
      {Weekly({}, 0, 0), "ein wöchentlicher zeitplan braucht mindestens einen wochentag"},
      {Weekly({1, 7, -1}, 0, 0), "7 ist kein wochentag"},
      {Weekly({0, 6}, 24, 0), "24 ist keine stunde"},
      {Monthly({}, 0, 0), "ein monatlicher zeitplan braucht mindestens einen tag"},
      {Monthly({1, 0}, 0, 0), "0 ist kein tag des monats (-1 bedeutet letzter tag)"},
      {Monthly({-2}, 0, 0), "-2 ist kein tag des monats (-1 bedeutet letzter tag)"},
      {Monthly({32}, 0, 0), "32 ist kein tag des monats (-1 bedeutet letzter tag)"},
      {Monthly({-1, 31}, 23, 59), ""},
      {Interval(59s), "der abstand muss mindestens 1m0s betragen, angegeben war 59s"},
      {Interval(-1min), "der abstand muss mindestens 1m0s betragen, angegeben war -1m0s"},
      {Interval(60s), ""},
      {Cron(""), "der cron-ausdruck ist leer"},
      {Cron(" \t "), "der cron-ausdruck ist leer"},
      {Cron("0 0 * *"), "ein cron-ausdruck braucht 5 felder (minute stunde tag monat wochentag), angegeben waren 4"},
      {Cron("0 0 * * * *"), "ein cron-ausdruck braucht 5 felder (minute stunde tag monat wochentag), angegeben waren 6"},
      {Cron("61 * * * *"), "das feld \"61\" (minute) ist unbrauchbar: der bereich 61-61 liegt außerhalb von 0-59"},
      {Cron("0 22-2 * * *"), "das feld \"22-2\" (stunde) ist unbrauchbar: der bereich 22-2 liegt außerhalb von 0-23"},
      {Cron("*/0 * * * *"), "das feld \"*/0\" (minute) ist unbrauchbar: die schrittweite \"0\" ist keine positive zahl"},
      {Cron("*/x * * * *"), "das feld \"*/x\" (minute) ist unbrauchbar: die schrittweite \"x\" ist keine positive zahl"},
      {Cron("0 0 0 * *"), "das feld \"0\" (tag des monats) ist unbrauchbar: der bereich 0-0 liegt außerhalb von 1-31"},
      {Cron("0 0 * 13 *"), "das feld \"13\" (monat) ist unbrauchbar: der bereich 13-13 liegt außerhalb von 1-12"},
      {Cron("0 0 * * 8"), "das feld \"8\" (wochentag) ist unbrauchbar: der bereich 8-8 liegt außerhalb von 0-7"},
      {Cron("1,,2 * * * *"), "das feld \"1,,2\" (minute) ist unbrauchbar: leerer listeneintrag"},
      {Cron("A * * * *"), "das feld \"a\" (minute) ist unbrauchbar: \"a\" ist weder eine zahl noch ein bekannter name"},
      {Cron("0 0 * * MON-FRI"), ""},
      {Cron("@DAILY"), ""},
      {Cron("0 0 30 2 *"), ""},
      {Cron("0 0 * * 0-7/9223372036854775807"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.ScheduleType + " " + c.s.CronExpression + " " + c.want);
    auto st = c.s.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    // A refusal is required before error() is read; an ASSERT failing here ends the whole test,
    // not just this case.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrInvalidSchedule));
    // The whole message is compared, prefix included, so both the wording and the order of joined
    // refusals are fixed.
    EXPECT_EQ(st.error().Message(), std::string(kInvalid) + c.want);
  }

  // A zone is read as stored, not trimmed; the lookup's own text follows.
  auto st = zoned.Validate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidSchedule));
  // rfind with position 0 can only match at the start, which makes this a prefix check.
  EXPECT_EQ(st.error().Message().rfind("der zeitplan ist unbrauchbar: die zeitzone \" Europe/Berlin\" ist unbekannt: ", 0), 0u)
      << st.error().Message();
  // A name made of dotted path segments must not be accepted as a zone.
  EXPECT_FALSE(Calendar("daily", 0, 0, "../../etc/passwd").Validate());
}

TEST(Schedule, ParseCron) {
  // On a parse failure, records it and returns an empty expression, so the comparison that follows
  // fails too.
  auto set = [](std::string_view expr) {
    auto c = parseCronExpression(expr);
    EXPECT_TRUE(c) << expr;
    return c ? *c : cronExpression{};
  };
  EXPECT_EQ(set("*/15 * * * *").minutes, std::bitset<60>().set(0).set(15).set(30).set(45));
  // A step counts from the start of its range: 5, 25, 45, and the next value, 65, is past 59.
  EXPECT_EQ(set("5/20 * * * *").minutes, std::bitset<60>().set(5).set(25).set(45));
  // The range 10-20 with step 5 gives 10, 15 and 20; the list then adds 59.
  EXPECT_EQ(set("10-20/5,59 * * * *").minutes, std::bitset<60>().set(10).set(15).set(20).set(59));
  // One name table: "jan" is Monday in the weekday field, "mon" January in the month field.
  EXPECT_EQ(set("0 0 * mon jan").weekdays, std::bitset<8>().set(1));
  EXPECT_EQ(set("0 0 * mon jan").months, std::bitset<13>().set(1));
  // Macros match without regard to case; @weekly restricts only the weekday field.
  const cronExpression weekly = set("@Weekly");
  EXPECT_FALSE(weekly.monthDayRestricted);
  EXPECT_TRUE(weekly.weekdayRestricted);
  EXPECT_TRUE(set("0 0 */1 * *").monthDayRestricted);
  // A huge step stops instead of wrapping around.
  EXPECT_EQ(set("0/9223372036854775807 * * * *").minutes, std::bitset<60>().set(0));
}

TEST(Schedule, NextRun) {
  struct Case {
    Schedule s;
    const char* after;
    const char* want;
  };
  // Each want lies strictly after its start: a start on a planned minute moves to the next run,
  // and 0.1 s before gives that minute. In a spring gap a daily time moves forward by the gap
  // (Berlin 02:30 becomes 03:30+02:00). In an autumn repeat the rule takes +01:00 for Berlin but
  // -04:00 for New York. Monthly day 31 skips shorter months. Cron with both day and weekday
  // restricted fires on either. The Berlin cron gap day is skipped entirely.
  const Case cases[] = {
      {Calendar("hourly", 0, 15), "2026-06-01T10:15:00Z", "2026-06-01T11:15:00Z"},
      {Calendar("hourly", 0, 15), "2026-06-01T10:14:59.9Z", "2026-06-01T10:15:00Z"},
      {Calendar("hourly", 0, 15, "Asia/Kolkata"), "2026-06-01T10:00:00Z", "2026-06-01T16:15:00+05:30"},
      {Calendar("daily", 2, 0), "2026-06-01T02:00:00Z", "2026-06-02T02:00:00Z"},
      {Calendar("daily", 2, 0), "2026-06-01T01:59:59Z", "2026-06-01T02:00:00Z"},
      // Clock times in gaps and repeats follow the resolution rule.
      {Calendar("daily", 2, 30, "Europe/Berlin"), "2026-03-28T23:00:00Z", "2026-03-29T03:30:00+02:00"},
      {Calendar("daily", 2, 30, "Europe/Berlin"), "2026-10-24T22:00:00Z", "2026-10-25T02:30:00+01:00"},
      {Calendar("daily", 2, 30, "America/New_York"), "2026-03-08T05:00:00Z", "2026-03-08T01:30:00-05:00"},
      {Calendar("daily", 1, 30, "America/New_York"), "2026-11-01T04:00:00Z", "2026-11-01T01:30:00-04:00"},
      {Calendar("daily", 2, 15, "Australia/Lord_Howe"), "2026-10-03T13:00:00Z", "2026-10-04T02:45:00+11:00"},
      {Monthly({31}, 0, 0), "2026-04-01T00:00:00Z", "2026-05-31T00:00:00Z"},
      {Monthly({31}, 0, 0), "2026-01-31T00:00:00Z", "2026-03-31T00:00:00Z"},
      {Monthly({30}, 0, 0), "2026-01-30T00:00:00Z", "2026-03-30T00:00:00Z"},
      {Monthly({-1}, 6, 0), "2028-02-01T00:00:00Z", "2028-02-29T06:00:00Z"},
      {Monthly({-1}, 6, 0), "2026-04-05T00:00:00Z", "2026-04-30T06:00:00Z"},
      {Weekly({1, 5}, 2, 0), "2026-06-01T00:00:00Z", "2026-06-01T02:00:00Z"},
      {Weekly({1, 5}, 2, 0), "2026-06-01T02:00:00Z", "2026-06-05T02:00:00Z"},
      {Interval(90min), "2026-06-01T10:00:30Z", "2026-06-01T11:30:30Z"},
      {Cron("0 0 1 * 1"), "2026-06-02T00:00:00Z", "2026-06-08T00:00:00Z"},
      {Cron("0 0 1 * 1"), "2026-06-29T00:00:00Z", "2026-07-01T00:00:00Z"},
      {Cron("0 0 1 * *"), "2026-06-02T00:00:00Z", "2026-07-01T00:00:00Z"},
      {Cron("@weekly"), "2026-06-01T00:00:00Z", "2026-06-07T00:00:00Z"},
      {Cron("@DAILY"), "2026-06-01T00:00:00Z", "2026-06-02T00:00:00Z"},
      {Cron("*/15 * * * *"), "2026-06-01T10:01:00Z", "2026-06-01T10:15:00Z"},
      {Cron("*/15 * * * *"), "2026-06-01T10:14:59.5Z", "2026-06-01T10:15:00Z"},
      {Cron("5/20 * * * *"), "2026-06-01T10:26:00Z", "2026-06-01T10:45:00Z"},
      {Cron("0 0 * * 7"), "2026-06-01T00:00:00Z", "2026-06-07T00:00:00Z"},
      {Cron("0 0 * * jan"), "2026-06-02T00:00:00Z", "2026-06-08T00:00:00Z"},
      {Cron("0 0 1 mon *"), "2026-06-02T00:00:00Z", "2027-01-01T00:00:00Z"},
      {Cron("0 0 29 2 *"), "2026-06-02T00:00:00Z", "2028-02-29T00:00:00Z"},
      // The repeated hour fires twice, the second found from the first; the gap never fires.
      {Cron("30 2 * * *", "Europe/Berlin"), "2026-10-24T22:00:00Z", "2026-10-25T02:30:00+02:00"},
      {Cron("30 2 * * *", "Europe/Berlin"), "2026-10-25T00:30:00Z", "2026-10-25T02:30:00+01:00"},
      {Cron("30 2 * * *", "Europe/Berlin"), "2026-03-28T23:00:00Z", "2026-03-30T02:30:00+02:00"},
      {Cron("15 2 * * *", "Australia/Lord_Howe"), "2026-10-03T13:00:00Z", "2026-10-05T02:15:00+11:00"},
      {Cron("0 0 * * *"), "9999-12-30T12:00:00Z", "9999-12-31T00:00:00Z"},
      {Calendar("daily", 23, 0), "9999-12-30T23:00:00Z", "9999-12-31T23:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.Describe() + " after " + c.after);
    auto got = c.s.NextRun(At(c.after));
    ASSERT_TRUE(got) << got.error().Message();
    // Comparing text checks the offset as well as the instant.
    EXPECT_EQ(Text(*got), c.want);
  }
}

// The failure kinds are told apart with Is: manual gives the bare ErrNoNextRun; a cron expression
// without any match wraps it, naming the expression and the four-year span; an unusable schedule
// gives ErrInvalidSchedule and not ErrNoNextRun.
TEST(Schedule, NextRunFailures) {
  auto manual = Calendar("manual", 0, 0).NextRun(At("2026-06-01T00:00:00Z"));
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().Message(), "dieser zeitplan hat keinen nächsten ausführungszeitpunkt");
  EXPECT_TRUE(manual.error().Is(ErrNoNextRun));

  auto never = Cron("0 0 30 2 *").NextRun(At("2026-06-01T00:00:00Z"));
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(ErrNoNextRun));
  EXPECT_EQ(never.error().Message(),
            "dieser zeitplan hat keinen nächsten ausführungszeitpunkt: der ausdruck \"0 0 30 2 *\" ergibt in den "
            "nächsten 4 jahren keinen zeitpunkt");

  auto invalid = Calendar("daily", 24, 0).NextRun(At("2026-06-01T00:00:00Z"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(ErrInvalidSchedule));
  EXPECT_FALSE(invalid.error().Is(ErrNoNextRun));

  // Far beyond the calendar's range the search gives up instead of computing garbage.
  auto far = Cron("* * * * *").NextRun(Time::FromUnix(int64_t{1} << 60));
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().Is(ErrNoNextRun));
}

TEST(Schedule, Describe) {
  struct Case {
    Schedule s;
    const char* want;
  };
  // A type that Validate refuses still gets a sentence.
  Schedule unknown;
  unknown.ScheduleType = "yearly";
  // Interval wording uses whole days as Tage, else whole hours as Stunden, else whole minutes as
  // Minuten, else the duration's own text. So 24h reads 1 Tage, 36h 36 Stunden, 90min 90 Minuten
  // and 90s 1m30s. A non-empty zone, even one of blanks, is appended in parentheses, except for
  // manual. A weekday number outside 0..6 is printed as is.
  const Case cases[] = {
      {Calendar("manual", 0, 0, "Europe/Berlin"), "nur auf Anforderung"},
      {Interval(60s), "alle 1 Minuten"},
      {Interval(90s), "alle 1m30s"},
      {Interval(90min), "alle 90 Minuten"},
      {Interval(36h), "alle 36 Stunden"},
      {Interval(24h), "alle 1 Tage"},
      {Interval(30s), "alle 30s"},
      {Calendar("hourly", 0, 5), "stündlich zur Minute 05"},
      {Calendar("daily", 8, 0, "   "), "täglich um 08:00 Uhr (   )"},
      {Weekly({1, 3}, 8, 0, "Europe/Berlin"), "montags, mittwochs um 08:00 Uhr (Europe/Berlin)"},
      {Monthly({1, -1}, 2, 30), "am 1. und am letzten Tag des Monats um 02:30 Uhr"},
      {Cron("0 \"2\" * * *", "UTC"), "nach Cron-Ausdruck \"0 \\\"2\\\" * * *\" (UTC)"},
      {Weekly({9}, 0, 0), "9 um 00:00 Uhr"},
      {unknown, "unbekannter Zeitplan"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.Describe(), c.want);
}

TEST(Schedule, JSON) {
  Schedule daily = Calendar("daily", 2, 0, "Europe/Berlin");
  json::Writer w;
  // Minute 0 and the empty fields are left out under OmitEmpty, while the type, which has no
  // OmitEmpty, is always written.
  json::EncodeValue(w, daily);
  EXPECT_EQ(*std::move(w).Finish(), R"({"type":"daily","hour":2,"time_zone":"Europe/Berlin"})");

  // The interval is read as an integer count of nanoseconds. Decoding keeps duplicate weekdays and
  // fields that the interval type does not use, without validating them.
  auto v = json::Parse(R"({"type":"interval","interval":3600000000000,"weekdays":[1,1],"month_days":[-1]})");
  ASSERT_TRUE(v);
  Schedule back;
  ASSERT_TRUE(json::DecodeValue(*v, back, {}));
  EXPECT_EQ(back.Interval, 1h);
  EXPECT_EQ(back.Weekdays, (std::vector<int>{1, 1}));
  EXPECT_EQ(back.MonthDays, (std::vector<int>{-1}));
}

}  // namespace
}  // namespace vantrel::scheduler
