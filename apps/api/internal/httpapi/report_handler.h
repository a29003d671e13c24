// The report routes under "/api/v1/reports": the catalogue, and the generation of one report as
// JSON in the envelope or as a CSV or PDF download. The generation is one operation of
// reports::Service, which also records it in the audit trail before the answer leaves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "httpapi/http.h"
#include "logging/logger.h"
#include "reports/service.h"
#include "reports/model.h"

namespace vantrel::httpapi {

struct reportCatalogEntry {
  reports::ReportType type;
  std::string title;
  std::string description;
  reports::PeriodKind period_kind;
  std::string default_period;
  std::vector<reports::Format> formats;
};
inline auto JsonFields(const reportCatalogEntry*) {
  using E = reportCatalogEntry;
  return std::make_tuple(json::Field("type", &E::type), json::Field("title", &E::title),
                         json::Field("description", &E::description), json::Field("period_kind", &E::period_kind),
                         json::Field("default_period", &E::default_period, json::OmitEmpty),
                         json::Field("formats", &E::formats));
}

struct generateReportRequest {
  std::string type;
  std::optional<Time> from;
  std::optional<Time> to;
  std::string format;
};
inline auto JsonFields(const generateReportRequest*) {
  using R = generateReportRequest;
  return std::make_tuple(json::Field("type", &R::type), json::Field("from", &R::from), json::Field("to", &R::to),
                         json::Field("format", &R::format));
}

// Serves all requests at once; holds only shared references.
struct reportHandler {
  std::shared_ptr<reports::Service> service;
  logging::Logger logger;

  void handleListReports(ResponseWriter& w, Request& r) const;
  void handleGenerateReport(ResponseWriter& w, Request& r) const;
};

struct RouterDependencies;
void registerReportRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
