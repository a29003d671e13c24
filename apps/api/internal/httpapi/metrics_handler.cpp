/*
 * Serves the metrics chart catalogue and single charts, both under monitoring.read. handleGetChart
 * reads from, to and range. It resolves them, with the repository filter, into a window relative
 * to the current time, and then asks the store for the named chart. Each failure is mapped to an
 * API error by one of the two translators. The routes are registered only when a metrics store is
 * present.
 */
#include "httpapi/metrics_handler.h"

#include <algorithm>

#include "httpapi/auth_middleware.h"
#include "httpapi/router.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "metrics/chart_json.h"

namespace vantrel::httpapi {

namespace {

// An unknown chart maps to 404. A chart without a data basis maps to 501 and carries the store's
// message. An invalid window is a validation failure, and anything else is an internal error.
APIError translateMetricsError(const Error& err) {
  if (err.Is(metrics::ErrUnknownChart)) {
    return NewAPIError(404, ErrorCodeNotFound, "Dieses Diagramm gibt es nicht. GET /metrics nennt alle verfügbaren.");
  }
  if (err.Is(metrics::ErrChartUnavailable)) return NewAPIError(501, ErrorCodeNotImplemented, err.Message());
  if (err.Is(metrics::ErrInvalidWindow)) return NewValidationFailedError(err.Message());
  return NewInternalError(err);
}

// A refused window names the accepted ranges when the range itself is unknown.
APIError translateQueryError(const Error& err, std::string_view range) {
  // A bad repository_id is reported as a UUID refusal on that field, and no range hint is added.
  if (err.Is(metrics::ErrInvalidRepositoryFilter)) {
    return uuidRefusal("Die Repositorykennung ist keine gültige UUID.", "repository_id");
  }
  APIError out = NewValidationFailedError(err.Message());
  const auto ranges = metrics::Ranges();
  // An empty range counts as Range7d, so the allowed values are attached only when a non-empty
  // range names none of metrics::Ranges(). For example, range=2d gets them, but a custom window
  // missing its end does not.
  std::string asked = range.empty() ? std::string(metrics::Range7d) : std::string(range);
  if (std::find(ranges.begin(), ranges.end(), asked) == ranges.end()) {
    out = withAllowedValues(std::move(out), "range", ranges);
  }
  return out;
}

}  // namespace

void metricsHandler::handleListCharts(ResponseWriter& w, Request& r) const {
  chartCatalogResponse out{.available_count = 0, .charts = metrics::Catalog(), .ranges = metrics::Ranges()};
  // available_count counts only the charts whose Available flag is set, while charts still lists
  // every one of them.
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
  // The time parameters are checked before the range, so to=morgen&range=zzz fails on the time.
  // The window is resolved before the metric name is read, so an unknown chart with a bad range
  // answers 422 instead of 404.
  auto query = metrics::ResolveChartQuery(*range, from->value_or(Time{}), to->value_or(Time{}),
                                          r.QueryValue("repository_id"), Now());
  if (!query) return WriteError(w, r, log, translateQueryError(query.error(), *range));
  auto metric = pathText(r, "metric");
  if (!metric) return WriteError(w, r, log, metric.error());
  auto chart = store->BuildChart(r.Context(), *metric, query->Repository, query->Window);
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
