// The one handler of vantrel-api that NewRouter builds: every route group whose dependencies are
// present on a routing table (httpserver/router.h), the fallback, and the global middleware
// (httpserver/middleware.h) around it.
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
#include "httpserver/router.h"
#include "hypervisor/service.h"
#include "hypervisor/store.h"
#include "jobs/service.h"
#include "logging/logger.h"
#include "metrics/store.h"
#include "ransomware/detector.h"
#include "recovery/service.h"
#include "repositories/service.h"
#include "reports/generator.h"
#include "reports/service.h"
#include "retention/service.h"
#include "security/inspector.h"
#include "verification/service.h"

namespace vantrel::httpapi {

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
  // The groups of restore, verification, retention, metrics, alerting, security and reports.
  std::shared_ptr<recovery::Service> RestoreService;
  std::shared_ptr<verification::Service> VerificationService;
  std::shared_ptr<retention::Service> RetentionService;
  std::shared_ptr<metrics::Store> MetricsStore;
  std::shared_ptr<alerting::Store> AlertStore;
  std::shared_ptr<crypto::SecretStore> SecretStore;
  std::shared_ptr<security::Inspector> SecurityInspector;
  std::shared_ptr<ransomware::Detector> RansomwareDetector;
  std::shared_ptr<reports::Generator> ReportGenerator;
  std::shared_ptr<agenttasks::Store> AgentTaskStore;
  std::shared_ptr<hypervisor::Store> HypervisorStore;
  // The services of the job, repository, hypervisor, alert and report routes; the hypervisor and
  // alert groups also read their stores and need both.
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

void registerHealthRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
