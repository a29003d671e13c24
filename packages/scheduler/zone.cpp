#include "scheduler/zone.h"

#include <date/date.h>
#include <date/tz.h>

#include <exception>
#include <limits>
#include <string>

#include "core/text.h"
#include "scheduler/schedule.h"

namespace vantrel::scheduler {

namespace {

// The database's instants are seconds; keep every query well inside what its arithmetic holds.
constexpr int64_t kQueryLimit = int64_t{1} << 50;

int64_t clampQuery(int64_t s) { return s > kQueryLimit ? kQueryLimit : (s < -kQueryLimit ? -kQueryLimit : s); }

}  // namespace

ZoneInfo Zone::At(int64_t unixSeconds) const {
  if (tz == nullptr) return {};
  const auto info = tz->get_info(date::sys_seconds{std::chrono::seconds{clampQuery(unixSeconds)}});
  ZoneInfo out;
  out.offset = info.offset.count();
  out.begin = info.begin.time_since_epoch().count();
  out.end = info.end.time_since_epoch().count();
  // The first and last periods are open-ended.
  if (out.begin <= -kQueryLimit) out.begin = INT64_MIN;
  if (out.end >= kQueryLimit) out.end = INT64_MAX;
  return out;
}

Time Zone::In(Time t) const { return t.WithOffset(static_cast<int32_t>(At(t.Unix()).offset)); }

CivilDate civilFromDays(int64_t days) {
  const date::sys_days sd{date::days{days}};
  const date::year_month_day ymd{sd};
  CivilDate c;
  c.days = days;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.weekday = static_cast<int>(date::weekday{sd}.c_encoding());
  return c;
}

int64_t daysFromCivil(int64_t year, int month, int day) {
  const date::year_month_day ymd{date::year{static_cast<int>(year)}, date::month{static_cast<unsigned>(month)},
                                 date::day{1}};
  return date::sys_days{ymd}.time_since_epoch().count() + (day - 1);
}

Result<Zone> location(std::string_view name) {
  if (TrimSpace(name).empty() || name == "UTC") return Zone{};
  try {
    if (name == "Local") {
      try {
        return Zone{date::current_zone()};
      } catch (const std::exception&) {
        return Zone{};  // a host without a local zone runs on UTC
      }
    }
    return Zone{date::locate_zone(name)};
  } catch (const std::exception& e) {
    return Fail(Errorf("{}: die zeitzone {} ist unbekannt: {}", ErrInvalidSchedule, Quote(name), e.what()));
  }
}

Zone locationOrUTC(std::string_view name) {
  auto zone = location(name);
  return zone ? *zone : Zone{};
}

Time resolveLocalTime(const Zone& zone, int64_t days, int hour, int minute) {
  const int64_t digits = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60;
  const ZoneInfo first = zone.At(digits);
  int64_t unix = digits - first.offset;
  int64_t offset = first.offset;
  if (unix < first.begin || unix >= first.end) {
    offset = zone.At(unix).offset;
    unix = digits - offset;
  }
  return Time::FromUnix(unix).WithOffset(static_cast<int32_t>(zone.At(unix).offset));
}

}  // namespace vantrel::scheduler
