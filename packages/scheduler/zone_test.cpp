// Zones after the last change written out in the zone files: the closing rule line decides, and
// local times resolve by it as they do by the written changes before.
#include "scheduler/zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "core/time.h"
#include "scheduler/schedule.h"

namespace vantrel::scheduler {
namespace {

Time ZoneAt(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time();
}

std::string ZoneText(Time t) {
  auto s = FormatRFC3339Nano(t);
  return s ? *s : std::string("<out of range>");
}

Zone Located(const char* name) {
  auto zone = location(name);
  EXPECT_TRUE(zone) << name;
  return zone ? *zone : Zone{};
}

TEST(ZoneRule, OffsetsAfterTheWrittenChanges) {
  struct Case {
    const char* zone;
    const char* instant;
    int64_t offset;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2037-07-01T12:00:00Z", 7200},  // still written out in the file
      {"Europe/Berlin", "2038-01-15T12:00:00Z", 3600},
      {"Europe/Berlin", "2038-03-28T00:59:59Z", 3600},
      {"Europe/Berlin", "2038-03-28T01:00:00Z", 7200},
      {"Europe/Berlin", "2038-07-01T12:00:00Z", 7200},
      {"Europe/Berlin", "2038-10-31T00:59:59Z", 7200},
      {"Europe/Berlin", "2038-10-31T01:00:00Z", 3600},
      {"Europe/Berlin", "2100-07-01T12:00:00Z", 7200},
      {"Europe/Berlin", "2100-12-01T12:00:00Z", 3600},
      {"Europe/Berlin", "9999-07-01T12:00:00Z", 7200},
      {"Europe/Berlin", "9999-12-31T22:00:00Z", 3600},
      {"America/New_York", "2040-03-11T06:59:59Z", -18000},
      {"America/New_York", "2040-03-11T07:00:00Z", -14400},
      {"America/New_York", "2040-11-04T05:59:59Z", -14400},
      {"America/New_York", "2040-11-04T06:00:00Z", -18000},
      {"America/New_York", "2100-07-04T12:00:00Z", -14400},
      {"America/New_York", "9999-08-01T00:00:00Z", -14400},
      {"America/New_York", "9999-12-31T23:59:59Z", -18000},
      {"Australia/Lord_Howe", "2038-04-03T14:59:59Z", 39600},
      {"Australia/Lord_Howe", "2038-04-03T15:00:00Z", 37800},
      {"Australia/Lord_Howe", "2038-06-01T00:00:00Z", 37800},
      {"Australia/Lord_Howe", "2100-01-01T00:00:00Z", 39600},
      {"Australia/Lord_Howe", "2100-10-02T15:29:59Z", 37800},
      {"Australia/Lord_Howe", "2100-10-02T15:30:00Z", 39600},
      {"Australia/Lord_Howe", "9999-07-01T00:00:00Z", 37800},
      {"Australia/Lord_Howe", "9999-12-31T00:00:00Z", 39600},
      {"Asia/Tokyo", "9999-07-01T00:00:00Z", 32400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
    const Zone zone = Located(c.zone);
    const int64_t t = ZoneAt(c.instant).Unix();
    const ZoneInfo info = zone.At(t);
    EXPECT_EQ(info.offset, c.offset);
    EXPECT_LE(info.begin, t);
    EXPECT_GT(info.end, t);
    EXPECT_EQ(zone.In(Time::FromUnix(t)).Offset(), c.offset);
  }
  // Far beyond any schedule the arithmetic must not overflow.
  for (int64_t t : {int64_t{1} << 60, INT64_MAX - 1}) {
    const ZoneInfo info = Located("Australia/Lord_Howe").At(t);
    EXPECT_LE(info.begin, t);
    EXPECT_GT(info.end, t);
  }
}

// The periods after the written changes join the last written one without a seam.
TEST(ZoneRule, PeriodsJoinTheWrittenOnes) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(name);
    const Zone zone = Located(name);
    ASSERT_NE(zone.tail, nullptr);
    int64_t t = ZoneAt("2036-01-01T00:00:00Z").Unix();
    int changes = 0;
    while (t < ZoneAt("2042-01-01T00:00:00Z").Unix()) {
      const ZoneInfo info = zone.At(t);
      ASSERT_LE(info.begin, t);
      ASSERT_GT(info.end, t);
      const ZoneInfo next = zone.At(info.end);
      ASSERT_EQ(next.begin, info.end);
      ASSERT_NE(next.offset, info.offset);
      ASSERT_EQ(zone.At(info.end - 1).offset, info.offset);
      t = info.end;
      ++changes;
    }
    EXPECT_EQ(changes, 13);  // two a year, and the first of 2042
  }
}

// Local clock times on the days of change resolve by the same rule after 2037 as before: the
// same offsets for every quarter hour of the day, and the gap and repeat cases as written.
TEST(ZoneRule, LocalTimesResolveAsBefore) {
  struct ChangeDays {
    const char* zone;
    int month;
    int days[3];  // 2030, 2040, 2100
  };
  const ChangeDays changes[] = {
      {"Europe/Berlin", 3, {31, 25, 28}},      {"Europe/Berlin", 10, {27, 28, 31}},
      {"America/New_York", 3, {10, 11, 14}},   {"America/New_York", 11, {3, 4, 7}},
      {"Australia/Lord_Howe", 10, {6, 7, 3}},  {"Australia/Lord_Howe", 4, {7, 1, 4}},
  };
  for (const auto& c : changes) {
    const Zone zone = Located(c.zone);
    const int64_t day2030 = daysFromCivil(2030, c.month, c.days[0]);
    for (int i = 1; i < 3; ++i) {
      const int64_t day = daysFromCivil(i == 1 ? 2040 : 2100, c.month, c.days[i]);
      ASSERT_EQ(civilFromDays(day).weekday, 0);
      for (int minute = 0; minute < 1440; minute += 15) {
        SCOPED_TRACE(std::string(c.zone) + " day " + std::to_string(day) + " minute " + std::to_string(minute));
        const Time before = resolveLocalTime(zone, day2030, minute / 60, minute % 60);
        const Time after = resolveLocalTime(zone, day, minute / 60, minute % 60);
        EXPECT_EQ(after.Unix() - day * 86400, before.Unix() - day2030 * 86400);
        EXPECT_EQ(after.Offset(), before.Offset());
      }
    }
  }
  struct Case {
    const char* zone;
    int year, month, day, hour, minute;
    const char* want;
  };
  const Case cases[] = {
      {"Europe/Berlin", 2040, 3, 25, 2, 30, "2040-03-25T03:30:00+02:00"},  // gap: forward
      {"Europe/Berlin", 2040, 10, 28, 2, 30, "2040-10-28T02:30:00+01:00"},  // repeat: the second
      {"America/New_York", 2040, 3, 11, 2, 30, "2040-03-11T01:30:00-05:00"},  // gap: back
      {"America/New_York", 2040, 11, 4, 1, 30, "2040-11-04T01:30:00-04:00"},  // repeat: the first
      {"Australia/Lord_Howe", 2100, 10, 3, 2, 15, "2100-10-03T02:45:00+11:00"},
      {"Australia/Lord_Howe", 2100, 4, 4, 1, 45, "2100-04-04T01:45:00+10:30"},
  };
  for (const auto& c : cases) {
    const Time got = resolveLocalTime(Located(c.zone), daysFromCivil(c.year, c.month, c.day), c.hour, c.minute);
    EXPECT_EQ(ZoneText(got), c.want) << c.zone;
  }
}

TEST(ZoneRule, NextRunAfter2037) {
  struct Case {
    const char* type;
    const char* cron;
    int hour, minute;
    const char* zone;
    const char* after;
    const char* want;
  };
  const Case cases[] = {
      {"daily", "", 12, 0, "Europe/Berlin", "2038-07-01T00:00:00Z", "2038-07-01T12:00:00+02:00"},
      {"daily", "", 2, 30, "Europe/Berlin", "2040-03-24T12:00:00Z", "2040-03-25T03:30:00+02:00"},
      {"cron", "30 2 * * *", 0, 0, "Europe/Berlin", "2040-10-28T00:00:00Z", "2040-10-28T02:30:00+02:00"},
      {"cron", "30 2 * * *", 0, 0, "Europe/Berlin", "2040-10-28T00:30:00Z", "2040-10-28T02:30:00+01:00"},
      {"cron", "30 2 * * *", 0, 0, "America/New_York", "2040-03-10T12:00:00Z", "2040-03-12T02:30:00-04:00"},
      {"hourly", "", 0, 15, "Australia/Lord_Howe", "9999-06-30T12:00:00Z", "9999-06-30T23:15:00+10:30"},
      {"cron", "0 9 * * *", 0, 0, "Australia/Lord_Howe", "9999-12-30T00:00:00Z", "9999-12-31T09:00:00+11:00"},
  };
  for (const auto& c : cases) {
    Schedule s;
    s.ScheduleType = c.type;
    s.CronExpression = c.cron;
    s.Hour = c.hour;
    s.Minute = c.minute;
    s.TimeZone = c.zone;
    auto got = s.NextRun(ZoneAt(c.after));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ZoneText(*got), c.want) << c.type << " " << c.cron << " " << c.zone << " after " << c.after;
  }
}

// glibc applies rule lines on its own; it is the yardstick for the parser and the arithmetic.
int64_t GlibcRuleOffset(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  EXPECT_NE(localtime_r(&tt, &tm), nullptr);
  return tm.tm_gmtoff;
}

TEST(ZoneRule, RulesAgreeWithGlibc) {
  const char* const rules[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "EST5EDT,M3.2.0,M11.1.0",
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",          // times before midnight
      "IST-2IDT,M3.4.4/26,M10.5.0",                 // a time past midnight of the next day
      "<+0330>-3:30<+0430>,J79/24,J263/24",         // Jn skips February 29
      "AAA-1:30:15BBB-2:45,59/1:02:03,300/167",     // n counts it; seconds; the longest time
      "<-01>1<+00>0,M3.5.0/0,M10.5.0/1",
  };
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz != nullptr ? oldTz : "";
  std::mt19937_64 rng(2038);
  for (const char* text : rules) {
    SCOPED_TRACE(text);
    auto rule = parsePosixRule(text);
    ASSERT_TRUE(rule);
    ASSERT_TRUE(rule->hasDst);
    setenv("TZ", text, 1);
    tzset();
    std::vector<int64_t> instants;
    // Each side of every change in a few years, and instants anywhere up to the year 9999.
    for (int64_t t : {int64_t{2147483648}, int64_t{4102444800}, int64_t{253370764800}}) {
      const int64_t stop = t + 3 * 366 * 86400;
      while (t < stop) {
        const ZoneInfo info = ruleInfo(*rule, t);
        ASSERT_LE(info.begin, t);
        ASSERT_GT(info.end, t);
        instants.insert(instants.end(), {info.begin, info.end - 1, info.end});
        t = info.end;
      }
    }
    for (int i = 0; i < 300; ++i) instants.push_back(std::uniform_int_distribution<int64_t>(0, 253402300799)(rng));
    for (int64_t t : instants) {
      ASSERT_EQ(ruleInfo(*rule, t).offset, GlibcRuleOffset(t)) << t;
    }
  }
  if (oldTz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ZoneRule, ParseRule) {
  auto plain = parsePosixRule("<+03>-3");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->hasDst);
  EXPECT_EQ(plain->stdOffset, 10800);
  EXPECT_EQ(ruleInfo(*plain, 253402300799).offset, 10800);

  auto berlin = parsePosixRule("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(berlin->stdOffset, 3600);
  EXPECT_EQ(berlin->dstOffset, 7200);  // one hour ahead when not given
  EXPECT_EQ(berlin->start.time, 7200);
  EXPECT_EQ(berlin->end.time, 10800);

  // Daylight saving time all year: each year's end meets the next year's start. (glibc reads the
  // first hours of each year as standard time, so it cannot judge this one.)
  auto always = parsePosixRule("EST5EDT,0/0,J365/25");
  ASSERT_TRUE(always);
  for (int64_t t : {int64_t{2177470799}, int64_t{2177470800}, int64_t{2177452800}, int64_t{2193000000}}) {
    EXPECT_EQ(ruleInfo(*always, t).offset, -14400) << t;
  }

  for (const char* bad : {"", "CE-1", "CET", "CET-25", "CET-1CEST", "CET-1CEST,M3.5.0", "CET-1CEST,M13.1.0,M10.5.0",
                          "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,J0,J365",
                          "CET-1CEST,0,366", "CET-1CEST,M3.5.0/168,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0x",
                          "<+1>-1<+2>,M3.5.0,M10.5.0", "<+01-1", "CET-1:60", "CET-1CEST-2:00:60,M3.5.0,M10.5.0"}) {
    EXPECT_FALSE(parsePosixRule(bad)) << bad;
  }
}

TEST(ZoneRule, NamesOutsideTheDatabaseFail) {
  for (const char* name : {"../../etc/passwd", "/etc/localtime", "Europe/../Europe/Berlin", "Europe/Berlin/"}) {
    auto zone = location(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_TRUE(zone.error().Is(ErrInvalidSchedule));
  }
}

}  // namespace
}  // namespace vantrel::scheduler
