// NextRun against a plain minute-by-minute walk over elapsed time, which reads every candidate's
// wall clock from the zone database on its own. Random expressions, zones with 60- and 30-minute
// changes, and instants around those changes.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <string>

#include "scheduler/schedule.h"

namespace vantrel::scheduler {
namespace {

const char* const kZones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "UTC"};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The zone files write their changes out to 2037 only; from 2038 on the walk reads offsets from
// glibc, which follows the files' closing rule on its own. Changes fall on whole quarter hours.
constexpr int64_t kRuleOnly = int64_t{1} << 31;  // 2038-01-19

int64_t GlibcOffset(const date::time_zone* zone, int64_t s) {
  static const date::time_zone* current = nullptr;
  if (current != zone) {
    setenv("TZ", (":" + std::string(zone->name())).c_str(), 1);
    tzset();
    current = zone;
  }
  const time_t t = static_cast<time_t>(s);
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

int64_t OffsetAt(const date::time_zone* zone, int64_t s) {
  if (s >= kRuleOnly) return GlibcOffset(zone, s);
  return zone->get_info(date::sys_seconds{std::chrono::seconds{s}}).offset.count();
}

// The zone's offset for one instant, remembering the period it holds for so that the walk stays
// fast; every candidate still reads its own offset.
struct OffsetReader {
  const date::time_zone* zone;
  date::sys_info info{};
  bool have = false;
  int64_t block = INT64_MIN, blockOffset = 0;
  int64_t At(int64_t s) {
    if (s >= kRuleOnly) {
      if (FloorDiv(s, 900) != block) {
        block = FloorDiv(s, 900);
        blockOffset = GlibcOffset(zone, s);
      }
      return blockOffset;
    }
    const date::sys_seconds t{std::chrono::seconds{s}};
    if (!have || t < info.begin || t >= info.end) {
      info = zone->get_info(t);
      have = true;
    }
    return info.offset.count();
  }
};

struct Wall {
  int64_t days;
  int month, day, weekday, hour, minute;
};

Wall WallAt(int64_t local) {
  Wall w{};
  w.days = FloorDiv(local, 86400);
  const date::sys_days sd{date::days{w.days}};
  const date::year_month_day ymd{sd};
  w.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  w.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  w.weekday = static_cast<int>(date::weekday{sd}.c_encoding());
  const int64_t sec = local - w.days * 86400;
  w.hour = static_cast<int>(sec / 3600);
  w.minute = static_cast<int>(sec / 60 % 60);
  return w;
}

// Every minute after t for 1464 days; none when nothing matches.
std::optional<int64_t> ReferenceCron(const cronExpression& cron, const date::time_zone* zone, int64_t t) {
  OffsetReader reader{zone};
  const int64_t first = FloorDiv(t, 60) * 60 + 60;
  Wall day{};
  day.days = INT64_MIN;
  for (int64_t i = 0; i < 2108160; ++i) {
    const int64_t c = first + i * 60;
    const int64_t local = c + reader.At(c);
    // The date's fields are worked out once per local day.
    if (FloorDiv(local, 86400) != day.days) day = WallAt(local);
    const int64_t sec = local - day.days * 86400;
    if (cron.matches(day.month, day.day, day.weekday, static_cast<int>(sec / 3600), static_cast<int>(sec / 60 % 60))) {
      return c;
    }
  }
  return std::nullopt;
}

// The local clock time as an instant: the offset at the same digits in UTC, or, when the result
// falls outside that offset's period, the offset at the result.
int64_t Resolve(const date::time_zone* zone, int64_t days, int hour, int minute) {
  const int64_t digits = days * 86400 + hour * 3600 + minute * 60;
  const int64_t offset = OffsetAt(zone, digits);
  const int64_t r = digits - offset;
  // Periods last months, so another offset at the result means another period.
  const int64_t there = OffsetAt(zone, r);
  return there == offset ? r : digits - there;
}

bool DayMatches(const Schedule& s, const Wall& w) {
  if (s.ScheduleType == "daily") return true;
  if (s.ScheduleType == "weekly") return std::find(s.Weekdays.begin(), s.Weekdays.end(), w.weekday) != s.Weekdays.end();
  for (int d : s.MonthDays) {
    if (d == w.day) return true;
    if (d == -1 && WallAt((w.days + 1) * 86400).day == 1) return true;
  }
  return false;
}

// Every minute after t: is it the resolved run time of a matching date near its own?
std::optional<int64_t> ReferenceCalendar(const Schedule& s, const date::time_zone* zone, int64_t t) {
  OffsetReader reader{zone};
  std::map<int64_t, std::optional<int64_t>> runOfDay;
  const int64_t first = FloorDiv(t, 60) * 60 + 60;
  for (int64_t i = 0; i < 1464 * 1440; ++i) {
    const int64_t c = first + i * 60;
    const int64_t today = FloorDiv(c + reader.At(c), 86400);
    for (int64_t d = today - 1; d <= today + 1; ++d) {
      auto [it, added] = runOfDay.try_emplace(d);
      if (added && DayMatches(s, WallAt(d * 86400))) it->second = Resolve(zone, d, s.Hour, s.Minute);
      if (it->second == c) return c;
    }
    if (runOfDay.size() > 8) runOfDay.erase(runOfDay.begin());
  }
  return std::nullopt;
}

std::string RandomField(std::mt19937_64& rng, int lo, int hi, bool names) {
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  switch (pick(0, names ? 6 : 5)) {
    case 0: return "*";
    case 1: return std::to_string(pick(lo, hi));
    case 2: {
      const int a = pick(lo, hi);
      return std::to_string(a) + "-" + std::to_string(pick(a, hi));
    }
    case 3: return "*/" + std::to_string(pick(1, hi - lo + 1));
    case 4: {
      const int a = pick(lo, hi);
      return std::to_string(a) + "-" + std::to_string(pick(a, hi)) + "/" + std::to_string(pick(1, 5));
    }
    case 5: return std::to_string(pick(lo, hi)) + "," + std::to_string(pick(lo, hi));
    default: {
      static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
      static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
      return hi == 12 ? kMonths[pick(0, 11)] : kDays[pick(0, 6)];
    }
  }
}

// The instants of 2040 at which glibc gives the zone another offset, looked for quarter-hourly.
const std::vector<int64_t>& ChangesIn2040(const date::time_zone* zone) {
  static std::map<const date::time_zone*, std::vector<int64_t>> found;
  auto [it, added] = found.try_emplace(zone);
  if (added) {
    int64_t previous = GlibcOffset(zone, 2208988800);  // 2040-01-01
    for (int64_t t = 2208988800 + 900; t < 2240611200; t += 900) {
      const int64_t offset = GlibcOffset(zone, t);
      if (offset != previous) it->second.push_back(t);
      previous = offset;
    }
  }
  return it->second;
}

// Instants around the zone's changes between 2024 and 2031 and in 2040, and one anywhere.
std::vector<int64_t> Instants(const date::time_zone* zone, std::mt19937_64& rng, int count = 12) {
  std::vector<int64_t> out;
  date::sys_seconds t{std::chrono::seconds{1704067200}};  // 2024-01-01
  const date::sys_seconds end{std::chrono::seconds{1956528000}};  // 2032-01-01
  while (t < end) {
    const auto info = zone->get_info(t);
    if (info.end >= end) break;
    out.push_back(info.end.time_since_epoch().count());
    t = info.end;
  }
  if (out.empty()) out.push_back(1790000000);
  std::vector<int64_t> picked;
  for (int i = 0; i < count; ++i) {
    const int64_t change = out[std::uniform_int_distribution<size_t>(0, out.size() - 1)(rng)];
    // Within two days of the change, to the second.
    picked.push_back(change + std::uniform_int_distribution<int64_t>(-2 * 86400, 2 * 86400)(rng));
  }
  // Two near the changes of 2040, which only the closing rule of the zone file gives.
  const std::vector<int64_t>& later = ChangesIn2040(zone);
  for (int i = 0; i < 2 && !later.empty(); ++i) {
    const int64_t change = later[std::uniform_int_distribution<size_t>(0, later.size() - 1)(rng)];
    picked.push_back(change + std::uniform_int_distribution<int64_t>(-2 * 86400, 2 * 86400)(rng));
  }
  picked.push_back(std::uniform_int_distribution<int64_t>(0, 4102444800)(rng));  // 1970..2100
  return picked;
}

TEST(NextRunReference, CronMatchesMinuteByMinute) {
  std::mt19937_64 rng(20261214);
  int compared = 0;
  for (const char* zoneName : kZones) {
    const date::time_zone* zone = date::locate_zone(zoneName);
    for (int e = 0; e < 25; ++e) {
      std::string expr = RandomField(rng, 0, 59, false) + " " + RandomField(rng, 0, 23, false) + " " +
                         RandomField(rng, 1, 31, false) + " " + RandomField(rng, 1, 12, true) + " " +
                         RandomField(rng, 0, 7, true);
      // Mostly daily patterns, which meet the changes' hours; the rest as drawn.
      if (e % 2 == 0) expr = RandomField(rng, 0, 59, false) + " " + RandomField(rng, 0, 23, false) + " * * *";
      Schedule s;
      s.ScheduleType = "cron";
      s.CronExpression = expr;
      s.TimeZone = zoneName;
      auto cron = parseCronExpression(expr);
      ASSERT_TRUE(cron) << expr;
      for (int64_t t : Instants(zone, rng, e % 2 == 0 ? 12 : 5)) {
        SCOPED_TRACE(std::string(zoneName) + " " + expr + " after " + std::to_string(t));
        const auto want = ReferenceCron(*cron, zone, t);
        auto got = s.NextRun(Time::FromUnix(t, 250000000));
        ++compared;
        if (!want) {
          ASSERT_FALSE(got);
          EXPECT_TRUE(got.error().Is(ErrNoNextRun));
          continue;
        }
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->Unix(), *want);
        EXPECT_EQ(got->Nanosecond(), 0);
        EXPECT_EQ(got->Offset(), OffsetAt(zone, *want));
      }
    }
  }
  // Expressions that never match, or seldom, cost the whole walk.
  for (const char* expr : {"0 0 30 2 *", "0 0 29 2 *", "0 0 31 4,6 *", "30 2 31 * 7"}) {
    Schedule s;
    s.ScheduleType = "cron";
    s.CronExpression = expr;
    s.TimeZone = "Australia/Lord_Howe";
    const date::time_zone* zone = date::locate_zone(s.TimeZone);
    const int64_t t = 1790000000;
    const auto want = ReferenceCron(*parseCronExpression(expr), zone, t);
    auto got = s.NextRun(Time::FromUnix(t));
    ASSERT_EQ(got.has_value(), want.has_value()) << expr;
    if (want) {
      EXPECT_EQ(got->Unix(), *want) << expr;
    }
  }
  EXPECT_GT(compared, 800);
}

TEST(NextRunReference, CalendarMatchesMinuteByMinute) {
  std::mt19937_64 rng(1412);
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  for (const char* zoneName : kZones) {
    const date::time_zone* zone = date::locate_zone(zoneName);
    for (int e = 0; e < 12; ++e) {
      Schedule s;
      s.ScheduleType = e % 3 == 0 ? "daily" : e % 3 == 1 ? "weekly" : "monthly";
      // Hours 0..3 meet the changes of all three zones.
      s.Hour = e < 8 ? pick(0, 3) : pick(0, 23);
      s.Minute = pick(0, 3) * 15 + (e % 2 ? pick(0, 14) : 0);
      s.TimeZone = zoneName;
      for (int i = pick(1, 3); i > 0; --i) s.Weekdays.push_back(pick(0, 6));
      for (int i = pick(1, 3); i > 0; --i) s.MonthDays.push_back(pick(0, 4) == 0 ? -1 : pick(1, 31));
      for (int64_t t : Instants(zone, rng)) {
        SCOPED_TRACE(s.Describe() + " after " + std::to_string(t));
        const auto want = ReferenceCalendar(s, zone, t);
        ASSERT_TRUE(want);
        auto got = s.NextRun(Time::FromUnix(t, 999999999));
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->Unix(), *want);
        EXPECT_EQ(got->Offset(), OffsetAt(zone, *want));
      }
    }
  }
}

TEST(NextRunReference, IntervalIsElapsedTime) {
  std::mt19937_64 rng(7);
  for (const char* zoneName : kZones) {
    const date::time_zone* zone = date::locate_zone(zoneName);
    for (int64_t t : Instants(zone, rng)) {
      Schedule s;
      s.ScheduleType = "interval";
      s.Interval = std::chrono::minutes(std::uniform_int_distribution<int>(1, 3000)(rng));
      s.TimeZone = zoneName;
      auto got = s.NextRun(Time::FromUnix(t, 5));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Sub(Time::FromUnix(t, 5)), s.Interval);
      EXPECT_EQ(got->Offset(), OffsetAt(zone, got->Unix()));
    }
  }
}

}  // namespace
}  // namespace vantrel::scheduler
