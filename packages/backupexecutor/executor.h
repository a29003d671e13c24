// Executor carries out the runs of the job loop: it backs up a job's sources one after another
// into the job's repository. A source assigned to an agent becomes a task in the agent task
// queue that the run waits for; a file-system source without an agent is backed up in-process,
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

// What each per-source path receives.
struct sourceBackupRequest {
  std::shared_ptr<const jobs::Job> Job;
  jobs::JobSource Source;
  UUID RunID;
  catalog::Repository RepositoryRecord;
  const runners::BackupRunner* Runner = nullptr;  // none while the repository is not open here
  const backupengine::Engine* Engine = nullptr;  // the runner's engine; none likewise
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

// Where a new backup goes: its chain, the chain's latest backup (the parent of an incremental
// one) and its identifier. Every path that records a backup starts with these steps.
struct backupPlacement {
  UUID Chain;
  catalog::LatestBackup Parent;  // BackupIDInRepository empty: none, the backup is a full one
  bool Incremental = false;
  std::string Identifier;

  // The parent's row id, for an incremental backup only.
  std::optional<UUID> ParentRowID() const { return Incremental ? std::optional<UUID>(Parent.ID) : std::nullopt; }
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
  Result<catalog::Repository> resolveRepository(const Context& ctx, const UUID& repositoryID);

  std::shared_ptr<catalog::PostgresStore> store_;
  Options options_;
  logging::Logger logger_;
};

// Fails without a job store, and without key material unless unencrypted backups are allowed.
Result<std::shared_ptr<Executor>> New(std::shared_ptr<catalog::PostgresStore> store, const logging::Logger& logger,
                                      Options options);

// "run-", the run id, "-" and the sanitised source id: at most 64 letters, digits and hyphens.
std::string buildBackupIdentifier(const UUID& runID, const jobs::JobSource& source);
// ASCII letters and digits kept, every other character one "-", hyphens trimmed, "quelle" when
// nothing remains; a longer part than 23 bytes becomes its first 14, "-" and 8 hex digits of the
// source id's SHA-256.
std::string sanitizeIdentifierPart(std::string_view sourceID);

// The name under which a guest's archive is restored: "vantrel-restore-", the backup identifier
// with everything but letters, digits, "-" and "_" as "-", and ".vma".
std::string archiveFileNameFor(std::string_view backupIdentifier);
// The failure class of a guest archive that could not be opened.
std::string_view classifyProviderFailure(const Error& err);

// What a guest backup stores beside the archive.
struct guestConfigurationDocument {
  std::string GuestID;
  std::string ClusterName;
  std::string ArchiveVolumeName;
  providers::GuestMetadata Metadata;
  std::vector<providers::Disk> Disks;
  Time CapturedAt;
};
inline auto JsonFields(const guestConfigurationDocument*) {
  using T = guestConfigurationDocument;
  return std::make_tuple(json::Field("guest_id", &T::GuestID), json::Field("cluster_name", &T::ClusterName),
                         json::Field("archive_volume_name", &T::ArchiveVolumeName),
                         json::Field("metadata", &T::Metadata), json::Field("disks", &T::Disks),
                         json::Field("captured_at", &T::CapturedAt));
}

}  // namespace vantrel::backupexecutor
