// One statement per chart; the database aggregates per bucket and at most one row per bucket
// comes back. Buckets are date_bin over the window's start, so they start at From + k * width.
#include <algorithm>
#include <functional>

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

// The outcome charts: one statement whose row holds a count or sum per series, split into one
// series each in the given order.
Result<std::vector<Series>> buildMultiSeries(database::Pool& pool, const Context& ctx, std::string_view sql,
                                             std::string_view statementError, const std::vector<seriesSpec>& specs,
                                             const Window& window) {
  auto rows = pool.Query(ctx, sql, window.From, window.To, IntervalText(window.BucketWidth));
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
  return buildMultiSeries(pool, ctx,
                          "SELECT date_bin($3::interval, completed_at, $1::timestamptz) AS bucket, "
                          "count(*) FILTER (WHERE status = 'succeeded'), "
                          "count(*) FILTER (WHERE status = 'partial_failure'), "
                          "count(*) FILTER (WHERE status = 'failed'), count(*) "
                          "FROM backup_job_runs WHERE completed_at >= $1 AND completed_at < $2 "
                          "AND status IN ('succeeded', 'partial_failure', 'failed') GROUP BY bucket ORDER BY bucket",
                          "die ergebnisse der sicherungen konnten nicht gelesen werden",
                          {{"succeeded", "Erfolgreich", UnitCount},
                           {"partial_failure", "Teilfehler", UnitCount},
                           {"failed", "Gescheitert", UnitCount}},
                          w);
}

Result<std::vector<Series>> buildBackupVolumeSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  return buildMultiSeries(pool, ctx,
                          "SELECT date_bin($3::interval, completed_at, $1::timestamptz) AS bucket, "
                          "sum(bytes_processed)::bigint, sum(bytes_written)::bigint, count(*) "
                          "FROM backup_job_runs WHERE completed_at >= $1 AND completed_at < $2 "
                          "AND status IN ('succeeded', 'partial_failure') GROUP BY bucket ORDER BY bucket",
                          "die datenmengen konnten nicht gelesen werden",
                          {{"processed", "Gelesen", UnitBytes}, {"written", "Abgelegt", UnitBytes}}, w);
}

Result<std::vector<Series>> buildVerificationOutcomeSeries(database::Pool& pool, const Context& ctx,
                                                           const Window& w) {
  return buildMultiSeries(
      pool, ctx,
      "SELECT bucket, clean, finding, failed, clean + finding + failed FROM ("
      "SELECT date_bin($3::interval, completed_at, $1::timestamptz) AS bucket, "
      "count(*) FILTER (WHERE result = 'clean') AS clean, "
      "count(*) FILTER (WHERE result IN ('corrupted', 'incomplete')) AS finding, "
      "count(*) FILTER (WHERE status = 'failed') AS failed "
      "FROM verification_jobs WHERE completed_at >= $1 AND completed_at < $2 GROUP BY bucket) v ORDER BY bucket",
      "die pruefergebnisse konnten nicht gelesen werden",
      {{"clean", "Ohne Beanstandung", UnitCount},
       {"finding", "Mit Befund", UnitCount},
       {"failed", "Nicht durchfuehrbar", UnitCount}},
      w);
}

Result<std::vector<Series>> single(Result<std::vector<bucketedRow>> rows, std::string name, std::string label,
                                   std::string_view unit, const Window& w) {
  if (!rows) return Fail(rows.error());
  return std::vector<Series>{fillSeries(std::move(name), std::move(label), unit, *rows, w)};
}

Result<std::vector<Series>> buildBackupDurationSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  return single(queryBuckets(pool, ctx,
                             "SELECT date_bin($3::interval, completed_at, $1::timestamptz) AS bucket, "
                             "avg(extract(epoch FROM completed_at - started_at))::float8, count(*) "
                             "FROM backup_job_runs WHERE completed_at >= $1 AND completed_at < $2 "
                             "AND started_at IS NOT NULL AND status IN ('succeeded', 'partial_failure') "
                             "GROUP BY bucket ORDER BY bucket",
                             w.From, w.To, IntervalText(w.BucketWidth)),
                "duration", "Mittlere Dauer", UnitSeconds, w);
}

Result<std::vector<Series>> buildBackupThroughputSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  return single(queryBuckets(pool, ctx,
                             "SELECT date_bin($3::interval, completed_at, $1::timestamptz) AS bucket, "
                             "(sum(bytes_processed)::float8 / sum(extract(epoch FROM completed_at - started_at))::float8), "
                             "count(*) FROM backup_job_runs WHERE completed_at >= $1 AND completed_at < $2 "
                             "AND started_at IS NOT NULL AND status IN ('succeeded', 'partial_failure') "
                             "AND completed_at - started_at >= interval '1 second' AND bytes_processed > 0 "
                             "GROUP BY bucket HAVING sum(extract(epoch FROM completed_at - started_at)) > 0 "
                             "ORDER BY bucket",
                             w.From, w.To, IntervalText(w.BucketWidth)),
                "throughput", "Mittlerer Durchsatz", UnitBytesPerSecond, w);
}

Result<std::vector<Series>> buildSavingsSeries(database::Pool& pool, const Context& ctx, const Window& w) {
  return single(queryBuckets(pool, ctx,
                             "SELECT date_bin($3::interval, completed_at, $1::timestamptz) AS bucket, "
                             "(1 - sum(unique_bytes)::float8 / sum(logical_bytes)::float8) * 100, count(*) "
                             "FROM backups WHERE status = 'complete' AND deleted_at IS NULL "
                             "AND completed_at >= $1 AND completed_at < $2 AND logical_bytes > 0 "
                             "AND unique_bytes IS NOT NULL GROUP BY bucket ORDER BY bucket",
                             w.From, w.To, IntervalText(w.BucketWidth)),
                "deduplication_savings", "Ersparnis durch Deduplizierung", UnitPercent, w);
}

// The newest sample of every subject in every bucket, found by one index probe per subject and
// bucket: a month of five-minute samples of a hundred repositories is close to a million rows, and
// reading them all to keep one per bucket costs seconds. The subjects come from a skip over the
// series index. The buckets are numbered rather than generated as times: the planner knows the
// row count of an integer series, and with a guessed thousand buckets it compiles the statement
// first, which costs more than running it.
Result<std::vector<Series>> buildSampleSeries(database::Pool& pool, const Context& ctx, const Window& w,
                                              std::string_view metricName, std::optional<UUID> repository,
                                              std::string name, std::string label, std::string_view unit) {
  int64_t buckets = std::min(w.BucketCount(), kMaxPoints);
  auto rows = queryBuckets(pool, ctx,
                           "WITH RECURSIVE subjects AS ("
                           "SELECT (SELECT subject_id FROM metric_samples WHERE metric_name = $4 "
                           "ORDER BY subject_id LIMIT 1) AS id "
                           "UNION ALL SELECT (SELECT subject_id FROM metric_samples WHERE metric_name = $4 "
                           "AND subject_id > s.id ORDER BY subject_id LIMIT 1) FROM subjects s WHERE s.id IS NOT NULL) "
                           "SELECT g.bucket, sum(n.value)::float8, count(*) "
                           "FROM (SELECT $1::timestamptz + k * $3::interval AS bucket "
                           "FROM generate_series(0::bigint, $6::bigint - 1) AS k) g "
                           "CROSS JOIN (SELECT $5::uuid AS id WHERE $5::uuid IS NOT NULL UNION ALL "
                           "SELECT id FROM subjects WHERE $5::uuid IS NULL AND id IS NOT NULL) s "
                           "CROSS JOIN LATERAL (SELECT value FROM metric_samples WHERE metric_name = $4 "
                           "AND subject_id = s.id AND measured_at >= g.bucket "
                           "AND measured_at < least(g.bucket + $3::interval, $2::timestamptz) "
                           "ORDER BY measured_at DESC LIMIT 1) n "
                           "GROUP BY g.bucket ORDER BY g.bucket",
                           w.From, w.To, IntervalText(w.BucketWidth), metricName, repository, buckets);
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
