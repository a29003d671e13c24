#include "httpapi/metrics_handler.h"

#include <algorithm>

#include "httpapi/auth_middleware.h"
#include "httpapi/router.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

namespace {

APIError translateMetricsError(const Error& err) {
  if (err.Is(metrics::ErrUnknownChart)) {
    return NewAPIError(404, ErrorCodeNotFound, "Dieses Diagramm gibt es nicht. GET /metrics nennt alle verfügbaren.");
  }
  if (err.Is(metrics::ErrChartUnavailable)) return NewAPIError(501, ErrorCodeNotImplemented, err.Message());
  if (err.Is(metrics::ErrInvalidWindow)) return NewValidationFailedError(err.Message());
  return NewInternalError(err);
}

}  // namespace

void metricsHandler::handleListCharts(ResponseWriter& w, Request& r) const {
  chartCatalogResponse out{.available_count = 0, .charts = metrics::Catalog(), .ranges = metrics::Ranges()};
  for (const auto& c : out.charts) out.available_count += c.Available ? 1 : 0;
  WriteSuccess(w, r, 200, out);
}

void metricsHandler::handleGetChart(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  // A present, non-empty time must be an RFC 3339 time; absent or empty gives the zero time.
  auto from = queryTime(r, "from", "Der Anfangszeitpunkt ist keine gültige Angabe nach RFC 3339.");
  if (!from) return WriteError(w, r, log, from.error());
  auto to = queryTime(r, "to", "Der Endzeitpunkt ist keine gültige Angabe nach RFC 3339.");
  if (!to) return WriteError(w, r, log, to.error());
  auto range = queryText(r, "range");
  if (!range) return WriteError(w, r, log, range.error());
  if (range->empty()) *range = std::string(metrics::Range7d);
  auto window = metrics::ResolveWindow(*range, from->value_or(Time{}), to->value_or(Time{}), Now());
  if (!window) {
    APIError err = NewValidationFailedError(window.error().Message());
    const auto ranges = metrics::Ranges();
    if (std::find(ranges.begin(), ranges.end(), *range) == ranges.end()) {
      err = withAllowedValues(std::move(err), "range", ranges);
    }
    return WriteError(w, r, log, err);
  }
  std::optional<UUID> repository;
  if (std::string text = r.QueryValue("repository_id"); !text.empty()) {
    auto parsed = UUID::Parse(text);
    if (!parsed) return WriteError(w, r, log, NewBadRequestError("Die Repositorykennung ist keine gültige UUID."));
    repository = *parsed;
  }
  auto metric = pathText(r, "metric");
  if (!metric) return WriteError(w, r, log, metric.error());
  auto chart = store->BuildChart(r.Context(), *metric, repository, *window);
  if (!chart) return WriteError(w, r, log, translateMetricsError(chart.error()));
  WriteSuccess(w, r, 200, *chart);
}

void registerMetricsRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.MetricsStore) return;
  auto handler = std::make_shared<metricsHandler>(
      metricsHandler{.store = deps.MetricsStore, .logger = deps.Logger.WithComponent("metrics")});
  mux.Handle("GET /api/v1/metrics", protectedHandler(deps, "monitoring.read", bind(handler, &metricsHandler::handleListCharts)));
  mux.Handle("GET /api/v1/metrics/{metric}",
             protectedHandler(deps, "monitoring.read", bind(handler, &metricsHandler::handleGetChart)));
}

}  // namespace vantrel::httpapi
