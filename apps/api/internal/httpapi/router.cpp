/*
 * Builds the single HTTP handler of the service. A shared routing table is filled with the health
 * routes and every other route group, then a catch-all fallback, and the whole table is wrapped in
 * the global middleware chain. The health group is registered here. All groups read the same
 * RouterDependencies.
 */
#include "httpapi/router.h"

#include "httpapi/agent_routes.h"
#include "httpapi/alert_handler.h"
#include "httpapi/health_handler.h"
#include "httpapi/hypervisor_handler.h"
#include "httpapi/identity_routes.h"
#include "httpapi/job_routes.h"
#include "httpapi/metrics_handler.h"
#include "httpapi/ransomware_handler.h"
#include "httpapi/report_handler.h"
#include "httpapi/restore_handler.h"
#include "httpapi/retention_handler.h"
#include "httpapi/security_handler.h"
#include "httpapi/verification_handler.h"
#include "httpserver/middleware.h"

namespace vantrel::httpapi {

void registerHealthRoutes(ServeMux& mux, const RouterDependencies& deps) {
  // When the start-up supplies no health registry, a new one is built, so the health routes are
  // always present. The handler sits in a shared_ptr that each route lambda copies, which keeps it
  // alive for as long as the routes exist.
  auto handler = std::make_shared<healthHandler>(healthHandler{
      .healthRegistry = deps.HealthRegistry ? deps.HealthRegistry
                                            : std::make_shared<health::Registry>(std::chrono::seconds(5)),
      .logger = deps.Logger.WithComponent("health"),
      .buildVersion = deps.BuildVersion,
      .environment = deps.Config.Environment.String(),
  });
  // Liveness and readiness sit outside /api/v1, next to the versioned system health route.
  mux.Handle("GET /health/live", [handler](ResponseWriter& w, Request& r) { handler->handleLiveness(w, r); });
  mux.Handle("GET /health/ready", [handler](ResponseWriter& w, Request& r) { handler->handleReadiness(w, r); });
  mux.Handle("GET /api/v1/health",
             [handler](ResponseWriter& w, Request& r) { handler->handleSystemHealth(w, r); });
}

Handler NewRouter(RouterDependencies deps) {
  // The mux is held in a shared_ptr because the returned lambda captures it, and it must outlive
  // this function.
  auto mux = std::make_shared<ServeMux>();
  registerHealthRoutes(*mux, deps);
  registerAuthRoutes(*mux, deps);
  registerUserRoutes(*mux, deps);
  registerRoleRoutes(*mux, deps);
  registerAgentRoutes(*mux, deps);
  registerJobRoutes(*mux, deps);
  registerRestoreRoutes(*mux, deps);
  registerVerificationRoutes(*mux, deps);
  registerRetentionRoutes(*mux, deps);
  registerMetricsRoutes(*mux, deps);
  registerAlertRoutes(*mux, deps);
  registerSecurityRoutes(*mux, deps);
  registerRansomwareRoutes(*mux, deps);
  registerReportRoutes(*mux, deps);
  registerHypervisorRoutes(*mux, deps);
  // The "/" pattern catches every request that no earlier pattern matches, including wrong methods
  // and trailing slashes, and answers with the not-found envelope.
  mux->Handle("/", notFoundHandler(deps.Logger));

  // The middleware runs around the routing, so refusals from the rate limit and answers to CORS
  // preflights never reach the mux.
  return Chain([mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); },
               buildGlobalMiddleware(deps.Config.HTTP, deps.Logger, deps.LimiterClock));
}

}  // namespace vantrel::httpapi
