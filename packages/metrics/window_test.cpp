/*
 * Tests window resolution, the bucket grid, the bucket lookup, the chart's assessment note and its
 * JSON, and the chart catalogue. They pin exact widths, counts, timestamps and German messages.
 * Changes to the rounding, the caps or the wording in window.cpp therefore show up here as
 * concrete numbers.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "metrics/chart.h"
#include "metrics/chart_json.h"

namespace vantrel::metrics {
namespace {

// Builds a civil time with Time::FromCivil, so a case can be written as a date. The tests compare
// it with the times the code resolves.
Time At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int64_t ns = 0) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns);
}

TEST(ResolveWindowTest, NamedRangesEndNowWithTheirWidthAndBucketCount) {
  Time now = At(2024, 5, 10, 12, 34, 56, 789'000'000);
  struct Case {
    std::string range;
    Time from;
    Duration width;
    int64_t buckets;
  };
  std::vector<Case> cases = {
      {"1h", At(2024, 5, 10, 11, 34, 56, 789'000'000), std::chrono::minutes(1), 60},
      {"24h", At(2024, 5, 9, 12, 34, 56, 789'000'000), std::chrono::minutes(15), 96},
      {"7d", At(2024, 5, 3, 12, 34, 56, 789'000'000), std::chrono::hours(1), 168},
      {"30d", At(2024, 4, 10, 12, 34, 56, 789'000'000), std::chrono::hours(6), 120},
      {"90d", At(2024, 2, 10, 12, 34, 56, 789'000'000), std::chrono::hours(24), 90},
      {"1y", At(2023, 5, 10, 12, 34, 56, 789'000'000), std::chrono::hours(24 * 7), 53},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // The custom bounds are passed on purpose and must be ignored. now carries a +7200s offset,
    // and the result must still be the same instant in UTC.
    auto w = ResolveWindow(c.range, At(2000, 1, 1), At(2001, 1, 1), now.WithOffset(7200));
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(w->Range, c.range);
    EXPECT_EQ(w->From, c.from);
    EXPECT_EQ(w->To, now);
    EXPECT_EQ(w->To.Offset(), 0);
    EXPECT_EQ(w->BucketWidth, c.width);
    // 60 one-minute buckets in 1h, 96 quarter-hours in 24h, 168 hours in 7d, 120 six-hour buckets
    // in 30d, 90 days in 90d, and 53 weeks in the leap-spanning year.
    EXPECT_EQ(w->BucketCount(), c.buckets);
    auto points = BuildEmptyPoints(*w);
    ASSERT_EQ(static_cast<int64_t>(points.size()), c.buckets);
    EXPECT_EQ(points.front().Timestamp, c.from);
    EXPECT_FALSE(points.front().HasValue);
  }
  // One year back from 29 February lands on 1 March.
  auto leap = ResolveWindow("1y", {}, {}, At(2024, 2, 29, 8));
  ASSERT_TRUE(leap);
  EXPECT_EQ(leap->From, At(2023, 3, 1, 8));
}

TEST(ResolveWindowTest, CustomWidthsAndTheirGrids) {
  Time from = At(2024, 1, 1);
  struct Case {
    Duration span;
    Duration width;
    int64_t buckets;
    size_t points;
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  // Each case lists the span, the rounded width, the uncapped bucket count and the capped number
  // of points. Where buckets exceed 500, only the number of points is cut down.
  std::vector<Case> cases = {
      {minutes(500), minutes(1), 500, 500},
      {hours(10), minutes(1), 600, 500},
      {hours(24 * 7), minutes(20), 504, 500},
      {hours(12) + minutes(30), minutes(2), 375, 375},
      {minutes(3), minutes(1), 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span.count());
    auto w = ResolveWindow("custom", from, from.Add(c.span), At(2030, 1, 1));
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(w->Range, "custom");
    EXPECT_EQ(w->BucketWidth, c.width);
    EXPECT_EQ(w->BucketCount(), c.buckets);
    auto points = BuildEmptyPoints(*w);
    ASSERT_EQ(points.size(), c.points);
    // The last point lies (points - 1) widths after From. For 7 days at 20 minutes, that is 499 *
    // 20 min.
    EXPECT_EQ(points.back().Timestamp, from.Add(c.width * static_cast<int64_t>(c.points - 1)));
  }
}

TEST(ResolveWindowTest, RefusalsNameTheirReason) {
  Time from = At(2024, 1, 1);
  struct Case {
    std::string range;
    Time from, to;
    std::string message;
  };
  // Covers equal bounds, a reversed order, each missing bound, a name in the wrong case, an empty
  // name, and a name that Quote must escape.
  std::vector<Case> cases = {
      {"custom", from, from, "der auswertungszeitraum ist unbrauchbar: das ende liegt nicht nach dem anfang"},
      {"custom", from.Add(1s), from, "der auswertungszeitraum ist unbrauchbar: das ende liegt nicht nach dem anfang"},
      {"custom", from, Time{}, "der auswertungszeitraum ist unbrauchbar: ein eigener zeitraum braucht anfang und ende"},
      {"custom", Time{}, from, "der auswertungszeitraum ist unbrauchbar: ein eigener zeitraum braucht anfang und ende"},
      {"7D", from, from, "der auswertungszeitraum ist unbrauchbar: \"7D\" ist kein bekannter zeitraum"},
      {"", from, from, "der auswertungszeitraum ist unbrauchbar: \"\" ist kein bekannter zeitraum"},
      {"a\"b\n", from, from, "der auswertungszeitraum ist unbrauchbar: \"a\\\"b\\n\" ist kein bekannter zeitraum"},
  };
  for (const auto& c : cases) {
    auto w = ResolveWindow(c.range, c.from, c.to, At(2030, 1, 1));
    // Every refusal must fail, carry ErrInvalidWindow, and match its full message text.
    ASSERT_FALSE(w) << c.range;
    EXPECT_TRUE(w.error().Is(ErrInvalidWindow));
    EXPECT_EQ(w.error().Message(), c.message);
  }
}

// The span of a window over many centuries exceeds what a 64-bit count of nanoseconds holds; the
// grid must still spread over the whole window instead of wrapping or stopping short.
TEST(ResolveWindowTest, WindowsOverCenturiesKeepTheirWholeSpan) {
  Time from = At(1, 1, 1, 0, 0, 1);  // the zero time would mean "not given"
  Time to = At(9999, 12, 31, 23, 59, 59);
  auto w = ResolveWindow("custom", from, to, At(2030, 1, 1));
  ASSERT_TRUE(w) << w.error().Message();
  // Close to 9999 years divided by 500 buckets gives about 20 years per bucket. Checking for more
  // than 19 years shows that the span did not wrap.
  EXPECT_GT(w->BucketWidth, std::chrono::hours(24 * 365 * 19));
  // Even a width of centuries stays a whole number of minutes after rounding.
  EXPECT_EQ(w->BucketWidth.count() % 60'000'000'000LL, 0);
  EXPECT_EQ(w->BucketCount(), 500);
  auto points = BuildEmptyPoints(*w);
  ASSERT_EQ(points.size(), 500u);
  for (size_t i = 1; i < points.size(); ++i) ASSERT_LT(points[i - 1].Timestamp, points[i].Timestamp);
  EXPECT_GT(points.back().Timestamp.ToCivil().year, 9900);
  EXPECT_LT(points.back().Timestamp, to);
  // The last nanosecond before To falls in bucket 499. The 128-bit index therefore reaches the end
  // of the grid.
  EXPECT_EQ(BucketIndexOf(*w, to.Add(-1ns), 500), 499);
  EXPECT_EQ(BucketIndexOf(*w, from, 500), 0);

  // A window of one nanosecond at the far end: one bucket of a minute.
  auto tiny = ResolveWindow("custom", to, to.Add(1ns), At(2030, 1, 1));
  ASSERT_TRUE(tiny);
  // 1ns divided by 500 is below a minute, so the width is raised to one minute, and the window
  // gets one bucket and one point.
  EXPECT_EQ(tiny->BucketCount(), 1);
  EXPECT_EQ(BuildEmptyPoints(*tiny).size(), 1u);
}

TEST(BucketIndexOfTest, StartBelongsToTheFirstBucketAndEndToNone) {
  Time from = At(2024, 1, 1);
  Window w{.Range = "custom", .From = from, .To = from.Add(std::chrono::minutes(10)), .BucketWidth = std::chrono::minutes(1)};
  EXPECT_EQ(BucketIndexOf(w, from, 10), 0);
  EXPECT_EQ(BucketIndexOf(w, from.Add(std::chrono::seconds(59)), 10), 0);
  EXPECT_EQ(BucketIndexOf(w, from.Add(std::chrono::seconds(60)), 10), 1);
  // To itself belongs to no bucket, and neither does anything before From.
  EXPECT_EQ(BucketIndexOf(w, w.To, 10), std::nullopt);
  EXPECT_EQ(BucketIndexOf(w, from.Add(-1ns), 10), std::nullopt);
  // Minute 5 is a valid bucket of the window, but it lies outside a grid of only 5 points.
  EXPECT_EQ(BucketIndexOf(w, from.Add(std::chrono::minutes(5)), 5), std::nullopt);
}

TEST(ChartTest, AssessmentNoteAndJson) {
  Chart chart;
  chart.Series = {Series{.Name = "a", .Label = "A", .Unit = "count", .Points = std::vector<DataPoint>(4)},
                  Series{.Name = "b", .Label = "B", .Unit = "count", .Points = std::vector<DataPoint>(4)}};
  // Eight points, none of them with a value, so the "nothing measured" note is expected.
  chart.AddAssessmentNote();
  EXPECT_EQ(chart.Note,
            "In diesem Zeitraum wurde nichts gemessen. Die leere Flaeche bedeutet 'keine Daten', nicht 'Wert null'.");
  chart.Note.clear();
  chart.Series[0].Points[0].HasValue = chart.Series[0].Points[1].HasValue = true;
  chart.Series[1].Points[2].HasValue = true;
  chart.AddAssessmentNote();
  // Series a has 2 values and series b has 1. The note names the larger of the two, not the total
  // of 3.
  EXPECT_EQ(chart.Note,
            "Die Reihe enthaelt nur 2 Messungen. Das ist zu wenig fuer eine Aussage ueber eine Entwicklung.");
  chart.Note.clear();
  chart.Series[0].Points[2].HasValue = true;
  chart.Series[1].Points[2].HasValue = false;
  chart.AddAssessmentNote();
  // With 3 values in series a, the threshold is met and Note stays empty.
  EXPECT_EQ(chart.Note, "");

  chart.Metric = "m";
  chart.Window = Window{.Range = "7d", .From = At(2024, 1, 1, 0, 0, 0, 500'000'000), .To = At(2024, 1, 8),
                        .BucketWidth = std::chrono::hours(1)};
  chart.Series.resize(1);
  // After the resize, only point 0 of series a remains. It still has HasValue true from above and
  // the zero Timestamp, as the expected JSON shows.
  chart.Series[0].Points.resize(1);
  auto text = json::Encode(chart);
  ASSERT_TRUE(text);
  // The half second in From is encoded as ".5". One hour is written as bucket_width_seconds 3600.
  EXPECT_EQ(*text,
            R"({"metric":"m","title":"","description":"","window":{"range":"7d","from":"2024-01-01T00:00:00.5Z",)"
            R"("to":"2024-01-08T00:00:00Z","bucket_width_seconds":3600},"series":[{"name":"a","label":"A",)"
            R"("unit":"count","points":[{"timestamp":"0001-01-01T00:00:00Z","value":0,"has_value":true,)"
            R"("sample_count":0}]}]})");
}

// Pins the catalogue's size, how many entries are available, and two entries by position.
TEST(CatalogTest, ThirteenChartsElevenAvailable) {
  auto catalog = Catalog();
  ASSERT_EQ(catalog.size(), 13u);
  int available = 0;
  for (const auto& c : catalog) available += c.Available ? 1 : 0;
  EXPECT_EQ(available, 11);
  EXPECT_EQ(catalog[6].Metric, "compression");
  EXPECT_EQ(catalog[6].Source, "—");
  EXPECT_EQ(catalog[12].Metric, "agent_resources");
  // Changing the returned copy must not affect the next call to Catalog().
  catalog[0].Title = "verändert";
  EXPECT_EQ(Catalog()[0].Title, "Sicherungen: Erfolg und Fehlschlag");
}

}  // namespace
}  // namespace vantrel::metrics
