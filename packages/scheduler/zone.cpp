/*
 * Time zone lookups for schedules and windows. Names are resolved through the date library's tz
 * database. For zones whose compiled file ends in a daylight-saving rule line, that line is read
 * once and answers for instants from the period the database reports at the query bound onward;
 * earlier instants go to the database. Zone::At returns the offset and its half-open period, with
 * queries clamped to a bound. resolveLocalTime turns a local date and clock time into an instant
 * using up to three such lookups.
 */
#include "scheduler/zone.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "core/text.h"
#include "scheduler/schedule.h"

namespace vantrel::scheduler {

namespace {

// The database's instants are seconds; keep every query well inside what its arithmetic holds.
constexpr int64_t kQueryLimit = int64_t{1} << 50;

// Bounds a query to ±2^50 seconds; Zone::At treats periods reaching the bound as open-ended.
int64_t clampQuery(int64_t s) { return s > kQueryLimit ? kQueryLimit : (s < -kQueryLimit ? -kQueryLimit : s); }

// The instant of a rule's day and time in year y, read on a clock running at utoff.
int64_t ruleInstant(const PosixRule::Day& d, int64_t y, int64_t utoff) {
  int64_t day = 0;
  if (d.kind == PosixRule::Day::kJulian) {
    // Jn counts 1..365 and never 29 February, so from day 60 on a leap year adds one: J60 is
    // always 1 March.
    day = DaysFromCivil(y, 1, 1) + d.n - 1 + (IsLeapYear(y) && d.n >= 60 ? 1 : 0);
  } else if (d.kind == PosixRule::Day::kZeroBased) {
    // The zero-based form does count 29 February, so in a leap year 59 is 29 February and in other
    // years 1 March.
    day = DaysFromCivil(y, 1, 1) + d.n;
  } else {
    const int64_t first = DaysFromCivil(y, d.month, 1);
    const int64_t next = d.month == 12 ? DaysFromCivil(y + 1, 1, 1) : DaysFromCivil(y, d.month + 1, 1);
    const int64_t firstWeekday = CivilFromDays(first).weekday;
    // Mm.w.d takes the first weekday d in the month, then w-1 weeks on. For a March whose 1st is a
    // Wednesday (3) and d = 0: (0 - 3 + 7) % 7 = 4 gives the 5th; w = 5 adds 28 to reach 2 April,
    // which the loop pulls back to 26 March.
    day = first + (d.weekday - firstWeekday + 7) % 7 + int64_t{d.week - 1} * 7;
    while (day >= next) day -= 7;  // week 5 means the last such weekday
  }
  // Rule times are local clock seconds and may pass the day's end; subtracting the offset in force
  // before the change gives the instant.
  return day * 86400 + d.time - utoff;
}

// A cursor over the rule text.
struct RuleReader {
  std::string_view s;
  size_t i = 0;
  bool atEnd() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  std::optional<int64_t> number(int64_t max) {
    const size_t begin = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - begin < 4) v = v * 10 + (s[i++] - '0');
    if (i == begin || v > max) return std::nullopt;
    return v;
  }
  bool name() {
    size_t n = 0;
    // Quoted form: letters, digits, + and -, at least three of them, then the closing >.
    if (take('<')) {
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) != 0 || s[i] == '+' || s[i] == '-')) {
        ++i;
        ++n;
      }
      return take('>') && n >= 3;
    }
    // Unquoted form: at least three letters.
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])) != 0) {
      ++i;
      ++n;
    }
    return n >= 3;
  }
  // [+-]hh[:mm[:ss]] with hours up to maxHours.
  std::optional<int64_t> clock(int64_t maxHours) {
    int64_t sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    auto h = number(maxHours);
    if (!h) return std::nullopt;
    int64_t v = *h * 3600;
    if (take(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      v += *m * 60;
      if (take(':')) {
        auto sec = number(59);
        if (!sec) return std::nullopt;
        v += *sec;
      }
    }
    // The value keeps the text's sign; parsePosixRule decides what that sign means.
    return sign * v;
  }
  std::optional<PosixRule::Day> day() {
    PosixRule::Day d;
    // Accepts J1..J365, Mm.w.d with month 1..12, week 1..5 and weekday 0..6, or a plain 0..365.
    if (take('J')) {
      auto n = number(365);
      if (!n || *n < 1) return std::nullopt;
      d.kind = PosixRule::Day::kJulian;
      d.n = static_cast<int>(*n);
    } else if (take('M')) {
      auto m = number(12);
      if (!m || *m < 1 || !take('.')) return std::nullopt;
      auto w = number(5);
      if (!w || *w < 1 || !take('.')) return std::nullopt;
      auto wd = number(6);
      if (!wd) return std::nullopt;
      d.month = static_cast<int>(*m);
      d.week = static_cast<int>(*w);
      d.weekday = static_cast<int>(*wd);
    } else {
      auto n = number(365);
      if (!n) return std::nullopt;
      d.kind = PosixRule::Day::kZeroBased;
      d.n = static_cast<int>(*n);
    }
    if (take('/')) {
      // Transition times may reach 167 hours with either sign, so a change can fall days away from
      // its date.
      auto t = clock(167);
      if (!t) return std::nullopt;
      d.time = *t;
    }
    return d;
  }
};

// The directory the date library reads, found the way it finds it.
const std::string& zoneDirectory() {
  // Computed once on first use; an empty result turns off reading rule lines in tailOf.
  static const std::string dir = [] {
    for (const char* candidate : {"/usr/share/zoneinfo", "/var/db/zoneinfo"}) {
      std::error_code ec;
      if (std::filesystem::is_directory(candidate, ec)) return std::string(candidate);
    }
    return std::string();
  }();
  return dir;
}

uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) | (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// The rule line after the 64-bit data of a version 2 or later file, or nothing.
std::optional<std::string> readFooter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kHeader = 44;
  // Byte length of one data block from its header counts: transition times, their type indices,
  // 6-byte type records, abbreviation characters, leap records of one time plus 4 bytes, and the
  // two indicator arrays. The counts are 64-bit before multiplying.
  auto blockSize = [&](size_t at, size_t timeSize) -> std::optional<size_t> {
    if (b.size() < at + kHeader || b.compare(at, 4, "TZif") != 0) return std::nullopt;
    const uint64_t isut = be32(b, at + 20), isstd = be32(b, at + 24), leap = be32(b, at + 28), time = be32(b, at + 32),
                   type = be32(b, at + 36), chars = be32(b, at + 40);
    return kHeader + time * timeSize + time + type * 6 + chars + leap * (timeSize + 4) + isstd + isut;
  };
  auto first = blockSize(0, 4);
  // The version byte after the magic: below '2' there is no 64-bit block and no rule line.
  if (!first || b[4] < '2') return std::nullopt;
  auto second = blockSize(*first, 8);
  if (!second) return std::nullopt;
  const size_t footer = *first + *second;
  // The rule line must sit between a newline right after the second block and a newline that ends
  // the file.
  if (b.size() < footer + 2 || b[footer] != '\n' || b.back() != '\n') return std::nullopt;
  std::string line = b.substr(footer + 1, b.size() - footer - 2);
  if (line.find('\n') != std::string::npos) return std::nullopt;
  return line;
}

// Zones live as long as the database; their rules are read once.
const ZoneTail* tailOf(const date::time_zone* tz) {
  // One cache for all threads, guarded by mu; the lock is held across the file read.
  static std::mutex mu;
  static std::unordered_map<const date::time_zone*, std::unique_ptr<ZoneTail>> tails;
  std::lock_guard lock(mu);
  // A failed lookup leaves a null entry behind, so each zone's file is tried at most once, and
  // later calls return null from the cache.
  auto [it, added] = tails.try_emplace(tz);
  if (!added) return it->second.get();
  const std::string name(tz->name());
  if (zoneDirectory().empty() || !PlausibleZoneName(name)) return nullptr;
  auto footer = readFooter(zoneDirectory() + "/" + name);
  if (!footer) return nullptr;
  auto rule = parsePosixRule(*footer);
  // A zone whose rule has no daylight saving gets no tail, and the database answers for it
  // throughout.
  if (!rule || !rule->hasDst) return nullptr;
  // The tail starts where the period that the database gives at the query bound begins.
  const auto last = tz->get_info(date::sys_seconds{std::chrono::seconds{kQueryLimit}});
  it->second = std::make_unique<ZoneTail>(ZoneTail{last.begin.time_since_epoch().count(), *rule});
  return it->second.get();
}

}  // namespace

// Only plain relative names below the directory; a database name never needs more.
bool PlausibleZoneName(std::string_view name) {
  // At most 255 bytes. Each slash-separated segment must be non-empty and must not start with a
  // dot, so "..", "./x", a leading or trailing slash and "a//b" are refused.
  if (name.empty() || name.size() > 255) return false;
  size_t segment = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      if (i == segment || name[segment] == '.') return false;
      segment = i + 1;
      continue;
    }
    const char c = name[i];
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' && c != '-' && c != '+' && c != '.') return false;
  }
  return true;
}

std::optional<PosixRule> parsePosixRule(std::string_view text) {
  RuleReader r{text};
  PosixRule rule;
  if (!r.name()) return std::nullopt;
  auto stdOffset = r.clock(24);
  if (!stdOffset) return std::nullopt;
  rule.stdOffset = -*stdOffset;  // the text counts west of UTC
  // A name and offset alone, such as "UTC0", means no daylight saving.
  if (r.atEnd()) return rule;
  if (!r.name()) return std::nullopt;
  // Without its own offset, daylight time is one hour ahead of standard time.
  rule.dstOffset = rule.stdOffset + 3600;
  if (!r.peek(',')) {
    auto dstOffset = r.clock(24);
    if (!dstOffset) return std::nullopt;
    rule.dstOffset = -*dstOffset;
  }
  // Without the two days there is no rule to follow.
  if (!r.take(',')) return std::nullopt;
  auto start = r.day();
  if (!start || !r.take(',')) return std::nullopt;
  auto end = r.day();
  if (!end || !r.atEnd()) return std::nullopt;
  rule.hasDst = true;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

ZoneInfo ruleInfo(const PosixRule& rule, int64_t unixSeconds) {
  if (!rule.hasDst) return ZoneInfo{rule.stdOffset};
  struct Change {
    int64_t at;
    int64_t offset;
  };
  // Two years either side hold a change before and after any instant, times of up to a week
  // past the year's end included; listed in order of the years, so a later change at the same
  // instant wins.
  std::array<Change, 10> changes{};
  // The year of the instant's UTC date; that year and two on either side give ten candidate
  // changes.
  const int64_t year = CivilFromDays(FloorDiv(unixSeconds, 86400)).year;
  size_t n = 0;
  for (int64_t y = year - 2; y <= year + 2; ++y) {
    // The start is read on standard time and leads to the daylight offset; the end is read on
    // daylight time and leads back to standard.
    changes[n++] = {ruleInstant(rule.start, y, rule.stdOffset), rule.dstOffset};
    changes[n++] = {ruleInstant(rule.end, y, rule.dstOffset), rule.stdOffset};
  }
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  size_t i = 0;
  while (i + 1 < n && changes[i + 1].at <= unixSeconds) ++i;
  // The end defaults to the last change found, for the case where no later change alters the
  // offset.
  ZoneInfo out{changes[i].offset, changes[i].at, changes.back().at};
  // Earlier changes that keep the same offset are merged, pulling begin back.
  for (size_t j = i; j > 0 && changes[j - 1].offset == out.offset; --j) out.begin = changes[j - 1].at;
  // The period ends at the first later change to a different offset.
  for (size_t k = i + 1; k < n; ++k) {
    if (changes[k].offset != out.offset) {
      out.end = changes[k].at;
      break;
    }
  }
  return out;
}

ZoneInfo Zone::At(int64_t unixSeconds) const {
  if (tz == nullptr) return {};
  // At or after the tail's start the rule decides, and begin is never earlier than the tail's
  // start.
  if (tail != nullptr && unixSeconds >= tail->from) {
    const int64_t query = clampQuery(unixSeconds);
    ZoneInfo info = ruleInfo(tail->rule, query);
    info.begin = std::max(info.begin, tail->from);
    if (query != unixSeconds) info.end = INT64_MAX;  // beyond any schedule's reach
    return info;
  }
  // Before the tail, or for a zone without one, the database answers for the clamped instant.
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

// The same instant, shown with the zone's offset at that instant.
Time Zone::In(Time t) const { return t.WithOffset(static_cast<int32_t>(At(t.Unix()).offset)); }

CivilDate civilFromDays(int64_t days) {
  const CivilDay civil = CivilFromDays(days);
  return CivilDate{.days = days,
                   .year = static_cast<int>(civil.year),
                   .month = civil.month,
                   .day = civil.day,
                   .weekday = civil.weekday};
}

int64_t daysFromCivil(int64_t year, int month, int day) { return DaysFromCivil(year, month, day); }

Result<Zone> location(std::string_view name) {
  // Blank text or exactly "UTC" gives the zone without a database lookup; any other text, leading
  // blanks included, goes to the database as written.
  if (TrimSpace(name).empty() || name == "UTC") return Zone{};
  try {
    if (name == "Local") {
      try {
        const date::time_zone* tz = date::current_zone();
        return Zone{tz, tailOf(tz)};
      } catch (const std::exception&) {
        return Zone{};  // a host without a local zone runs on UTC
      }
    }
    const date::time_zone* tz = date::locate_zone(name);
    return Zone{tz, tailOf(tz)};
  } catch (const std::exception& e) {
    // The sentinel comes first, so the error Is ErrInvalidSchedule, and its message starts with
    // the sentinel's text and ": " and ends with the library's own message.
    return Fail(Errorf("{}: die zeitzone {} ist unbekannt: {}", ErrInvalidSchedule, Quote(name), e.what()));
  }
}

Zone locationOrUTC(std::string_view name) {
  auto zone = location(name);
  return zone ? *zone : Zone{};
}

Time resolveLocalTime(const Zone& zone, int64_t days, int hour, int minute) {
  // The local reading counted as if it were UTC seconds.
  const int64_t digits = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60;
  const ZoneInfo first = zone.At(digits);
  int64_t unix = digits - first.offset;
  int64_t offset = first.offset;
  // The offset at the reading taken as UTC is tried first; if the resulting instant falls outside
  // that offset's period, the offset at that instant is used instead. For Berlin's spring change
  // at 01:00 UTC with local time 02:30: at 02:30 UTC the offset is +2, which gives 00:30 UTC,
  // before the period starts, so the +1 in force then gives 01:30 UTC. In an autumn repeat this
  // picks +01:00 for Berlin and -04:00 for New York.
  if (unix < first.begin || unix >= first.end) {
    offset = zone.At(unix).offset;
    unix = digits - offset;
  }
  // The shown offset is the one in force at the final instant, which inside a gap differs from the
  // offset used to find it, so 01:30 UTC above reads 03:30+02:00.
  return Time::FromUnix(unix).WithOffset(static_cast<int32_t>(zone.At(unix).offset));
}

}  // namespace vantrel::scheduler
