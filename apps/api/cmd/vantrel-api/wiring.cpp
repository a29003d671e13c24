/*
 * Assembles the program from its configuration, logger, database pool and build version.
 * BuildComponents creates the stores and services in dependency order, so the secret store, audit
 * recorder and backup resolver exist before the services that take them, and returns at the first
 * construction error. RouterDependenciesFor hands the same shared instances to the HTTP router,
 * and BuildLoops builds the background loops over them for each subsystem whose components are
 * present. Two small adapters let the metrics collector read repositories from the catalog and the
 * score from the security inspector, and schedulerInstanceName gives every loop the same
 * host-and-pid name.
 */
#include "apps/api/cmd/vantrel-api/wiring.h"

#include <limits.h>
#include <unistd.h>

#include <fmt/format.h>

#include "alerting/delivery.h"
#include "alerting/loop.h"
#include "audit/postgres_recorder.h"
#include "backupexecutor/executor.h"
#include "jobs/loop.h"
#include "metrics/collector.h"
#include "netguard/guard.h"
#include "recovery/executor.h"
#include "recovery/loop.h"
#include "recovery/service.h"
#include "repository/health.h"
#include "verification/loop.h"
#include "verification/runner.h"
#include "verification/service.h"

namespace vantrel::api {

namespace {

// The catalog as the collector's list of repositories; the catalog knows nothing of metrics.
class catalogRepositorySource final : public metrics::RepositorySource {
 public:
  // Holds the catalog through a shared pointer, so the catalog lives as long as the collector
  // keeps this source.
  explicit catalogRepositorySource(std::shared_ptr<catalog::PostgresStore> store) : store_(std::move(store)) {}
  Result<std::vector<metrics::MeasurableRepository>> MeasurableRepositories(const Context& ctx) override {
    // A catalog error is passed on unchanged; otherwise the names and locations are moved out of
    // the local list into the collector's own type.
    VANTREL_ASSIGN_OR_RETURN(auto registered, store_->MeasurableRepositories(ctx));
    std::vector<metrics::MeasurableRepository> out;
    out.reserve(registered.size());
    for (auto& r : registered) {
      out.push_back({.ID = r.ID, .Name = std::move(r.Name), .Location = std::move(r.Location)});
    }
    return out;
  }

 private:
  std::shared_ptr<catalog::PostgresStore> store_;
};

// Forwards the collector's score requests to the security inspector unchanged.
class inspectorScoreSource final : public metrics::SecurityScoreSource {
 public:
  explicit inspectorScoreSource(std::shared_ptr<security::Inspector> inspector) : inspector_(std::move(inspector)) {}
  Result<double> CurrentSecurityScore(const Context& ctx) override { return inspector_->CurrentSecurityScore(ctx); }

 private:
  std::shared_ptr<security::Inspector> inspector_;
};

// Renames the filesystem's TotalBytes to the collector's CapacityBytes; a measuring error is
// returned as it is.
Result<metrics::CapacityMeasurement> measureFilesystem(const std::string& location) {
  VANTREL_ASSIGN_OR_RETURN(auto usage, repository::MeasureFilesystemUsage(location));
  return metrics::CapacityMeasurement{.UsedBytes = usage.UsedBytes, .CapacityBytes = usage.TotalBytes};
}

// The locations of the registered repositories, which no restore may write into: the restore
// service and the executor judge targets against them.
recovery::RepositoryLocations registeredRepositoryLocations(std::shared_ptr<catalog::PostgresStore> catalogStore) {
  // The catalog is read again on every call, so repositories registered after startup are judged
  // too; with none registered the list is empty.
  return [catalogStore = std::move(catalogStore)](const Context& ctx) -> Result<std::vector<std::string>> {
    VANTREL_ASSIGN_OR_RETURN(auto repos, catalogStore->ListRepositories(ctx));
    std::vector<std::string> locations;
    for (const auto& repo : repos) locations.push_back(repo.Location);
    return locations;
  };
}

}  // namespace

Result<Components> BuildComponents(const config::Config& cfg, const logging::Logger& logger,
                                   const std::shared_ptr<database::Pool>& pool,
                                   const std::string& buildVersion) {
  Components c;
  c.HealthRegistry = std::make_shared<health::Registry>(kHealthCheckTimeout);
  // The registry's context ends at the time limit; the ping is cancelled with it, so a hanging
  // database does not keep a thread per health request.
  c.HealthRegistry->Register("database", true, [pool](const Context& ctx) {
    return pool->HealthCheck(ctx);
  });

  // The secret store comes first because the auth service, hypervisor store, restore service,
  // alert service and background loops all take it; a bad key configuration ends the build here.
  auto secrets =
      crypto::NewLocalSecretStore(cfg.Encryption.KeysByVersion(), cfg.Encryption.CurrentKeyVersion);
  if (!secrets) {
    return Fail(Errorf("die verschlüsselung konnte nicht eingerichtet werden: {}", secrets.error()));
  }
  c.SecretStore = *secrets;

  // The audit recorder is built before every service that records through it.
  c.AuditRecorder = audit::NewPostgresRecorder(pool, logger);
  c.AuthRepository = auth::NewRepository(pool);
  c.AuthService = auth::NewService(c.AuthRepository, c.SecretStore, c.AuditRecorder, cfg.Auth, logger);
  c.JobStore = std::make_shared<jobs::PostgresStore>(pool);
  c.Catalog = std::make_shared<catalog::PostgresStore>(pool);
  // One resolver over the catalog is shared by the restore, verification and retention services
  // and by the restore and verification loops.
  c.BackupResolver = std::make_shared<catalog::StoreBackupResolver>(c.Catalog);
  c.AgentService = agentregistry::NewService(agentregistry::NewPostgresStore(pool), c.AuditRecorder, logger);
  c.AgentTaskStore = agenttasks::NewStore(pool);
  // The hypervisor store is given the secret store as well and can fail on its own, which ends the
  // build.
  auto hypervisorStore = hypervisor::NewStore(pool, c.SecretStore);
  if (!hypervisorStore) {
    return Fail(Errorf("die virtualisierungsverwaltung konnte nicht eingerichtet werden: {}", hypervisorStore.error()));
  }
  c.HypervisorStore = *hypervisorStore;
  c.RestoreStore = std::make_shared<recovery::Store>(pool);
  // The restore service gets a target guard built from the allowed restore roots and the live list
  // of repository locations, so it can refuse targets before a restore is queued.
  auto restoreService = recovery::NewService(recovery::ServiceDependencies{
      .Restores = c.RestoreStore,
      .Backups = c.BackupResolver,
      .Repositories = registeredRepositoryLocations(c.Catalog),
      .Guard = recovery::NewTargetGuard(cfg.Hardening.RestoreAllowedRoots),
      .SecretStore = c.SecretStore,
      .Audit = c.AuditRecorder,
      .Logger = logger.WithComponent("restores")});
  if (!restoreService) {
    return Fail(Errorf("die wiederherstellung konnte nicht eingerichtet werden: {}", restoreService.error()));
  }
  c.RestoreService = *restoreService;
  c.VerificationStore = std::make_shared<verification::Store>(pool);
  auto verificationService = verification::NewService(verification::ServiceDependencies{
      .Jobs = c.VerificationStore,
      .Backups = c.BackupResolver,
      .Audit = c.AuditRecorder,
      .Logger = logger.WithComponent("verification")});
  if (!verificationService) {
    return Fail(Errorf("die prüfung konnte nicht eingerichtet werden: {}", verificationService.error()));
  }
  c.VerificationService = *verificationService;
  c.RetentionService = retention::NewService(std::make_shared<retention::Store>(pool), c.BackupResolver, c.Catalog,
                                             c.AuditRecorder, logger);
  c.MetricsStore = metrics::NewStore(pool);
  // The inspector is built before the report generator, which takes it.
  c.SecurityInspector = security::NewInspector(pool, buildVersion);
  c.RansomwareDetector = ransomware::NewDetector(pool);
  c.AlertStore = std::make_shared<alerting::Store>(pool);
  c.AlertEvaluator = std::make_shared<alerting::Evaluator>(pool);
  c.ReportGenerator = reports::NewGenerator(pool, c.SecurityInspector);

  c.JobService = std::make_shared<jobs::Service>(c.JobStore, c.Catalog, c.AuditRecorder, logger.WithComponent("jobs"));
  // A check running longer than the server's write time-out could no longer be answered.
  c.RepositoryService = std::make_shared<repositories::Service>(repositories::NewStoreRegistry(c.Catalog),
                                                                c.AuditRecorder, logger.WithComponent("repositories"),
                                                                cfg.HTTP.WriteTimeout);
  c.HypervisorService =
      std::make_shared<hypervisor::Service>(c.HypervisorStore, c.AuditRecorder, logger.WithComponent("hypervisor"));
  // The alert service gets its own guard built from the same setting as the alerting loop's guard,
  // so both judge notification targets by the same rule.
  c.AlertService = std::make_shared<alerting::Service>(
      c.AlertStore, c.SecretStore,
      std::make_shared<const netguard::Guard>(cfg.Hardening.AllowInternalNotificationTargets), c.AuditRecorder,
      logger.WithComponent("alerts"));
  c.ReportService =
      std::make_shared<reports::Service>(c.ReportGenerator, c.AuditRecorder, logger.WithComponent("reports"));
  return c;
}

// Copies shared pointers only, so the router and the loops work on the same instances; the job
// store, catalog, backup resolver, restore store, verification store and alert evaluator are not
// handed over and reach the routes only through the services.
httpapi::RouterDependencies RouterDependenciesFor(const config::Config& cfg,
                                                  const logging::Logger& logger,
                                                  const Components& components,
                                                  const std::string& buildVersion) {
  httpapi::RouterDependencies deps;
  deps.Config = cfg;
  deps.Logger = logger;
  deps.HealthRegistry = components.HealthRegistry;
  deps.BuildVersion = buildVersion;
  deps.AuthService = components.AuthService;
  deps.AuthRepository = components.AuthRepository;
  deps.AuditRecorder = components.AuditRecorder;
  deps.AgentService = components.AgentService;
  deps.AgentTaskStore = components.AgentTaskStore;
  deps.HypervisorStore = components.HypervisorStore;
  deps.RestoreService = components.RestoreService;
  deps.VerificationService = components.VerificationService;
  deps.RetentionService = components.RetentionService;
  deps.MetricsStore = components.MetricsStore;
  deps.SecurityInspector = components.SecurityInspector;
  deps.RansomwareDetector = components.RansomwareDetector;
  deps.AlertStore = components.AlertStore;
  deps.SecretStore = components.SecretStore;
  deps.ReportGenerator = components.ReportGenerator;
  deps.JobService = components.JobService;
  deps.RepositoryService = components.RepositoryService;
  deps.HypervisorService = components.HypervisorService;
  deps.AlertService = components.AlertService;
  deps.ReportService = components.ReportService;
  return deps;
}

namespace {

// A tenth of the stale limit (30 s at the 5-minute default): several beats may fail before the
// execution's hold lapses. A heartbeat interval of its own wins.
Duration heartbeatFor(const config::Config& c) {
  // Any configured value of zero or below counts as unset and falls back to the tenth of the stale
  // limit.
  return c.Loops.HeartbeatInterval > Duration::zero() ? c.Loops.HeartbeatInterval : c.Scheduler.StaleTimeout / 10;
}

}  // namespace

// A loop is built only when the components it needs are set, so a missing component skips that
// loop without an error; any construction error ends the build and no loop is returned.
Result<std::vector<BackgroundLoop>> BuildLoops(const config::Config& cfg,
                                               const logging::Logger& logger,
                                               const Components& components,
                                               const std::string& buildVersion) {
  // The backup executor, job loop, restore executor and loop, verification runner and loop,
  // metrics collector and alerting loop are built here, in that order, as their subsystems join
  // the program; each one's loop is appended with its LoopKind.
  std::vector<BackgroundLoop> loops;
  if (components.JobStore && components.Catalog) {
    // The executor is built with unencrypted backups disallowed and the build version recorded as
    // the creator.
    auto executor = backupexecutor::New(components.Catalog, logger,
                                        backupexecutor::Options{.SecretStore = components.SecretStore,
                                                                .HypervisorStore = components.HypervisorStore,
                                                                .AgentTaskStore = components.AgentTaskStore,
                                                                .AllowUnencrypted = false,
                                                                .CompressionLevel = "",
                                                                .CreatedByVersion = buildVersion});
    if (!executor) return Fail(Errorf("der backup-executor konnte nicht eingerichtet werden: {}", executor.error()));
    jobs::LoopOptions options;
    // The same host-and-pid name is used by the job, restore and verification loops of this
    // process.
    options.InstanceName = schedulerInstanceName();
    options.TickInterval = cfg.Loops.TickInterval;
    options.StaleRunTimeout = cfg.Scheduler.StaleTimeout;
    options.HeartbeatInterval = heartbeatFor(cfg);
    auto loop = jobs::NewLoop(components.JobStore, *executor, logger, std::move(options));
    if (!loop) return Fail(Errorf("die ausführungsschleife konnte nicht eingerichtet werden: {}", loop.error()));
    // Only set when agent tasks exist; the job loop then receives the agent task store as its
    // reclaimer.
    if (components.AgentTaskStore) (*loop)->SetAgentTaskReclaimer(components.AgentTaskStore);
    // LoopOf wraps each concrete loop so the vector can hold loops of different types together
    // with their kind.
    loops.push_back(BackgroundLoop{.kind = LoopKind::kJobs, .loop = std::make_shared<LoopOf<jobs::Loop>>(*loop)});
  }
  if (components.RestoreStore && components.Catalog && components.BackupResolver) {
    // The executor judges every target again right before writing, as the routes did.
    auto executor = recovery::NewRestoreExecutor(
        components.BackupResolver, components.SecretStore, logger,
        recovery::NewTargetGuard(cfg.Hardening.RestoreAllowedRoots), registeredRepositoryLocations(components.Catalog));
    if (!executor) return Fail(Errorf("die wiederherstellung konnte nicht eingerichtet werden: {}", executor.error()));
    recovery::LoopOptions options;
    options.InstanceName = schedulerInstanceName();
    options.TickInterval = cfg.Loops.TickInterval;
    options.StaleRestoreTimeout = cfg.Scheduler.StaleTimeout;
    options.HeartbeatInterval = heartbeatFor(cfg);
    auto loop = recovery::NewLoop(components.RestoreStore, *executor, logger, std::move(options));
    if (!loop) {
      return Fail(Errorf("die wiederherstellungsschleife konnte nicht eingerichtet werden: {}", loop.error()));
    }
    loops.push_back(
        BackgroundLoop{.kind = LoopKind::kRestores, .loop = std::make_shared<LoopOf<recovery::Loop>>(*loop)});
  }
  if (components.VerificationStore && components.BackupResolver) {
    // The verification runner resolves backups through the shared resolver and opens repositories
    // with the secret store.
    auto runner = verification::NewRepositoryRunner(
        components.BackupResolver,
        verification::RunnerOptions{.SecretStore = components.SecretStore, .RestoreTestWorkingDirectory = "", .FreeSpace = {}},
        logger);
    if (!runner) return Fail(Errorf("die prüfung konnte nicht eingerichtet werden: {}", runner.error()));
    verification::LoopOptions options;
    options.InstanceName = schedulerInstanceName();
    options.TickInterval = cfg.Loops.TickInterval;
    // Unlike the job and restore loops, this loop gets the configured heartbeat unchanged, without
    // heartbeatFor's fallback.
    options.HeartbeatInterval = cfg.Loops.HeartbeatInterval;
    // The limit the configuration holds the heartbeat against.
    options.StaleJobTimeout = config::kVerificationStaleTimeout;
    auto loop = verification::NewLoop(components.VerificationStore, *runner, logger, std::move(options));
    if (!loop) return Fail(Errorf("die prüfschleife konnte nicht eingerichtet werden: {}", loop.error()));
    loops.push_back(BackgroundLoop{.kind = LoopKind::kVerification,
                                   .loop = std::make_shared<LoopOf<verification::Loop>>(*loop)});
  }
  if (components.MetricsStore && components.Catalog) {
    // The collector takes its repository list from the catalog adapter and measures each location
    // with measureFilesystem, using default options.
    auto collector = metrics::NewCollector(components.MetricsStore,
                                           std::make_shared<catalogRepositorySource>(components.Catalog),
                                           measureFilesystem, metrics::CollectorOptions{}, logger);
    if (!collector) {
      return Fail(Errorf("die kennzahlenerfassung konnte nicht eingerichtet werden: {}", collector.error()));
    }
    // The security score is only fed to the collector when an inspector exists.
    if (components.SecurityInspector) {
      (*collector)->SetSecurityScoreSource(std::make_shared<inspectorScoreSource>(components.SecurityInspector));
    }
    loops.push_back(
        BackgroundLoop{.kind = LoopKind::kMetrics, .loop = std::make_shared<LoopOf<metrics::Collector>>(*collector)});
  }
  if (components.AlertStore && components.AlertEvaluator) {
    // One guard is shared by the email and webhook deliverers, so both apply the same rule on
    // internal targets.
    auto guard = std::make_shared<const netguard::Guard>(cfg.Hardening.AllowInternalNotificationTargets);
    httpclient::Options clientOptions;
    // Connecting and the whole request are each bounded by kDeliveryWait, and responses are capped
    // at 64 << 10 = 65536 bytes.
    clientOptions.RequestTimeout = alerting::kDeliveryWait;
    clientOptions.ConnectTimeout = alerting::kDeliveryWait;
    clientOptions.MaxResponseBytes = 64 << 10;
    auto client = httpclient::NewClient(clientOptions);
    if (!client) return Fail(Errorf("die meldungsauswertung konnte nicht eingerichtet werden: {}", client.error()));
    auto dispatcher = std::make_shared<alerting::DeliveryDispatcher>(
        std::make_shared<alerting::EmailDeliverer>(alerting::GuardCheck(guard)),
        std::make_shared<alerting::WebhookDeliverer>(*client, alerting::GuardCheck(guard)));
    auto loop = alerting::NewLoop(components.AlertStore, components.AlertEvaluator, dispatcher, components.SecretStore,
                                  alerting::LoopOptions{.NotificationsEnabled = true}, logger);
    if (!loop) return Fail(Errorf("die meldungsauswertung konnte nicht eingerichtet werden: {}", loop.error()));
    loops.push_back(
        BackgroundLoop{.kind = LoopKind::kAlerting, .loop = std::make_shared<LoopOf<alerting::Loop>>(*loop)});
  }
  return loops;
}

// The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
// terminated even when cut short; if the call fails the fallback name is used, and host "srv1"
// with pid 4242 gives "srv1-4242".
std::string schedulerInstanceName() {
  char host[HOST_NAME_MAX + 1] = {};
  std::string name = gethostname(host, sizeof host - 1) == 0 ? host : "unbekannt";
  return fmt::format("{}-{}", name, getpid());
}

}  // namespace vantrel::api
