// The metrics store: point-in-time samples in metric_samples that no other table remembers
// (repository occupancy, the security score), and the charts built at request time from the
// event tables and these samples. It holds only the shared pool; any number of threads may use
// it at once.
//
// Every sample is stamped with its measuring time truncated to the minute; the unique index on
// (metric_name, subject_id, measured_at) then keeps one sample per series, subject and minute,
// and a second write in the same minute (a restart, a second instance) is silently dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "database/pool.h"
#include "metrics/chart.h"

namespace vantrel::metrics {

// The subject of system-wide series: the installation as a whole.
inline const UUID systemSubjectID = UUID::Parse("00000000-0000-0000-0000-000000000001").value();

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  // "repository_used_bytes", and with a capacity above 0 "repository_capacity_bytes" and
  // "repository_used_percent", one statement each; then stamps the repository's
  // metrics_collected_at, also when every sample already existed.
  Status RecordRepositoryMeasurement(const Context& ctx, Time measuredAt, const UUID& repositoryID, int64_t usedBytes,
                                     int64_t capacityBytes);
  // One "security_score" sample of the system subject.
  Status RecordSecurityScore(const Context& ctx, Time measuredAt, double score);
  // Deletes the samples older than the retention, counted on the database's clock.
  Result<int64_t> PruneSamples(const Context& ctx, Duration retention);

  // The chart of the catalogue named `metric` over the window, filled from the rows as they are
  // now. Only "storage_growth" and "repository_capacity" take the repository filter. Fails with
  // ErrUnknownChart, ErrChartUnavailable or the database's error.
  Result<Chart> BuildChart(const Context& ctx, std::string_view metric, std::optional<UUID> repository,
                           const Window& window) const;

 private:
  std::shared_ptr<database::Pool> pool_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<database::Pool> pool);

}  // namespace vantrel::metrics
