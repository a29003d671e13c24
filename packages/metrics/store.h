// Store is the metrics side of the database: the chart queries read the event tables and the
// samples through the shared pool. It holds nothing but the pool, so any number of threads may
// call it at once.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "metrics/chart.h"

namespace vantrel::database {
class Pool;
}

namespace vantrel::metrics {

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  // The chart of the catalogue named `metric` over the window, filled from the rows as they are
  // now. Only "storage_growth" and "repository_capacity" take the repository filter. Fails with
  // ErrUnknownChart, ErrChartUnavailable or the database's error.
  Result<Chart> BuildChart(const Context& ctx, std::string_view metric, std::optional<UUID> repository,
                           const Window& window) const;

 private:
  std::shared_ptr<database::Pool> pool_;
};

inline std::shared_ptr<Store> NewStore(std::shared_ptr<database::Pool> pool) {
  return std::make_shared<Store>(std::move(pool));
}

}  // namespace vantrel::metrics
