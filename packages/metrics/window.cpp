/*
 * Turns a requested time range into a chart window with From, To and a bucket width. It derives
 * the empty grid of points for that window and maps a sample's time to its bucket. It also adds a
 * short note to a finished chart when it holds too little data. ResolveWindow or ResolveChartQuery
 * comes first. BucketCount, BuildEmptyPoints and BucketIndexOf all read the same window. The span
 * between two times is worked out in 128-bit nanoseconds, so windows of many centuries neither
 * wrap nor stop short.
 */
#include <fmt/format.h>

#include "core/text.h"
#include "metrics/chart.h"
#include "metrics/chart_json.h"

namespace vantrel::metrics {

namespace {

constexpr int64_t kNanosPerMinute = 60'000'000'000LL;

// The exact span of a window in nanoseconds. Over a few centuries it no longer fits a Duration,
// so it is kept in 128 bits; every quotient taken from it fits again.
__int128 Span(Time from, Time to) {
  // The whole-second difference is scaled first, and the nanosecond difference is added after it.
  // That difference may be negative: from 10.9s to 12.1s gives 2*1e9 + (1e8 - 9e8) = 1.2e9.
  return (static_cast<__int128>(to.Unix()) - from.Unix()) * 1'000'000'000 + (to.Nanosecond() - from.Nanosecond());
}

// Rebuilds the same instant from Unix seconds and nanoseconds, which drops any zone offset.
// Windows therefore always carry UTC times, and the tests check To.Offset() == 0.
Time PlainUTC(Time t) { return Time::FromUnix(t.Unix(), t.Nanosecond()); }

// Goes back by civil fields, not by a fixed count of days. FromCivil settles impossible dates, and
// the tests expect 29 February minus one year to land on 1 March.
Time YearsBack(Time now, int years) {
  Time::Civil c = now.ToCivil();
  return Time::FromCivil(c.year - years, c.month, c.day, c.hour, c.minute, c.second, c.nanos);
}

// Keeps ErrInvalidWindow in front of the reason so that callers can test for it. The tests check
// both Is(ErrInvalidWindow) and the full prefixed text.
Error InvalidWindow(std::string_view reason) { return Errorf("{}: {}", ErrInvalidWindow, reason); }

}  // namespace

// The seven selectable ranges, custom included, in ascending order of length.
std::vector<TimeRange> Ranges() {
  return {TimeRange(Range1h), TimeRange(Range24h), TimeRange(Range7d), TimeRange(Range30d),
          TimeRange(Range90d), TimeRange(Range1y), TimeRange(RangeCustom)};
}

int64_t Window::BucketCount() const {
  // A window without a positive width has no grid at all, rather than dividing by zero.
  if (BucketWidth.count() <= 0) return 0;
  __int128 span = Span(From, To);
  if (span <= 0) return 0;
  __int128 width = BucketWidth.count();
  // Rounds up so that a partial last bucket still counts. The 1y window from 2023-05-10 to
  // 2024-05-10 spans 366 days, because it includes 29 February. That gives 366/7 = 52 remainder 2,
  // so 53 buckets.
  __int128 count = span / width + (span % width != 0 ? 1 : 0);
  // Clamps, so that the caller's later std::min with kMaxPoints still works on absurd spans.
  return count > INT64_MAX ? INT64_MAX : static_cast<int64_t>(count);
}

void JsonEncode(json::Writer& w, const Window& window) {
  w.BeginObject();
  w.Key("range");
  w.String(window.Range);
  w.Key("from");
  json::EncodeTime(w, window.From);
  w.Key("to");
  json::EncodeTime(w, window.To);
  // A zero width leaves the key out of the JSON. It does not write 0.
  if (window.BucketWidth.count() != 0) {
    w.Key("bucket_width_seconds");
    w.Int(std::chrono::duration_cast<std::chrono::seconds>(window.BucketWidth).count());
  }
  w.EndObject();
}

Result<Window> ResolveWindow(std::string_view range, Time customFrom, Time customTo, Time now) {
  // The named ranges end at this normalised now, and it is also what ends up in Window.To.
  now = PlainUTC(now);
  auto named = [&](Time from, Duration width) {
    return Window{.Range = TimeRange(range), .From = from, .To = now, .BucketWidth = width};
  };
  // The named ranges ignore customFrom and customTo completely.
  if (range == Range1h) return named(now.Add(-std::chrono::hours(1)), std::chrono::minutes(1));
  if (range == Range24h) return named(now.Add(-std::chrono::hours(24)), std::chrono::minutes(15));
  if (range == Range7d) return named(now.Add(-std::chrono::hours(24 * 7)), std::chrono::hours(1));
  if (range == Range30d) return named(now.Add(-std::chrono::hours(24 * 30)), std::chrono::hours(6));
  if (range == Range90d) return named(now.Add(-std::chrono::hours(24 * 90)), std::chrono::hours(24));
  // One year of weekly buckets. Because the year is measured by the calendar, it spans 365 or 366
  // days.
  if (range == Range1y) return named(YearsBack(now, 1), std::chrono::hours(24 * 7));
  // Matching is exact and case-sensitive, so "7D" and "" are refused here. ResolveChartQuery maps
  // "" to 7d before calling.
  if (range != RangeCustom) return Fail(InvalidWindow(fmt::format("{} ist kein bekannter zeitraum", Quote(range))));

  // A zero Time means "not given", which is why the test window over centuries starts one second
  // after year 1.
  if (customFrom.IsZero() || customTo.IsZero()) return Fail(InvalidWindow("ein eigener zeitraum braucht anfang und ende"));
  if (!customTo.After(customFrom)) return Fail(InvalidWindow("das ende liegt nicht nach dem anfang"));
  // Aims at kMaxPoints buckets and rounds to the nearest whole minute, with at least one minute.
  // For 7 days: 10080 min / 500 = 20.16 min, which becomes 20 min and 504 buckets. For 12h30:
  // 750/500 = 1.5 min, (1.5 + 0.5) truncated gives 2 min and 375 buckets. For 10h, 1.2 min becomes
  // 1 min and 600 buckets.
  __int128 width = Span(customFrom, customTo) / kMaxPoints;
  if (width >= kNanosPerMinute) {
    width = (width + kNanosPerMinute / 2) / kNanosPerMinute * kNanosPerMinute;
  } else {
    width = kNanosPerMinute;
  }
  return Window{.Range = TimeRange(RangeCustom),
                .From = PlainUTC(customFrom),
                .To = PlainUTC(customTo),
                .BucketWidth = Duration(static_cast<int64_t>(width))};
}

std::vector<DataPoint> BuildEmptyPoints(const Window& window) {
  // Caps the grid at kMaxPoints even when BucketCount is larger. A 10h custom window has 600
  // buckets but only 500 points.
  int64_t count = std::min(window.BucketCount(), kMaxPoints);
  std::vector<DataPoint> points;
  if (count <= 0) return points;
  points.reserve(static_cast<size_t>(count));
  // Stepping from point to point: i * width may exceed a Duration on a window of centuries.
  Time t = window.From;
  for (int64_t i = 0; i < count; ++i) {
    points.push_back(DataPoint{.Timestamp = t});
    t = t.Add(window.BucketWidth);
  }
  return points;
}

std::optional<int64_t> BucketIndexOf(const Window& window, Time t, int64_t n) {
  // Buckets are half-open: From belongs to bucket 0, and To belongs to none.
  if (window.BucketWidth.count() <= 0 || t < window.From || t >= window.To) return std::nullopt;
  // The index is also checked against n, the number of points actually built. Samples in buckets
  // past the capped grid are therefore dropped, not written out of range.
  __int128 index = Span(window.From, t) / window.BucketWidth.count();
  if (index < 0 || index >= n) return std::nullopt;
  return static_cast<int64_t>(index);
}

int64_t Series::PointsWithValue() const {
  int64_t n = 0;
  for (const auto& p : Points) n += p.HasValue ? 1 : 0;
  return n;
}

bool Chart::HasAnyData() const {
  for (const auto& s : Series) {
    if (s.PointsWithValue() > 0) return true;
  }
  return false;
}

void Chart::AddAssessmentNote() {
  // The absence of data gets its own note, so that an empty chart is not read as a series of
  // zeros.
  if (!HasAnyData()) {
    Note = "In diesem Zeitraum wurde nichts gemessen. Die leere Flaeche bedeutet 'keine Daten', nicht 'Wert null'.";
    return;
  }
  // Takes the best single series, not the sum of all. Two points in one series and one in another
  // gives 2, which is below 3, so the note is set. Otherwise Note is left unchanged.
  int64_t most = 0;
  for (const auto& s : Series) most = std::max(most, s.PointsWithValue());
  if (most < 3) {
    Note = fmt::format(
        "Die Reihe enthaelt nur {} Messungen. Das ist zu wenig fuer eine Aussage ueber eine Entwicklung.", most);
  }
}

}  // namespace vantrel::metrics

namespace vantrel::metrics {

Result<ChartQuery> ResolveChartQuery(std::string_view range, Time customFrom, Time customTo,
                                     std::string_view repositoryID, Time now) {
  // An empty range defaults to 7d. A window error is returned before the repository text is looked
  // at.
  VANTREL_ASSIGN_OR_RETURN(Window window, ResolveWindow(range.empty() ? Range7d : range, customFrom, customTo, now));
  ChartQuery q{.Window = window, .Repository = std::nullopt};
  if (!repositoryID.empty()) {
    auto parsed = UUID::Parse(repositoryID);
    // Any text that is not empty and does not parse as a UUID is refused with
    // ErrInvalidRepositoryFilter. It is not ignored.
    if (!parsed) return Fail(Error(ErrInvalidRepositoryFilter));
    q.Repository = *parsed;
  }
  return q;
}

}  // namespace vantrel::metrics
