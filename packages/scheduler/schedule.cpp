/*
 * Checks job schedules, computes their next run and describes them in German; the schedule types
 * are cron, interval, hourly, daily, weekly, monthly and manual. Schedule::Validate checks the
 * time zone and then the fields of the chosen type, tagging each refusal with the field and the
 * problem. NextRun validates first, then hands off to one search per type. Cron text is parsed
 * into bitsets and searched minute by minute in local wall-clock time, one constant-offset period
 * of the zone at a time. Daily, weekly and monthly schedules step through local days and resolve
 * the hour and minute through the zone, and each search is bounded in length and in the instants
 * it accepts.
 */
#include "scheduler/schedule.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "core/decimal.h"
#include "core/field_refusal.h"
#include "core/text.h"
#include "scheduler/zone.h"

namespace vantrel::scheduler {

namespace {

// 1464 days × 1440 minutes: the cron search covers four years' worth of candidate minutes, and
// kCronYears and kCalendarDays name the same span in messages and in the day loop.
constexpr int64_t kCronCandidates = 2108160;  // 1464 days of minutes
constexpr int kCronYears = 4;
constexpr int kCalendarDays = 1464;
// The calendar arithmetic holds years up to 32767; searches stop well before.
constexpr int64_t kSearchLimitUnix = 800'000'000'000;

struct NamedValue {
  std::string_view name;
  int value;
};
// One table for all five fields, so "jan" in the weekday field is Monday.
constexpr std::array<NamedValue, 19> kNames{{
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6}, {"jul", 7},
    {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}, {"sun", 0}, {"mon", 1},
    {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6},
}};

struct Macro {
  std::string_view name;
  std::string_view expression;
};
// The whole trimmed text is swapped for the matching five-field expression before splitting;
// @weekly means Sunday at midnight.
constexpr std::array<Macro, 7> kMacros{{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

// Indexed by weekday number, 0 being Sunday, the same numbering matchesDay and the cron weekday
// field use.
constexpr std::array<std::string_view, 7> kWeekdayWords{"sonntags",   "montags",  "dienstags", "mittwochs",
                                                        "donnerstags", "freitags", "samstags"};

// Unicode white space: the ASCII spaces and controls, next line, the no-break spaces, the Ogham
// mark, the line and paragraph separators and U+2000 to U+200A. Fields separated by any of these
// still split.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Splits on runs of white-space runes and drops empty fields, so leading, trailing and repeated
// spaces do not change the count; for example " 0  5\t* * 1 " gives five fields.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A zero length from the decoder would stall the loop, so each step consumes at least one
    // byte.
    if (n == 0) n = 1;
    if (isSpaceRune(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Names are compared in lowercase against kNames before any number is tried. The number is parsed
// from the trimmed text, so "JAN" is 1 in any field.
Result<int64_t> parseCronValue(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  const std::string lower = ToLower(trimmed);
  for (const auto& n : kNames) {
    if (n.name == lower) return n.value;
  }
  if (auto v = ParseDecimalInteger(trimmed)) return *v;
  return Fail(Error(fmt::format("{} ist weder eine zahl noch ein bekannter name", Quote(trimmed))));
}

// Adds the field's values to `set`; the inner messages wrap no sentinel.
template <size_t N>
Status parseCronField(std::string_view text, int64_t lowest, int64_t highest, std::bitset<N>& set) {
  // Each comma-separated item is "*", a value or a low-high range, optionally followed by /step,
  // and every item adds its values to set.
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // An empty item, as in "1,,2" or after a trailing comma, is refused.
    if (item.empty()) return Fail(Error("leerer listeneintrag"));
    std::string_view base = item;
    int64_t step = 1;
    if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
      const std::string_view stepText = item.substr(slash + 1);
      auto parsed = ParseDecimalInteger(stepText);
      if (!parsed || *parsed <= 0) {
        return Fail(Error(fmt::format("die schrittweite {} ist keine positive zahl", Quote(stepText))));
      }
      step = *parsed;
      base = item.substr(0, slash);
    }
    // A bare "*" keeps the field's full range.
    int64_t low = lowest, high = highest;
    if (base != "*") {
      const size_t dash = base.find('-');
      VANTREL_ASSIGN_OR_RETURN(low, parseCronValue(base.substr(0, dash)));
      if (dash != std::string_view::npos) {
        VANTREL_ASSIGN_OR_RETURN(high, parseCronValue(base.substr(dash + 1)));
      } else {
        // A single value with a step runs to the field's end, so "5/15" in the minute field gives
        // 5, 20, 35 and 50; without a step it is the value alone.
        high = step == 1 ? low : highest;
      }
    }
    // Bounds are checked before any bit is set, so set.set receives only indices from lowest to
    // highest, which N must exceed.
    if (low < lowest || high > highest || high < low) {
      return Fail(Error(fmt::format("der bereich {}-{} liegt außerhalb von {}-{}", low, high, lowest, highest)));
    }
    // Stops before the sum could pass the highest value, so a huge step cannot wrap.
    for (int64_t v = low;; v += step) {
      set.set(static_cast<size_t>(v));
      // For example, 5 to 59 by 15 sets 50 and then stops, since 15 > 59 − 50.
      if (step > high - v) break;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return Ok();
}

struct CronField {
  std::string_view name;
  int lowest, highest;
};
// Field order and bounds; the weekday field accepts 7, which matches treats as Sunday.
constexpr std::array<CronField, 5> kFields{{
    {"minute", 0, 59}, {"stunde", 0, 23}, {"tag des monats", 1, 31}, {"monat", 1, 12}, {"wochentag", 0, 7}}};

// A refusal of the schedule's field, saying so for the caller's answer.
Error refusedField(const Error& err, std::string field, std::string problem, std::string minimum = {},
                   std::string maximum = {}) {
  // Attaches the field, the problem and the optional bounds to err; Minimum and Maximum stay empty
  // where the refusal has no range.
  return RefusingField(err, FieldRefusal{.Field = std::move(field), .Problem = std::move(problem),
                                         .Minimum = std::move(minimum), .Maximum = std::move(maximum)});
}

Status validateMinute(int minute) {
  if (minute < 0 || minute > 59) {
    return Fail(refusedField(Errorf("{}: {} ist keine minute", ErrInvalidSchedule, minute), "minute",
                             "out_of_range", "0", "59"));
  }
  return Ok();
}

Status validateHour(int hour) {
  if (hour < 0 || hour > 23) {
    return Fail(refusedField(Errorf("{}: {} ist keine stunde", ErrInvalidSchedule, hour), "hour",
                             "out_of_range", "0", "23"));
  }
  return Ok();
}

// Both tests always run; their failures become one error, the minute's first.
Status validateClock(int minute, int hour) {
  // For example, minute 60 with hour 24 gives one error whose text is both messages on two lines
  // and which wraps both errors.
  std::vector<Error> errs;
  if (auto st = validateMinute(minute); !st) errs.push_back(st.error());
  if (auto st = validateHour(hour); !st) errs.push_back(st.error());
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs.front());
  std::string text = errs[0].Message() + "\n" + errs[1].Message();
  return Fail(Error::Wrapping(std::move(text), std::move(errs)));
}

// For December, the next month is January of the following year.
int64_t firstOfNextMonth(const CivilDate& c) {
  return c.month == 12 ? daysFromCivil(c.year + 1, 1, 1) : daysFromCivil(c.year, c.month + 1, 1);
}

// The first local minute (minutes since 1970-01-01 on the wall clock) in [from, to] that the
// expression matches; none when there is none.
std::optional<int64_t> firstMatchingLocalMinute(const cronExpression& cron, int64_t from, int64_t to) {
  // nextMinute[i]: the first minute >= i in the set, 60 when none.
  std::array<int, 61> nextMinute{};
  // Slot 60 is the "none" sentinel, so nextMinute can be read at any start minute from 0 to 59
  // without a bounds test.
  nextMinute[60] = 60;
  for (int i = 59; i >= 0; --i) nextMinute[i] = cron.minutes.test(i) ? i : nextMinute[i + 1];
  // Local minutes are floored to days, so minutes before 1970 also fall on the right day.
  const int64_t firstDay = FloorDiv(from, 1440), lastDay = FloorDiv(to, 1440);
  for (int64_t d = firstDay; d <= lastDay; ++d) {
    const CivilDate c = civilFromDays(d);
    if (!cron.months.test(c.month)) {
      // Nothing this month: on to its last day.
      d = firstOfNextMonth(c) - 1;
      continue;
    }
    if (!cron.matches(c.month, c.day, c.weekday, -1, -1)) continue;
    // Only the first and the last day are cut to [from, to]; days in between run from minute 0 to
    // 1439.
    const int startOfDay = d == firstDay ? static_cast<int>(from - d * 1440) : 0;
    const int endOfDay = d == lastDay ? static_cast<int>(to - d * 1440) : 1439;
    for (int h = startOfDay / 60; h <= endOfDay / 60; ++h) {
      if (!cron.hours.test(h)) continue;
      // Only the first hour starts at from's minute; later hours take their first set minute. For
      // example, from 01:30 with minutes {0, 45} gives 01:45, or 02:00 when hour 1 is not set and
      // hour 2 is.
      const int m = nextMinute[h == startOfDay / 60 ? startOfDay % 60 : 0];
      if (m == 60) continue;
      const int idx = h * 60 + m;
      // Going past endOfDay can only happen in the last hour of the last day, after which nothing
      // is in range.
      if (idx > endOfDay) return std::nullopt;
      return d * 1440 + idx;
    }
  }
  return std::nullopt;
}

Result<Time> nextCronRun(const Schedule& s, const Zone& zone, Time t) {
  // NextRun has already validated the expression, so this parse only rebuilds the bitsets.
  VANTREL_ASSIGN_OR_RETURN(const cronExpression cron, parseCronExpression(s.CronExpression));
  // Candidates are whole UTC minutes from the minute after t's; the wall clock is read per
  // period of constant offset, in which it advances with the candidates one to one.
  const int64_t first = FloorDiv(t.Unix(), 60) * 60 + 60;
  if (first > kSearchLimitUnix || first < -kSearchLimitUnix) {
    return Fail(Errorf("{}: der ausdruck {} ergibt in den nächsten {} jahren keinen zeitpunkt", ErrNoNextRun,
                       Quote(s.CronExpression), kCronYears));
  }
  const int64_t limit = first + kCronCandidates * 60;  // exclusive
  int64_t c = first;
  while (c < limit) {
    // info.end bounds the period of constant offset that holds c; the search within it is cut at
    // limit.
    const ZoneInfo info = zone.At(c);
    const int64_t periodEnd = std::min(info.end, limit);
    // The last whole minute strictly before the period ends.
    const int64_t lastCandidate = FloorDiv(periodEnd - 1, 60) * 60;
    // The offset in minutes, so that local minute = UTC minute + shift; +2 h gives 120.
    const int64_t shift = FloorDiv(info.offset, 60);
    if (auto m = firstMatchingLocalMinute(cron, c / 60 + shift, lastCandidate / 60 + shift)) {
      // Back to UTC with the same shift. Earlier periods are searched first, so a wall time
      // repeated when the clocks go back yields its first occurrence, and a wall time that falls
      // in a gap is never produced.
      const int64_t result = (*m - shift) * 60;
      return zone.In(Time::FromUnix(result));
    }
    // Resume at the first minute of the next period.
    c = lastCandidate + 60;
  }
  return Fail(Errorf("{}: der ausdruck {} ergibt in den nächsten {} jahren keinen zeitpunkt", ErrNoNextRun,
                     Quote(s.CronExpression), kCronYears));
}

// The first of the month, plus one month, minus one day.
int daysInMonthOf(const CivilDate& c) { return civilFromDays(firstOfNextMonth(c) - 1).day; }

// Compares weekdays and month days with the civil date. A month day of -1 matches the last day,
// such as the 28th in February 2026, while 31 has no match in shorter months. Any other type
// matches no day.
bool matchesDay(const Schedule& s, const CivilDate& c) {
  if (s.ScheduleType == ScheduleTypeDaily) return true;
  if (s.ScheduleType == ScheduleTypeWeekly) {
    for (int w : s.Weekdays) {
      if (w == c.weekday) return true;
    }
    return false;
  }
  if (s.ScheduleType == ScheduleTypeMonthly) {
    for (int d : s.MonthDays) {
      if (d == c.day) return true;
      if (d == -1 && daysInMonthOf(c) == c.day) return true;
    }
  }
  return false;
}

CivilDate localDate(const Zone& zone, Time t) {
  // The local date uses the offset in force at t itself.
  const int64_t local = t.Unix() + zone.At(t.Unix()).offset;
  return civilFromDays(FloorDiv(local, 86400));
}

Error calendarExhausted() {
  return Errorf("{}: in den nächsten {} tagen gibt es keinen passenden zeitpunkt", ErrNoNextRun, kCalendarDays);
}

Result<Time> nextCalendarRun(const Schedule& s, const Zone& zone, Time t) {
  // Instants beyond the limit get the exhausted error without any search.
  if (t.Unix() > kSearchLimitUnix || t.Unix() < -kSearchLimitUnix) return Fail(calendarExhausted());
  // Day 0 is the resolved local midnight of t's date, which a gap at midnight may move.
  const Time day0 = resolveLocalTime(zone, localDate(zone, t).days, 0, 0);
  const int64_t base = localDate(zone, day0).days;
  // Checks 1465 local days, offsets 0 through 1464, starting with t's own day so that a run later
  // on that day is found.
  for (int64_t offset = 0; offset <= kCalendarDays; ++offset) {
    const CivilDate c = civilFromDays(base + offset);
    if (!matchesDay(s, c)) continue;
    const Time run = resolveLocalTime(zone, c.days, s.Hour, s.Minute);
    // Strictly after t: a run at exactly t is passed over in favour of the next matching day.
    if (run > t) return run;
  }
  return Fail(calendarExhausted());
}

// For example, local 10:40 with Minute 15 gives 10:15, which is not after t, so one hour is added
// to give 11:15; at 10:05 the answer is 10:15.
Time nextHourlyRun(const Schedule& s, const Zone& zone, Time t) {
  const int64_t local = t.Unix() + zone.At(t.Unix()).offset;
  const int64_t days = FloorDiv(local, 86400);
  const int hour = static_cast<int>(FloorDiv(local - days * 86400, 3600));
  const Time candidate = resolveLocalTime(zone, days, hour, s.Minute);
  if (candidate > t) return candidate;
  // One elapsed hour after the candidate, expressed in the zone.
  return zone.In(candidate.Add(std::chrono::hours(1)));
}

std::string formatWeekdays(const std::vector<int>& weekdays) {
  std::string out;
  for (size_t i = 0; i < weekdays.size(); ++i) {
    if (i > 0) out += ", ";
    const int w = weekdays[i];
    // Out-of-range entries only reach here from schedules that do not validate.
    out += w >= 0 && w < 7 ? std::string(kWeekdayWords[w]) : fmt::format("{}", w);
  }
  return out;
}

std::string formatMonthDays(const std::vector<int>& days) {
  std::string out;
  for (size_t i = 0; i < days.size(); ++i) {
    if (i > 0) out += " und ";
    // -1 reads as the last day of the month; any other value reads as "am N.".
    out += days[i] == -1 ? std::string("am letzten Tag des Monats") : fmt::format("am {}.", days[i]);
  }
  return out;
}

std::string formatDuration(vantrel::Duration d) {
  using namespace std::chrono;
  const int64_t n = d.count();
  constexpr int64_t kMinute = 60'000'000'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  // Counts are in nanoseconds and the largest whole unit wins: 48 h reads "2 Tage" and 90 min "90
  // Minuten". Anything under a minute, or not a whole number of minutes, goes to FormatDuration.
  if (n >= kDay && n % kDay == 0) return fmt::format("{} Tage", n / kDay);
  if (n >= kHour && n % kHour == 0) return fmt::format("{} Stunden", n / kHour);
  if (n >= kMinute && n % kMinute == 0) return fmt::format("{} Minuten", n / kMinute);
  return FormatDuration(d);
}

}  // namespace

bool cronExpression::matches(int month, int day, int weekday, int hour, int minute) const {
  // Negative hour and minute test only the date.
  if (minute >= 0 && !minutes.test(minute)) return false;
  if (hour >= 0 && !hours.test(hour)) return false;
  if (!months.test(month)) return false;
  // A 7 in the weekday field also matches Sunday, weekday 0.
  const bool weekdayMatch = weekdays.test(weekday) || (weekday == 0 && weekdays.test(7));
  const bool monthDayMatch = monthDays.test(day);
  // When both day fields are restricted, either may match, so "0 0 1 * 1" runs on the 1st and on
  // Mondays. When only one is restricted, the other has its full range set and the AND reduces to
  // the restricted one.
  if (monthDayRestricted && weekdayRestricted) return weekdayMatch || monthDayMatch;
  return weekdayMatch && monthDayMatch;
}

Result<cronExpression> parseCronExpression(std::string_view expression) {
  const std::string_view trimmed = TrimSpace(expression);
  if (trimmed.empty()) return Fail(Errorf("{}: der cron-ausdruck ist leer", ErrInvalidSchedule));
  // The whole text is lowercased, so macros and names match in any case.
  std::string text = ToLower(trimmed);
  for (const auto& m : kMacros) {
    // A macro must be the entire trimmed expression.
    if (m.name == text) {
      text = std::string(m.expression);
      break;
    }
  }
  const std::vector<std::string_view> fields = splitFields(text);
  // Exactly five fields are accepted; any other count is refused, and the error reports how many
  // were given.
  if (fields.size() != kFields.size()) {
    return Fail(Errorf("{}: ein cron-ausdruck braucht {} felder (minute stunde tag monat wochentag), angegeben waren {}",
                       ErrInvalidSchedule, kFields.size(), fields.size()));
  }
  cronExpression cron;
  for (size_t i = 0; i < fields.size(); ++i) {
    Status st;
    switch (i) {
      case 0: st = parseCronField(fields[i], kFields[i].lowest, kFields[i].highest, cron.minutes); break;
      case 1: st = parseCronField(fields[i], kFields[i].lowest, kFields[i].highest, cron.hours); break;
      case 2: st = parseCronField(fields[i], kFields[i].lowest, kFields[i].highest, cron.monthDays); break;
      case 3: st = parseCronField(fields[i], kFields[i].lowest, kFields[i].highest, cron.months); break;
      default: st = parseCronField(fields[i], kFields[i].lowest, kFields[i].highest, cron.weekdays); break;
    }
    if (!st) {
      // The error quotes the field's text, names the field and carries the inner message under
      // ErrInvalidSchedule.
      return Fail(Errorf("{}: das feld {} ({}) ist unbrauchbar: {}", ErrInvalidSchedule, Quote(fields[i]),
                         kFields[i].name, st.error().Message()));
    }
  }
  cron.monthDayRestricted = fields[2] != "*";
  cron.weekdayRestricted = fields[4] != "*";
  return cron;
}

Status Schedule::Validate() const {
  // The zone is checked first, for every type, manual included.
  if (auto zone = location(TimeZone); !zone) return Fail(refusedField(zone.error(), "time_zone", "unknown_value"));
  const std::string& type = ScheduleType;
  if (type == ScheduleTypeCron) {
    if (auto cron = parseCronExpression(CronExpression); !cron) {
      return Fail(refusedField(cron.error(), "cron_expression", "invalid_value"));
    }
    return Ok();
  }
  // Daily, weekly and monthly schedules check both hour and minute; hourly ones check only the
  // minute.
  if (type == ScheduleTypeDaily) return validateClock(Minute, Hour);
  if (type == ScheduleTypeHourly) return validateMinute(Minute);
  if (type == ScheduleTypeManual) return Ok();
  if (type == ScheduleTypeWeekly) {
    if (Weekdays.empty()) {
      return Fail(refusedField(
          Errorf("{}: ein wöchentlicher zeitplan braucht mindestens einen wochentag", ErrInvalidSchedule), "weekdays",
          "missing"));
    }
    for (int w : Weekdays) {
      if (w < 0 || w > 6) {
        return Fail(refusedField(Errorf("{}: {} ist kein wochentag", ErrInvalidSchedule, w), "weekdays",
                                 "out_of_range", "0", "6"));
      }
    }
    return validateClock(Minute, Hour);
  }
  if (type == ScheduleTypeMonthly) {
    if (MonthDays.empty()) {
      return Fail(refusedField(Errorf("{}: ein monatlicher zeitplan braucht mindestens einen tag", ErrInvalidSchedule),
                               "month_days", "missing"));
    }
    for (int d : MonthDays) {
      // -1 is the only value outside 1 to 31 that passes.
      if (d != -1 && (d < 1 || d > 31)) {
        return Fail(refusedField(
            Errorf("{}: {} ist kein tag des monats (-1 bedeutet letzter tag)", ErrInvalidSchedule, d), "month_days",
            "invalid_value"));
      }
    }
    return validateClock(Minute, Hour);
  }
  if (type == ScheduleTypeInterval) {
    // Intervals below kShortestIntervalSeconds are refused, and the refusal carries both interval
    // limits in seconds.
    if (Interval < std::chrono::seconds(kShortestIntervalSeconds)) {
      return Fail(refusedField(Errorf("{}: der abstand muss mindestens {} betragen, angegeben war {}",
                                      ErrInvalidSchedule, FormatDuration(std::chrono::seconds(kShortestIntervalSeconds)),
                                      FormatDuration(Interval)),
                               "interval", "out_of_range", std::to_string(kShortestIntervalSeconds),
                               std::to_string(kLongestIntervalSeconds)));
    }
    return Ok();
  }
  // Any other type string is refused as unknown, naming the field "type".
  return Fail(
      refusedField(Errorf("{}: die art {} ist unbekannt", ErrInvalidSchedule, Quote(type)), "type", "unknown_value"));
}

Result<Time> Schedule::NextRun(Time t) const {
  // Because validation runs first, each search below can count on a known zone, a parseable cron
  // text and fields in range.
  VANTREL_TRY(Validate());
  if (ScheduleType == ScheduleTypeManual) return Fail(ErrNoNextRun);
  VANTREL_ASSIGN_OR_RETURN(const Zone zone, location(TimeZone));
  // Interval schedules add the interval to t directly, with no search and no bound.
  if (ScheduleType == ScheduleTypeInterval) return zone.In(t.Add(Interval));
  if (ScheduleType == ScheduleTypeHourly) {
    // Hourly schedules share the calendar search's bound and error.
    if (t.Unix() > kSearchLimitUnix || t.Unix() < -kSearchLimitUnix) return Fail(calendarExhausted());
    return nextHourlyRun(*this, zone, t);
  }
  if (ScheduleType == ScheduleTypeCron) return nextCronRun(*this, zone, t);
  // Daily, weekly and monthly schedules share the day-by-day search.
  return nextCalendarRun(*this, zone, t);
}

std::string Schedule::Describe() const {
  // The zone is shown only when set; the manual and interval descriptions leave it out.
  const std::string suffix = TimeZone.empty() ? std::string() : fmt::format(" ({})", TimeZone);
  const std::string& type = ScheduleType;
  if (type == ScheduleTypeManual) return "nur auf Anforderung";
  if (type == ScheduleTypeInterval) return "alle " + formatDuration(Interval);
  if (type == ScheduleTypeHourly) return fmt::format("stündlich zur Minute {:02d}{}", Minute, suffix);
  if (type == ScheduleTypeDaily) return fmt::format("täglich um {:02d}:{:02d} Uhr{}", Hour, Minute, suffix);
  if (type == ScheduleTypeWeekly) {
    return fmt::format("{} um {:02d}:{:02d} Uhr{}", formatWeekdays(Weekdays), Hour, Minute, suffix);
  }
  if (type == ScheduleTypeMonthly) {
    return fmt::format("{} um {:02d}:{:02d} Uhr{}", formatMonthDays(MonthDays), Hour, Minute, suffix);
  }
  if (type == ScheduleTypeCron) return fmt::format("nach Cron-Ausdruck {}{}", Quote(CronExpression), suffix);
  return "unbekannter Zeitplan";
}

}  // namespace vantrel::scheduler
