// The long-lived components of the control plane, built once between opening the pool and
// serving, each from its own constructor with its dependencies as arguments. Everything here is
// shared by the request threads, the loop threads and the health-check threads until run ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/api/cmd/vantrel-api/loops.h"
#include "agentregistry/service.h"
#include "agenttasks/store.h"
#include "alerting/evaluator.h"
#include "alerting/service.h"
#include "alerting/store.h"
#include "audit/recorder.h"
#include "auth/repository.h"
#include "auth/service.h"
#include "catalog/resolver.h"
#include "catalog/store.h"
#include "config/config.h"
#include "crypto/secret_store.h"
#include "database/pool.h"
#include "health/registry.h"
#include "httpapi/router.h"
#include "hypervisor/service.h"
#include "hypervisor/store.h"
#include "jobs/service.h"
#include "jobs/store.h"
#include "logging/logger.h"
#include "metrics/store.h"
#include "ransomware/detector.h"
#include "recovery/service.h"
#include "recovery/store.h"
#include "repositories/service.h"
#include "reports/generator.h"
#include "reports/service.h"
#include "retention/service.h"
#include "security/inspector.h"
#include "verification/service.h"
#include "verification/store.h"

namespace vantrel::api {

// How long one health check may take.
inline constexpr Duration kHealthCheckTimeout = std::chrono::seconds(5);

struct Components {
  std::shared_ptr<health::Registry> HealthRegistry;
  std::shared_ptr<crypto::SecretStore> SecretStore;
  std::shared_ptr<audit::Recorder> AuditRecorder;
  std::shared_ptr<auth::Repository> AuthRepository;
  std::shared_ptr<auth::Service> AuthService;
  std::shared_ptr<jobs::PostgresStore> JobStore;
  std::shared_ptr<catalog::PostgresStore> Catalog;
  // The one resolver from a backup to its repository: restores, verifications and the routes.
  std::shared_ptr<catalog::BackupResolver> BackupResolver;
  std::shared_ptr<agentregistry::Service> AgentService;
  std::shared_ptr<agenttasks::Store> AgentTaskStore;
  std::shared_ptr<hypervisor::Store> HypervisorStore;
  std::shared_ptr<recovery::Store> RestoreStore;
  std::shared_ptr<recovery::Service> RestoreService;
  std::shared_ptr<verification::Store> VerificationStore;
  std::shared_ptr<verification::Service> VerificationService;
  std::shared_ptr<retention::Service> RetentionService;
  std::shared_ptr<metrics::Store> MetricsStore;
  std::shared_ptr<alerting::Store> AlertStore;
  std::shared_ptr<alerting::Evaluator> AlertEvaluator;
  std::shared_ptr<security::Inspector> SecurityInspector;
  std::shared_ptr<ransomware::Detector> RansomwareDetector;
  std::shared_ptr<reports::Generator> ReportGenerator;
  // The workflows of the routes, over the stores above.
  std::shared_ptr<jobs::Service> JobService;
  std::shared_ptr<repositories::Service> RepositoryService;
  std::shared_ptr<hypervisor::Service> HypervisorService;
  std::shared_ptr<alerting::Service> AlertService;
  std::shared_ptr<reports::Service> ReportService;
};

// The health registry with the pool's critical "database" check, the secret store, the audit
// recorder, and the stores and services of the subsystems. Fails with
// "die verschlüsselung konnte nicht eingerichtet werden: …" when the keys are unusable.
Result<Components> BuildComponents(const config::Config& cfg, const logging::Logger& logger,
                                   const std::shared_ptr<database::Pool>& pool,
                                   const std::string& buildVersion);

// What the router receives: the configuration, the root logger, and every component present.
httpapi::RouterDependencies RouterDependenciesFor(const config::Config& cfg,
                                                  const logging::Logger& logger,
                                                  const Components& components,
                                                  const std::string& buildVersion);

// The executors and the background loops of the subsystems that are built into this program, in
// their start order; each failure is wrapped in the sentence of its component.
Result<std::vector<BackgroundLoop>> BuildLoops(const config::Config& cfg, const logging::Logger& logger,
                                               const Components& components,
                                               const std::string& buildVersion);

// "<host name>-<process id>"; "unbekannt" stands in for a host name that cannot be read. The
// claiming loops stamp it on what they claim.
std::string schedulerInstanceName();

}  // namespace vantrel::api
