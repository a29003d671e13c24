/*
 * Writes metric samples and deletes old ones through the database pool. Every sample time is
 * truncated to the minute in UTC, and the insert skips any row whose metric, subject and minute
 * already exist, so repeated passes within a minute keep the first value. A repository measurement
 * writes used bytes, adds capacity and used percent only for a positive capacity, and then stamps
 * the repository's collection time. Pruning compares against the database's clock, not the
 * caller's.
 */
#include "metrics/store.h"

#include <string_view>

#include "core/time.h"

namespace vantrel::metrics {

namespace {

// For example, 10:15:42 becomes 10:15:00 UTC; that minute identifies the sample under the insert's
// conflict rule.
Time sampleTime(Time measuredAt) { return measuredAt.Truncate(std::chrono::minutes(1)).UTC(); }

constexpr std::string_view kInsertSample =
    "INSERT INTO metric_samples (metric_name, subject_type, subject_id, value, unit, measured_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (metric_name, subject_id, measured_at) DO NOTHING";

}  // namespace

Status Store::RecordRepositoryMeasurement(const Context& ctx, Time measuredAt, const UUID& repositoryID,
                                          int64_t usedBytes, int64_t capacityBytes) {
  Time at = sampleTime(measuredAt);
  struct Sample {
    std::string_view name;
    double value;
    std::string_view unit;
  };
  std::vector<Sample> samples = {{"repository_used_bytes", static_cast<double>(usedBytes), "bytes"}};
  // A capacity of zero or below writes only used bytes, which also keeps the percent from dividing
  // by zero; 250 used of 1000 gives 25.
  if (capacityBytes > 0) {
    samples.push_back({"repository_capacity_bytes", static_cast<double>(capacityBytes), "bytes"});
    samples.push_back({"repository_used_percent",
                       static_cast<double>(usedBytes) * 100 / static_cast<double>(capacityBytes), "percent"});
  }
  for (const Sample& s : samples) {
    auto inserted = pool_->Exec(ctx, kInsertSample, s.name, "repository", repositoryID, s.value, s.unit, at);
    // A failure returns at once; series already inserted stay, and the stamp is not updated.
    if (!inserted) return Fail(Errorf("die messung {} konnte nicht abgelegt werden: {}", s.name, inserted.error()));
  }
  // Runs even when every insert above hit an existing row, so the stamp always moves to the latest
  // minute.
  auto stamped = pool_->Exec(ctx, "UPDATE repositories SET metrics_collected_at = $2 WHERE id = $1", repositoryID, at);
  if (!stamped) return Fail(Errorf("der erfassungszeitpunkt konnte nicht vermerkt werden: {}", stamped.error()));
  return Ok();
}

Status Store::RecordSecurityScore(const Context& ctx, Time measuredAt, double score) {
  auto inserted =
      pool_->Exec(ctx, kInsertSample, "security_score", "system", systemSubjectID, score, "percent", sampleTime(measuredAt));
  if (!inserted) return Fail(Errorf("die sicherheitsbewertung konnte nicht abgelegt werden: {}", inserted.error()));
  return Ok();
}

Result<int64_t> Store::PruneSamples(const Context& ctx, Duration retention) {
  // The cutoff is the database's now() minus the retention, sent as text from FormatDuration and
  // cast to an interval; the result is the number of rows deleted.
  auto deleted = pool_->Exec(ctx, "DELETE FROM metric_samples WHERE measured_at < now() - $1::interval",
                             FormatDuration(retention));
  if (!deleted) return Fail(Errorf("alte messungen konnten nicht entfernt werden: {}", deleted.error()));
  return *deleted;
}

std::shared_ptr<Store> NewStore(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<Store>(std::move(pool));
}

}  // namespace vantrel::metrics
