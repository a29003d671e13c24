// Executor carries out the runs of the job loop: it backs up a job's sources one after another
// into the job's repository. A source assigned to an agent becomes a task in the agent task
// queue that the run waits for; a file-system source without an agent is backed up in-process.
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

#include "agent/backup_runner.h"
#include "agenttasks/store.h"
#include "backupengine/engine.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/secret_store.h"
#include "jobs/executor.h"
#include "jobs/job.h"
#include "jobs/repository.h"
#include "jobs/store.h"
#include "logging/logger.h"
#include "ratelimit/limiter.h"

namespace vantrel::backupexecutor {

inline const Sentinel ErrNoKeyMaterial{"es ist kein schlüsselmaterial eingerichtet"};
inline const Sentinel ErrAgentTasksNotConfigured{"die auftragsvermittlung an agenten ist nicht eingerichtet"};

struct Options {
  std::shared_ptr<const crypto::SecretStore> SecretStore{};  // none: backups are not encrypted
  std::shared_ptr<agenttasks::Store> AgentTaskStore{};       // needed for sources with an agent
  bool AllowUnencrypted = false;
  std::string CompressionLevel{};  // empty: "balanced"
  std::string CreatedByVersion{};
  // How often a run looks at the task it waits for; 2 seconds when zero.
  Duration AgentPollInterval{0};
};

// What each per-source path receives.
struct sourceBackupRequest {
  std::shared_ptr<const jobs::Job> Job;
  jobs::JobSource Source;
  UUID RunID;
  jobs::Repository RepositoryRecord;
  const agent::BackupRunner* Runner = nullptr;  // none while the repository is not open here
  std::shared_ptr<ratelimit::Limiter> Limiter;
  logging::Logger Logger;
};

struct ransomwareSignals {
  int64_t IncompressibleChunks = 0;
  int64_t NewChunkCount = 0;
  int64_t ChangedFileCount = 0;
  int64_t DeletedFileCount = 0;
  std::map<std::string, int64_t> ExtensionDistribution;
};

struct recordRequest {
  const sourceBackupRequest* BackupRequest = nullptr;
  std::string BackupIdentifier;
  UUID ChainIdentifier;
  std::optional<UUID> ParentBackupID;  // the parent's row id
  bool IsIncremental = false;
  bool IsEncrypted = false;
  jobs::ExecutionResult Result;
  ransomwareSignals Signals;
  Time StartedAt;
};

class Executor final : public jobs::Executor {
 public:
  Executor(std::shared_ptr<jobs::PostgresStore> store, Options options, logging::Logger logger);

  jobs::ExecutionAnswer Execute(const Context& ctx, const jobs::ExecutionRequest& request) override;

  // ---- inside the package ----
  std::pair<jobs::ExecutionResult, std::optional<Error>> backupSingleSource(const Context& ctx,
                                                                           const sourceBackupRequest& req);
  std::pair<jobs::ExecutionResult, std::optional<Error>> backupFilesystem(const Context& ctx,
                                                                         const sourceBackupRequest& req);
  std::pair<jobs::ExecutionResult, std::optional<Error>> delegateToAgent(const Context& ctx,
                                                                        const sourceBackupRequest& req);
  void recordBackup(const Context& ctx, const recordRequest& rec);

 private:
  std::pair<jobs::ExecutionResult, std::optional<Error>> awaitAgentResult(const Context& ctx,
                                                                         const sourceBackupRequest& req,
                                                                         const agenttasks::Task& task,
                                                                         std::optional<UUID> parentRowID,
                                                                         Time startedAt);
  std::pair<jobs::ExecutionResult, std::optional<Error>> convertAgentResult(const Context& ctx,
                                                                           const sourceBackupRequest& req,
                                                                           const agenttasks::Task& task,
                                                                           std::optional<UUID> parentRowID,
                                                                           Time startedAt);
  Result<jobs::Repository> resolveRepository(const Context& ctx, const UUID& repositoryID);

  std::shared_ptr<jobs::PostgresStore> store_;
  Options options_;
  logging::Logger logger_;
};

// Fails without a job store, and without key material unless unencrypted backups are allowed.
Result<std::shared_ptr<Executor>> New(std::shared_ptr<jobs::PostgresStore> store, const logging::Logger& logger,
                                      Options options);

// "run-", the run id, "-" and the sanitised source id: at most 64 letters, digits and hyphens.
std::string buildBackupIdentifier(const UUID& runID, const jobs::JobSource& source);
// ASCII letters and digits kept, every other character one "-", hyphens trimmed, "quelle" when
// nothing remains, cut to 23 bytes.
std::string sanitizeIdentifierPart(std::string_view sourceID);

}  // namespace vantrel::backupexecutor
