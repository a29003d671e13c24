// The routing table and the one handler of vantrel-api that NewRouter builds from it.
//
// Patterns are "METHOD /path/{name}": a segment in braces matches exactly one non-empty path
// segment, read by the handler through Request::PathValue. The most specific match wins (a literal
// segment beats a wildcard in the same place); a GET pattern also answers HEAD; paths match
// exactly, without trailing-slash variants. Everything no pattern matches, a routed path with another method
// included, goes to the fallback registered for "/" (404, never 405).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentregistry/service.h"
#include "agenttasks/store.h"
#include "alerting/service.h"
#include "alerting/store.h"
#include "audit/recorder.h"
#include "auth/repository.h"
#include "auth/service.h"
#include "config/config.h"
#include "core/time.h"
#include "crypto/secret_store.h"
#include "health/registry.h"
#include "httpapi/http.h"
#include "hypervisor/service.h"
#include "hypervisor/store.h"
#include "jobs/service.h"
#include "jobs/store.h"
#include "logging/logger.h"
#include "metrics/store.h"
#include "ransomware/detector.h"
#include "recovery/store.h"
#include "repositories/service.h"
#include "reports/generator.h"
#include "reports/service.h"
#include "retention/store.h"
#include "security/inspector.h"
#include "verification/store.h"

namespace vantrel::httpapi {

// Built once at start, then only read: safe for concurrent requests.
class ServeMux {
 public:
  // "METHOD /a/{id}/b", or "/" alone for the fallback (any method, any path). A malformed or
  // repeated pattern is a programming error and ends the process with a message.
  void Handle(std::string_view pattern, Handler handler);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Segment {
    std::string text;  // literal text or wildcard name
    bool wildcard;
  };
  struct Route {
    std::string pattern;
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

// What the start-up hands to NewRouter. All stores and services are shared, long-lived objects
// owned by the start-up; a group whose store or service is null is not registered.
struct RouterDependencies {
  config::Config Config;
  logging::Logger Logger;  // the root logger, without component
  std::shared_ptr<health::Registry> HealthRegistry;
  std::string BuildVersion;
  std::shared_ptr<auth::Service> AuthService;
  std::shared_ptr<auth::Repository> AuthRepository;
  std::shared_ptr<audit::Recorder> AuditRecorder;
  std::shared_ptr<agentregistry::Service> AgentService;
  std::shared_ptr<jobs::PostgresStore> JobStore;
  // The groups of restore, verification, retention, metrics, alerting, security and reports.
  std::shared_ptr<recovery::Store> RestoreStore;
  std::shared_ptr<verification::Store> VerificationStore;
  std::shared_ptr<retention::Store> RetentionStore;
  std::shared_ptr<metrics::Store> MetricsStore;
  std::shared_ptr<alerting::Store> AlertStore;
  std::shared_ptr<crypto::SecretStore> SecretStore;
  std::shared_ptr<security::Inspector> SecurityInspector;
  std::shared_ptr<ransomware::Detector> RansomwareDetector;
  std::shared_ptr<reports::Generator> ReportGenerator;
  std::shared_ptr<agenttasks::Store> AgentTaskStore;
  std::shared_ptr<hypervisor::Store> HypervisorStore;
  // The services of the routes that change more than one record or record an audit event; a
  // group needs its service beside its store.
  std::shared_ptr<jobs::Service> JobService;
  std::shared_ptr<repositories::Service> RepositoryService;
  std::shared_ptr<hypervisor::Service> HypervisorService;
  std::shared_ptr<alerting::Service> AlertService;
  std::shared_ptr<reports::Service> ReportService;

  // The clock of the rate limiters; the system clock when null. Tests move it by hand.
  std::shared_ptr<const vantrel::Clock> LimiterClock;
};

// The routing table with every group whose dependencies are present, the fallback, and the global
// middleware chain around it. Cannot fail.
Handler NewRouter(RouterDependencies deps);

// The global middleware around the routing table, outermost first: recovery, correlation ids,
// security headers, CORS, body limit, rate limit (only when RequestsPerMinute > 0; its limiter is
// made here and its cleanup started), access log.
std::vector<Middleware> buildGlobalMiddleware(const RouterDependencies& deps);

void registerHealthRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
