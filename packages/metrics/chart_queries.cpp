// One statement per chart; the database aggregates per bucket and at most one row per bucket
// comes back. Buckets start at From + k * width. The run, deduplication and verification charts
// add up the per-minute and per-hour totals that migration 17's triggers keep (chart_slots).
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/pool.h"
#include "metrics/store.h"

namespace vantrel::metrics {

namespace {

struct bucketedRow {
  Time BucketStart;
  double Value = 0;
  int64_t SampleCount = 0;
};

// One statement row that carries the values of several series.
struct multiRow {
  Time BucketStart;
  std::vector<double> Values;
  int64_t SampleCount = 0;
};

struct seriesSpec {
  std::string Name;
  std::string Label;
  std::string_view Unit;
};

std::string IntervalText(Duration width) { return FormatDuration(width); }

Result<std::vector<bucketedRow>> readBuckets(const database::Rows& rows, bool allowNull) {
  std::vector<bucketedRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    bucketedRow b;
    std::optional<double> value;
    if (Status st = row.Scan(b.BucketStart, value, b.SampleCount); !st) {
      return Fail(Errorf("ein punkt der zeitreihe konnte nicht gelesen werden: {}", st.error()));
    }
    if (!value) {
      if (allowNull) continue;
      return Fail(Errorf("ein punkt der zeitreihe konnte nicht gelesen werden: {}",
                         Error("der wert des punktes fehlt")));
    }
    b.Value = *value;
    out.push_back(b);
  }
  return out;
}

template <class... A>
Result<std::vector<bucketedRow>> queryBuckets(database::Pool& pool, const Context& ctx, std::string_view sql,
                                              const A&... args) {
  auto rows = pool.Query(ctx, sql, args...);
  if (!rows) return Fail(Errorf("die zeitreihe konnte nicht gebildet werden: {}", rows.error()));
  return readBuckets(*rows, false);
}

template <class... A>
Result<std::vector<bucketedRow>> queryBucketsAllowingNull(database::Pool& pool, const Context& ctx,
                                                          std::string_view sql, const A&... args) {
  auto rows = pool.Query(ctx, sql, args...);
  if (!rows) return Fail(Errorf("die zeitreihe konnte nicht gebildet werden: {}", rows.error()));
  return readBuckets(*rows, true);
}

// Bucket starts come back at microsecond precision, so rows are placed against a From cut to it.
Series fillSeries(std::string name, std::string label, std::string_view unit, const std::vector<bucketedRow>& rows,
                  const Window& window) {
  Series s{.Name = std::move(name), .Label = std::move(label), .Unit = SeriesUnit(unit), .Points = BuildEmptyPoints(window)};
  Window grid = window;
  grid.From = window.From.Truncate(std::chrono::microseconds(1));
  auto n = static_cast<int64_t>(s.Points.size());
  for (const auto& row : rows) {
    auto index = BucketIndexOf(grid, row.BucketStart, n);
    if (!index) continue;
    DataPoint& p = s.Points[static_cast<size_t>(*index)];
    p.Value = row.Value;
    p.HasValue = true;
    p.SampleCount = row.SampleCount;
  }
  return s;
}

// Bucket totals from the per-minute and per-hour slots that triggers keep beside the event
// tables: each bucket is cut into whole hours, whole minutes at its two ends and the leftover
// seconds next to its edges; the hours and minutes come from the slots, the seconds from the
// event rows themselves. Slots are aligned to UTC; buckets start anywhere. The pieces are cut
// here and reach the statement as four parallel arrays: $1 the bucket start, $2 the slot span in
// seconds (0 for event rows), $3 and $4 the piece's start and end.
struct slotColumn {
  std::string_view Name;
  std::string_view Raw;  // the same quantity for one event row "r"
};

struct bucketPieces {
  std::string Buckets, Spans, Lows, Highs;
};

std::string pgTime(Time t) { return FormatRFC3339NanoLoose(t.UTC()); }

// Times reach the database cut to microseconds, so the pieces are cut from the window as it
// stands there; bucket k starts at From + k * width, as date_bin with From as origin gives it.
bucketPieces cutBuckets(const Window& w) {
  const Duration micro = std::chrono::microseconds(1);
  const Duration minute = std::chrono::minutes(1);
  const Duration hour = std::chrono::hours(1);
  auto floorTo = [](Time t, Duration d) { return t.Truncate(d); };
  auto ceilTo = [](Time t, Duration d) {
    Time f = t.Truncate(d);
    return f == t ? f : f.Add(d);
  };
  const Time from = w.From.Truncate(micro);
  const Time to = w.To.Truncate(micro);
  bucketPieces out;
  const int64_t n = std::min(w.BucketCount(), kMaxPoints);
  Time next = from;  // stepped rather than multiplied: a window may span centuries of nanoseconds
  for (int64_t k = 0; k < n; ++k) {
    const Time bs = next;
    next = bs.Add(w.BucketWidth);
    const Time be = std::min(next, to);
    const Time m1 = std::min(ceilTo(bs, minute), be);
    const Time m2 = std::max(floorTo(be, minute), m1);
    const Time h1 = std::min(ceilTo(m1, hour), m2);
    const Time h2 = std::max(floorTo(m2, hour), h1);
    const std::pair<int, std::pair<Time, Time>> pieces[] = {
        {0, {bs, m1}}, {60, {m1, h1}}, {3600, {h1, h2}}, {60, {h2, m2}}, {0, {m2, be}}};
    for (const auto& [span, range] : pieces) {
      if (!(range.first < range.second)) continue;
      const std::string_view sep = out.Spans.empty() ? "" : ",";
      fmt::format_to(std::back_inserter(out.Buckets), "{}{}", sep, pgTime(bs));
      fmt::format_to(std::back_inserter(out.Spans), "{}{}", sep, span);
      fmt::format_to(std::back_inserter(out.Lows), "{}{}", sep, pgTime(range.first));
      fmt::format_to(std::back_inserter(out.Highs), "{}{}", sep, pgTime(range.second));
    }
  }
  for (std::string* a : {&out.Buckets, &out.Spans, &out.Lows, &out.Highs}) {
    a->insert(a->begin(), '{');
    a->push_back('}');
  }
  return out;
}

std::string slotTotalsSql(std::string_view slots, std::string_view events, std::string_view eventFilter,
                          const std::vector<slotColumn>& columns, std::string_view finalSelect) {
  std::string slotCols, rawCols, sums;
  for (const auto& c : columns) {
    slotCols += fmt::format(", t.{}", c.Name);
    rawCols += fmt::format(", {}", c.Raw);
    sums += fmt::format(", sum({0}) AS {0}", c.Name);
  }
  // OFFSET 0 keeps each piece's lookup a range scan of its own index instead of a join of the
  // whole tables.
  return fmt::format(
      "WITH segments AS MATERIALIZED (SELECT * FROM unnest($1::timestamptz[], $2::int[], $3::timestamptz[], "
      "$4::timestamptz[]) AS g(bs, span, lo, hi)), "
      "totals AS (SELECT bucket{0} FROM ("
      "SELECT g.bs AS bucket{1} FROM segments g CROSS JOIN LATERAL (SELECT * FROM {2} t "
      "WHERE t.span_seconds = g.span AND t.slot_start >= g.lo AND t.slot_start < g.hi OFFSET 0) t WHERE g.span > 0 "
      "UNION ALL SELECT g.bs{3} FROM segments g CROSS JOIN LATERAL (SELECT * FROM {4} r "
      "WHERE r.completed_at >= g.lo AND r.completed_at < g.hi AND {5} OFFSET 0) r WHERE g.span = 0) u "
      "GROUP BY bucket) "
      "{6} ORDER BY bucket",
      sums, slotCols, slots, rawCols, events, eventFilter, finalSelect);
}

const std::vector<slotColumn>& runColumns() {
  static const std::vector<slotColumn> columns = {
      {"succeeded", "(r.status = 'succeeded')::int"},
      {"partial_failure", "(r.status = 'partial_failure')::int"},
      {"failed", "(r.status = 'failed')::int"},
      {"finished", "(r.status IN ('succeeded', 'partial_failure'))::int"},
      {"bytes_processed", "CASE WHEN r.status IN ('succeeded', 'partial_failure') THEN r.bytes_processed ELSE 0 END::numeric"},
      {"bytes_written", "CASE WHEN r.status IN ('succeeded', 'partial_failure') THEN r.bytes_written ELSE 0 END::numeric"},
      {"timed", "(r.status IN ('succeeded', 'partial_failure') AND r.started_at IS NOT NULL)::int"},
      {"timed_seconds",
       "CASE WHEN r.status IN ('succeeded', 'partial_failure') AND r.started_at IS NOT NULL "
       "THEN extract(epoch FROM r.completed_at - r.started_at) ELSE 0 END"},
      {"rated",
       "(r.status IN ('succeeded', 'partial_failure') AND r.started_at IS NOT NULL "
       "AND r.completed_at - r.started_at >= interval '1 second' AND r.bytes_processed > 0)::int"},
      {"rated_bytes",
       "CASE WHEN r.status IN ('succeeded', 'partial_failure') AND r.started_at IS NOT NULL "
       "AND r.completed_at - r.started_at >= interval '1 second' AND r.bytes_processed > 0 "
       "THEN r.bytes_processed ELSE 0 END::numeric"},
      {"rated_seconds",
       "CASE WHEN r.status IN ('succeeded', 'partial_failure') AND r.started_at IS NOT NULL "
       "AND r.completed_at - r.started_at >= interval '1 second' AND r.bytes_processed > 0 "
       "THEN extract(epoch FROM r.completed_at - r.started_at) ELSE 0 END"},
  };
  return columns;
}

std::string runTotalsSql(std::string_view finalSelect) {
  return slotTotalsSql("backup_run_chart_slots", "backup_job_runs",
                       "r.status IN ('succeeded', 'partial_failure', 'failed')", runColumns(), finalSelect);
}

// The outcome charts: one statement whose row holds a count or sum per series, split into one
// series each in the given order.
Result<std::vector<Series>> buildMultiSeries(database::Pool& pool, const Context& ctx, const std::string& sql,
                                             std::string_view statementError, const std::vector<seriesSpec>& specs,
                                             const Window& window) {
  const bucketPieces p = cutBuckets(window);
  auto rows = pool.Query(ctx, sql, p.Buckets, p.Spans, p.Lows, p.Highs);
  if (!rows) return Fail(Error::Wrapping(std::string(statementError) + ": " + rows.error().Message(), {rows.error()}));
  std::vector<std::vector<bucketedRow>> perSeries(specs.size());
  for (const auto& row : *rows) {
    Time bucket;
    int64_t sampleCount = 0;
    Status st = row.ScanColumn(0, bucket);
    std::vector<int64_t> values(specs.size());
    for (size_t i = 0; st && i < specs.size(); ++i) st = row.ScanColumn(static_cast<int>(i + 1), values[i]);
    if (st) st = row.ScanColumn(static_cast<int>(specs.size() + 1), sampleCount);
    if (!st) return Fail(Errorf("ein punkt konnte nicht gelesen werden: {}", st.error()));
    for (size_t i = 0; i < specs.size(); ++i) {
      perSeries[i].push_back(bucketedRow{bucket, static_cast<double>(values[i]), sampleCount});
    }
  }
  std::vector<Series> out;
  for (size_t i = 0; i < specs.size(); ++i) {
    out.push_back(fillSeries(specs[i].Name, specs[i].Label, specs[i].Unit, perSeries[i], window));
  }
  return out;
}

Result<std::vector<Series>> buildBackupOutcomeSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  static const std::string sql =
      runTotalsSql("SELECT bucket, succeeded::bigint, partial_failure::bigint, failed::bigint, "
                   "(succeeded + partial_failure + failed)::bigint FROM totals "
                   "WHERE succeeded + partial_failure + failed > 0");
  return buildMultiSeries(pool, ctx, sql, "die ergebnisse der sicherungen konnten nicht gelesen werden",
                          {{"succeeded", "Erfolgreich", UnitCount},
                           {"partial_failure", "Teilfehler", UnitCount},
                           {"failed", "Gescheitert", UnitCount}},
                          w);
}

Result<std::vector<Series>> buildBackupVolumeSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  static const std::string sql = runTotalsSql(
      "SELECT bucket, bytes_processed::bigint, bytes_written::bigint, finished::bigint FROM totals WHERE finished > 0");
  return buildMultiSeries(pool, ctx, sql, "die datenmengen konnten nicht gelesen werden",
                          {{"processed", "Gelesen", UnitBytes}, {"written", "Abgelegt", UnitBytes}}, w);
}

Result<std::vector<Series>> buildVerificationOutcomeSeries(database::Pool& pool, const Context& ctx,
                                                           const Window& w) {
  static const std::string sql = slotTotalsSql(
      "verification_chart_slots", "verification_jobs", "true",
      {{"jobs", "1::bigint"},
       {"clean", "(r.result = 'clean' IS TRUE)::int"},
       {"finding", "(r.result IN ('corrupted', 'incomplete') IS TRUE)::int"},
       {"failed", "(r.status = 'failed')::int"}},
      "SELECT bucket, clean::bigint, finding::bigint, failed::bigint, (clean + finding + failed)::bigint "
      "FROM totals WHERE jobs > 0");
  return buildMultiSeries(pool, ctx, sql, "die pruefergebnisse konnten nicht gelesen werden",
                          {{"clean", "Ohne Beanstandung", UnitCount},
                           {"finding", "Mit Befund", UnitCount},
                           {"failed", "Nicht durchfuehrbar", UnitCount}},
                          w);
}

Result<std::vector<bucketedRow>> querySlotBuckets(database::Pool& pool, const Context& ctx, const std::string& sql,
                                                  const Window& w) {
  const bucketPieces p = cutBuckets(w);
  return queryBuckets(pool, ctx, sql, p.Buckets, p.Spans, p.Lows, p.Highs);
}

Result<std::vector<Series>> single(Result<std::vector<bucketedRow>> rows, std::string name, std::string label,
                                   std::string_view unit, const Window& w) {
  if (!rows) return Fail(rows.error());
  return std::vector<Series>{fillSeries(std::move(name), std::move(label), unit, *rows, w)};
}

// Means and rates divide the exact sums, as avg() over the rows would.
Result<std::vector<Series>> buildBackupDurationSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  static const std::string sql =
      runTotalsSql("SELECT bucket, (timed_seconds / timed)::float8, timed::bigint FROM totals WHERE timed > 0");
  return single(querySlotBuckets(pool, ctx, sql, w), "duration",
                "Mittlere Dauer", UnitSeconds, w);
}

Result<std::vector<Series>> buildBackupThroughputSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  static const std::string sql =
      runTotalsSql("SELECT bucket, rated_bytes::float8 / rated_seconds::float8, rated::bigint FROM totals "
                   "WHERE rated > 0 AND rated_seconds > 0");
  return single(querySlotBuckets(pool, ctx, sql, w), "throughput",
                "Mittlerer Durchsatz", UnitBytesPerSecond, w);
}

Result<std::vector<Series>> buildSavingsSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  static const std::string sql = slotTotalsSql(
      "backup_savings_chart_slots", "backups",
      "r.status = 'complete' AND r.deleted_at IS NULL AND r.logical_bytes > 0 AND r.unique_bytes IS NOT NULL",
      {{"backups", "1::bigint"}, {"unique_bytes", "r.unique_bytes::numeric"}, {"logical_bytes", "r.logical_bytes::numeric"}},
      "SELECT bucket, (1 - unique_bytes::float8 / logical_bytes::float8) * 100, backups::bigint FROM totals "
      "WHERE backups > 0");
  return single(querySlotBuckets(pool, ctx, sql, w),
                "deduplication_savings", "Ersparnis durch Deduplizierung", UnitPercent, w);
}

// The newest sample of every subject in every bucket. The collector measures every repository at
// one instant, so in the usual bucket every subject that lives in it (its first sample before the
// bucket's end, its last at or after its start) has a sample at the bucket's newest instant: the
// bucket is then the rows of that instant, read in one range of the time index. A bucket where
// that does not hold (a repository missed a pass, joined or left within it) finds each subject's
// newest sample by an index probe of its own. Both sum in subject order, the order of the
// definition, so the floating-point sums come out the same to the last bit. The subjects come
// from a skip over the series index; the buckets are numbered rather than generated as times: the
// planner knows the row count of an integer series, and with a guessed thousand buckets it
// compiles the statement first, which costs more than running it.
constexpr std::string_view kSampleBucketsSql =
    "WITH RECURSIVE subjects AS ("
    "SELECT (SELECT subject_id FROM metric_samples WHERE metric_name = $4 ORDER BY subject_id LIMIT 1) AS id "
    "UNION ALL SELECT (SELECT subject_id FROM metric_samples WHERE metric_name = $4 "
    "AND subject_id > s.id ORDER BY subject_id LIMIT 1) FROM subjects s WHERE s.id IS NOT NULL), "
    "lives AS MATERIALIZED (SELECT s.id, "
    "(SELECT measured_at FROM metric_samples WHERE metric_name = $4 AND subject_id = s.id "
    "ORDER BY measured_at LIMIT 1) AS first_at, "
    "(SELECT measured_at FROM metric_samples WHERE metric_name = $4 AND subject_id = s.id "
    "ORDER BY measured_at DESC LIMIT 1) AS last_at FROM subjects s WHERE s.id IS NOT NULL), "
    // Sorted ends, so that the subjects living in a bucket are counted by two binary searches:
    // times are whole microseconds, so "before x" is "at most x minus one microsecond".
    "ends AS MATERIALIZED (SELECT array_agg(first_at ORDER BY first_at) AS firsts, "
    "array_agg(last_at ORDER BY last_at) AS lasts FROM lives), "
    "newest AS MATERIALIZED (SELECT g.bucket, g.bucket_end, v.total, v.n, "
    "width_bucket(g.bucket_end - interval '1 microsecond', e.firsts) "
    "- width_bucket(g.bucket - interval '1 microsecond', e.lasts) AS living "
    "FROM (SELECT $1::timestamptz + k * $3::interval AS bucket, "
    "least($1::timestamptz + (k + 1) * $3::interval, $2::timestamptz) AS bucket_end "
    "FROM generate_series(0::bigint, $5::bigint - 1) AS k) g CROSS JOIN ends e "
    "CROSS JOIN LATERAL (SELECT max(measured_at) AS at FROM metric_samples WHERE metric_name = $4 "
    "AND measured_at >= g.bucket AND measured_at < g.bucket_end) t "
    "CROSS JOIN LATERAL (SELECT sum(value ORDER BY subject_id) AS total, count(*) AS n FROM metric_samples "
    "WHERE metric_name = $4 AND measured_at = t.at) v WHERE t.at IS NOT NULL) "
    "SELECT bucket, total::float8, n FROM newest WHERE n = living "
    "UNION ALL SELECT g.bucket, sum(p.value ORDER BY s.id)::float8, count(*) "
    "FROM newest g CROSS JOIN lives s "
    "CROSS JOIN LATERAL (SELECT value FROM metric_samples WHERE metric_name = $4 AND subject_id = s.id "
    "AND measured_at >= g.bucket AND measured_at < g.bucket_end ORDER BY measured_at DESC LIMIT 1) p "
    "WHERE g.n <> g.living AND s.first_at < g.bucket_end AND s.last_at >= g.bucket "
    "GROUP BY g.bucket ORDER BY 1";

// One repository: one probe of its series per bucket.
constexpr std::string_view kSubjectSampleBucketsSql =
    "SELECT g.bucket, n.value::float8, 1::bigint "
    "FROM (SELECT $1::timestamptz + k * $3::interval AS bucket "
    "FROM generate_series(0::bigint, $5::bigint - 1) AS k) g "
    "CROSS JOIN LATERAL (SELECT value FROM metric_samples WHERE metric_name = $4 "
    "AND subject_id = $6 AND measured_at >= g.bucket "
    "AND measured_at < least(g.bucket + $3::interval, $2::timestamptz) "
    "ORDER BY measured_at DESC LIMIT 1) n ORDER BY g.bucket";

Result<std::vector<Series>> buildSampleSeries(database::Pool& pool, const Context& ctx, const Window& w,
                                              std::string_view metricName, std::optional<UUID> repository,
                                              std::string name, std::string label, std::string_view unit) {
  int64_t buckets = std::min(w.BucketCount(), kMaxPoints);
  auto rows = repository ? queryBuckets(pool, ctx, kSubjectSampleBucketsSql, w.From, w.To,
                                        IntervalText(w.BucketWidth), metricName, buckets, *repository)
                         : queryBuckets(pool, ctx, kSampleBucketsSql, w.From, w.To, IntervalText(w.BucketWidth),
                                        metricName, buckets);
  if (!rows) return Fail(rows.error());
  if (unit == UnitPercent) {
    for (auto& row : *rows) {
      if (row.SampleCount > 0) row.Value /= static_cast<double>(row.SampleCount);
    }
  }
  return single(std::move(rows), std::move(name), std::move(label), unit, w);
}

Result<std::vector<Series>> buildRecoveryPointAgeSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  // Only bucket starts whose whole bucket lies before the end; the age is NULL before the
  // first backup and the point then keeps no value.
  return single(queryBucketsAllowingNull(
                    pool, ctx,
                    "SELECT g.bucket, extract(epoch FROM g.bucket - (SELECT max(b.completed_at) FROM backups b "
                    "WHERE b.status = 'complete' AND b.deleted_at IS NULL AND b.completed_at <= g.bucket))::float8, "
                    "1::bigint FROM generate_series($1::timestamptz, $2::timestamptz - $3::interval, $3::interval) "
                    "AS g(bucket) ORDER BY g.bucket",
                    w.From, w.To, IntervalText(w.BucketWidth)),
                "recovery_point_age", "Alter des juengsten Punktes", UnitSeconds, w);
}

Result<std::vector<Series>> buildRecoveryDurationSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  return single(queryBuckets(pool, ctx,
                             "SELECT date_bin($3::interval, completed_at, $1::timestamptz) AS bucket, "
                             "avg(extract(epoch FROM completed_at - started_at))::float8, count(*) "
                             "FROM restore_jobs WHERE completed_at >= $1 AND completed_at < $2 "
                             "AND started_at IS NOT NULL AND status IN ('succeeded', 'partial_failure') "
                             "GROUP BY bucket ORDER BY bucket",
                             w.From, w.To, IntervalText(w.BucketWidth)),
                "recovery_duration", "Mittlere Dauer", UnitSeconds, w);
}

}  // namespace

Result<Chart> Store::BuildChart(const Context& ctx, std::string_view metric, std::optional<UUID> repository,
                                const Window& window) const {
  std::optional<ChartDefinition> def;
  for (auto& d : Catalog()) {
    if (d.Metric == metric) {
      def = std::move(d);
      break;
    }
  }
  if (!def) return Fail(Errorf("{}: {}", ErrUnknownChart, metric));
  if (!def->Available) return Fail(Errorf("{}: {}", ErrChartUnavailable, def->UnavailableReason));

  Chart chart{.Metric = def->Metric, .Title = def->Title, .Description = def->Description, .Window = window,
              .Series = {}, .Note = ""};
  database::Pool& pool = *pool_;
  Result<std::vector<Series>> series = Fail(Errorf("{}: {}", ErrUnknownChart, metric));
  if (metric == "backup_outcome") {
    series = buildBackupOutcomeSeries(pool, ctx, window);
  } else if (metric == "backup_duration") {
    series = buildBackupDurationSeries(pool, ctx, window);
  } else if (metric == "backup_throughput") {
    series = buildBackupThroughputSeries(pool, ctx, window);
  } else if (metric == "backup_volume") {
    series = buildBackupVolumeSeries(pool, ctx, window);
  } else if (metric == "deduplication") {
    series = buildSavingsSeries(pool, ctx, window);
  } else if (metric == "storage_growth") {
    series = buildSampleSeries(pool, ctx, window, "repository_used_bytes", repository, "repository_used_bytes",
                               "Belegt", UnitBytes);
  } else if (metric == "repository_capacity") {
    series = buildSampleSeries(pool, ctx, window, "repository_used_percent", repository, "repository_used_percent",
                               "Auslastung", UnitPercent);
  } else if (metric == "security_score") {
    series = buildSampleSeries(pool, ctx, window, "security_score", std::nullopt, "security_score",
                               "Sicherheitsbewertung", UnitPercent);
  } else if (metric == "recovery_point_age") {
    series = buildRecoveryPointAgeSeries(pool, ctx, window);
  } else if (metric == "recovery_duration") {
    series = buildRecoveryDurationSeries(pool, ctx, window);
  } else if (metric == "verification_outcome") {
    series = buildVerificationOutcomeSeries(pool, ctx, window);
  }
  if (!series) return Fail(series.error());
  chart.Series = std::move(*series);
  chart.AddAssessmentNote();
  return chart;
}

}  // namespace vantrel::metrics
