/*
 * Serves the liveness, readiness and system-health routes. Each handler builds a small response
 * record, whose JsonFields function lists its JSON keys and members, and passes it to WriteSuccess
 * with a status chosen from the health registry's result. Only liveness leaves the registry alone.
 * Readiness sends just the flag and overall status, while system health also sends every
 * component's result, the build version and the environment.
 */
#include "httpapi/health_handler.h"
#include "health/registry_json.h"

#include <map>
#include <tuple>

#include "core/json.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

namespace {

struct livenessResponse {
  std::string status;
};
inline auto JsonFields(const livenessResponse*) {
  return std::make_tuple(json::Field("status", &livenessResponse::status));
}

struct readinessResponse {
  bool ready = false;
  std::string status;
};
inline auto JsonFields(const readinessResponse*) {
  return std::make_tuple(json::Field("ready", &readinessResponse::ready),
                         json::Field("status", &readinessResponse::status));
}

struct systemHealthResponse {
  std::string status;
  std::map<std::string, health::CheckResult> components;
  std::string version;
  std::string environment;
};
inline auto JsonFields(const systemHealthResponse*) {
  return std::make_tuple(json::Field("status", &systemHealthResponse::status),
                         json::Field("components", &systemHealthResponse::components),
                         json::Field("version", &systemHealthResponse::version),
                         json::Field("environment", &systemHealthResponse::environment));
}

}  // namespace

void healthHandler::handleLiveness(ResponseWriter& w, Request& r) const {
  // No registry call happens here, so this answers 200 even while the database or other components
  // are down.
  WriteSuccess(w, r, 200, livenessResponse{"alive"});
}

void healthHandler::handleReadiness(ResponseWriter& w, Request& r) const {
  // IsReady returns the readiness flag together with a report. Only the report's overall status is
  // sent here, and its components are kept out of this answer.
  auto [ready, report] = healthRegistry->IsReady(r.Context());
  WriteSuccess(w, r, ready ? 200 : 503, readinessResponse{ready, report.status});
}

void healthHandler::handleSystemHealth(ResponseWriter& w, Request& r) const {
  health::CheckReport report = healthRegistry->Check(r.Context());
  // Only the critical and offline statuses turn into 503. Any other overall status answers 200,
  // and the component list is included either way.
  int status = report.status == health::StatusCritical || report.status == health::StatusOffline
                   ? 503
                   : 200;
  WriteSuccess(w, r, status,
               systemHealthResponse{report.status, std::move(report.components), buildVersion,
                                    environment});
}

}  // namespace vantrel::httpapi
