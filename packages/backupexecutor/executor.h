// Executor carries out the runs of the job loop: it backs up a job's sources one after another
// into the job's repository. A source assigned to an agent becomes a task in the agent task
// queue that the run waits for (the queue records the agent's backup, whatever becomes of the
// run); a file-system source without an agent is backed up in-process,
// and a Proxmox VE guest without an agent from a vzdump archive that its node writes.
// One Executor serves every run of the process; it keeps no state between calls, so concurrent
// runs share only the stores.
//
// The repository's lock is held on the control plane only while in-process sources are backed
// up: it is released before the run waits for an agent, which writes into the same repository.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agenttasks/store.h"
#include "backupengine/engine.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/secret_store.h"
#include "hypervisor/store.h"
#include "catalog/store.h"
#include "jobs/executor.h"
#include "jobs/job.h"
#include "logging/logger.h"
#include "ratelimit/limiter.h"
#include "runners/backup_runner.h"

namespace vantrel::backupexecutor {

inline const Sentinel ErrNoKeyMaterial{"es ist kein schlüsselmaterial eingerichtet"};
inline const Sentinel ErrAgentTasksNotConfigured{"die auftragsvermittlung an agenten ist nicht eingerichtet"};
// The provider's error value, so that a failure can be classified without reaching into it.
inline const Sentinel& ErrNoArchiveTransport = hypervisor::ErrNoArchiveTransport;

struct Options {
  std::shared_ptr<const crypto::SecretStore> SecretStore{};  // none: backups are not encrypted
  std::shared_ptr<hypervisor::Store> HypervisorStore{};      // needed for Proxmox VE guests
  std::shared_ptr<agenttasks::Store> AgentTaskStore{};       // needed for sources with an agent
  bool AllowUnencrypted = false;
  std::string CompressionLevel{};  // empty: "balanced"
  std::string CreatedByVersion{};
  // How often a run looks at the task it waits for; 2 seconds when zero.
  Duration AgentPollInterval{0};
};

// The package's own request and record types (executor_internal.h).
struct sourceBackupRequest;
struct backupPlacement;
struct recordRequest;

class Executor final : public jobs::Executor {
 public:
  Executor(std::shared_ptr<catalog::PostgresStore> store, Options options, logging::Logger logger);

  jobs::ExecutionAnswer Execute(const Context& ctx, const jobs::ExecutionRequest& request) override;

  // ---- inside the package ----
  std::pair<jobs::ExecutionResult, std::optional<Error>> backupSingleSource(const Context& ctx,
                                                                           const sourceBackupRequest& req);
  std::pair<jobs::ExecutionResult, std::optional<Error>> backupFilesystem(const Context& ctx,
                                                                         const sourceBackupRequest& req);
  std::pair<jobs::ExecutionResult, std::optional<Error>> backupProxmoxGuest(const Context& ctx,
                                                                          const sourceBackupRequest& req);
  std::pair<jobs::ExecutionResult, std::optional<Error>> delegateToAgent(const Context& ctx,
                                                                        const sourceBackupRequest& req);
  // The chain is the one of chainSource in the run's repository. Without parentRequired a parent
  // that cannot be looked up is logged and the backup becomes a full one.
  Result<backupPlacement> placeBackup(const Context& ctx, const sourceBackupRequest& req, const std::string& chainSource,
                                      bool parentRequired);
  // Writes the backup's record; one that the database did not take goes into result.Backups, to
  // be written with the run's outcome.
  void recordBackup(const Context& ctx, const recordRequest& rec, jobs::ExecutionResult& result);

 private:
  std::pair<jobs::ExecutionResult, std::optional<Error>> awaitAgentResult(const Context& ctx,
                                                                         const sourceBackupRequest& req,
                                                                         const agenttasks::Task& task);
  std::pair<jobs::ExecutionResult, std::optional<Error>> convertAgentResult(const sourceBackupRequest& req,
                                                                           const agenttasks::Task& task);
  Result<catalog::Repository> resolveRepository(const Context& ctx, const UUID& repositoryID);

  std::shared_ptr<catalog::PostgresStore> store_;
  Options options_;
  logging::Logger logger_;
};

// Fails without a job store, and without key material unless unencrypted backups are allowed.
Result<std::shared_ptr<Executor>> New(std::shared_ptr<catalog::PostgresStore> store, const logging::Logger& logger,
                                      Options options);

}  // namespace vantrel::backupexecutor
