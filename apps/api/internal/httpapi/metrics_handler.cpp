#include "httpapi/metrics_handler.h"

#include "httpapi/auth_middleware.h"
#include "httpapi/response.h"
#include "httpapi/router.h"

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

// A present, non-empty parameter must be an RFC 3339 time; absent or empty gives the zero time.
std::optional<Time> optionalTime(const Request& r, std::string_view name, bool& bad) {
  std::string text = r.QueryValue(name);
  if (text.empty()) return Time{};
  auto t = ParseRFC3339(text);
  if (!t) {
    bad = true;
    return std::nullopt;
  }
  return *t;
}

}  // namespace

void metricsHandler::handleListCharts(ResponseWriter& w, Request& r) const {
  chartCatalogResponse out{.available_count = 0, .charts = metrics::Catalog(), .ranges = metrics::Ranges()};
  for (const auto& c : out.charts) out.available_count += c.Available ? 1 : 0;
  WriteSuccess(w, r, 200, out);
}

void metricsHandler::handleGetChart(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  bool bad = false;
  std::optional<Time> from = optionalTime(r, "from", bad);
  if (bad) return WriteError(w, r, log, NewBadRequestError("Der Anfangszeitpunkt ist keine gültige Angabe nach RFC 3339."));
  std::optional<Time> to = optionalTime(r, "to", bad);
  if (bad) return WriteError(w, r, log, NewBadRequestError("Der Endzeitpunkt ist keine gültige Angabe nach RFC 3339."));
  std::string range = r.QueryValue("range");
  if (range.empty()) range = std::string(metrics::Range7d);
  auto window = metrics::ResolveWindow(range, *from, *to, Now());
  if (!window) return WriteError(w, r, log, NewValidationFailedError(window.error().Message()));
  std::optional<UUID> repository;
  if (std::string text = r.QueryValue("repository_id"); !text.empty()) {
    auto parsed = UUID::Parse(text);
    if (!parsed) return WriteError(w, r, log, NewBadRequestError("Die Repositorykennung ist keine gültige UUID."));
    repository = *parsed;
  }
  auto chart = store->BuildChart(r.Context(), r.PathValue("metric"), repository, *window);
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
