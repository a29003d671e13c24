// The chart routes under "/api/v1/metrics": the catalogue and single charts over a named or
// custom time window. Read-only; they write nothing anywhere.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "httpapi/http.h"
#include "logging/logger.h"
#include "metrics/chart.h"
#include "metrics/store.h"

namespace vantrel::httpapi {

struct chartCatalogResponse {
  int64_t available_count = 0;
  std::vector<metrics::ChartDefinition> charts;
  std::vector<metrics::TimeRange> ranges;
};
inline auto JsonFields(const chartCatalogResponse*) {
  using C = chartCatalogResponse;
  return std::make_tuple(json::Field("available_count", &C::available_count), json::Field("charts", &C::charts),
                         json::Field("ranges", &C::ranges));
}

// Serves all requests at once; holds only shared references.
struct metricsHandler {
  std::shared_ptr<metrics::Store> store;
  logging::Logger logger;

  void handleListCharts(ResponseWriter& w, Request& r) const;
  void handleGetChart(ResponseWriter& w, Request& r) const;
};

struct RouterDependencies;
void registerMetricsRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
