// Zones of the host's time-zone database and the resolution of local clock times into instants,
// shared by schedules and maintenance windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/calendar.h"
#include "core/time.h"

namespace date {
class time_zone;
}

namespace vantrel::scheduler {

// The offset in force at an instant and the period [begin, end) in which it holds, in Unix
// seconds.
struct ZoneInfo {
  int64_t offset = 0;
  int64_t begin = INT64_MIN;
  int64_t end = INT64_MAX;
};

// The rule line that closes a zone file ("CET-1CEST,M3.5.0,M10.5.0/3"): it holds for every instant
// after the file's last explicit change, which the date library does not apply on its own.
struct PosixRule {
  // A day of the year: Jn (1..365, February 29 never counted), n (0..365) or Mm.w.d.
  struct Day {
    enum Kind { kJulian, kZeroBased, kMonthWeek } kind = kMonthWeek;
    int n = 0;  // Jn, n
    int month = 1, week = 1, weekday = 0;  // Mm.w.d
    int64_t time = 7200;  // seconds after local midnight, -167h..167h
  };
  int64_t stdOffset = 0;  // seconds east of UTC
  int64_t dstOffset = 0;
  bool hasDst = false;
  Day start, end;
};
std::optional<PosixRule> parsePosixRule(std::string_view text);
// The offset of a rule at an instant and the period around it in which it holds.
ZoneInfo ruleInfo(const PosixRule& rule, int64_t unixSeconds);

// The rule of a zone and the instant of the library's last change, from which on it applies.
struct ZoneTail {
  int64_t from = 0;
  PosixRule rule;
};

// A zone; without a database entry it is UTC.
struct Zone {
  const date::time_zone* tz = nullptr;
  const ZoneTail* tail = nullptr;  // set when the zone's file has a rule with daylight saving time

  ZoneInfo At(int64_t unixSeconds) const;
  // The instant with the offset in force at it.
  Time In(Time t) const;
};

// A local calendar date as days since 1970-01-01, with its fields (the core's civil-day
// arithmetic, in the scheduler's int fields).
struct CivilDate {
  int64_t days = 0;
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int weekday = 4;  // 0 Sunday
};
CivilDate civilFromDays(int64_t days);
int64_t daysFromCivil(int64_t year, int month, int day);

// Whether the name may be looked up in the zone database at all: relative names of letters,
// digits and "_-+." in segments that do not start with a dot, at most 255 bytes. A name from
// outside is never used as a path before it passes this.
bool PlausibleZoneName(std::string_view name);

// The zone of a schedule: blank means UTC, "UTC" and "Local" are accepted, every other name is
// looked up as stored. Unknown names fail with an error that is ErrInvalidSchedule.
Result<Zone> location(std::string_view name);
// The same lookup for maintenance windows: an empty or unknown name means UTC.
Zone locationOrUTC(std::string_view name);

// A local date (days since 1970-01-01) and clock time as an instant: the offset in force at the
// instant with the same digits in UTC is subtracted; when the result lies outside that offset's
// period, the offset in force at the result is subtracted instead. Gaps and repeats resolve by
// that rule alone.
Time resolveLocalTime(const Zone& zone, int64_t days, int hour, int minute);

}  // namespace vantrel::scheduler
