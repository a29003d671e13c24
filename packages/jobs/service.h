// Service holds the workflows of the job, run, backup-list and dashboard routes: each operation
// reads, or checks, writes through the job store and records its audit event, so that a route
// calls one operation. The backup list is the catalog's. It keeps no state of its own; one
// Service serves every request thread at once.
//
// Errors are the store's (ErrJobNotFound, ErrRunNotFound, ErrInvalidJob, ...) and ErrJobPaused; a
// failed audit write is logged and never fails the operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "audit/actor.h"
#include "audit/recorder.h"
#include "catalog/backup_list.h"
#include "catalog/store.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "jobs/store.h"
#include "logging/logger.h"

namespace vantrel::jobs {

// A manual run of a paused job: it must be resumed first.
inline const Sentinel ErrJobPaused{"der sicherungsauftrag ist ausgesetzt"};

class Service {
 public:
  // auditRecorder may be null: then nothing is recorded.
  Service(std::shared_ptr<PostgresStore> store, std::shared_ptr<catalog::PostgresStore> catalogStore,
          std::shared_ptr<audit::Recorder> auditRecorder, logging::Logger logger);

  // The reads, as the store answers them (ErrJobNotFound for a missing or deleted job).
  Result<JobList> ListJobs(const Context& ctx, std::string_view status, std::optional<UUID> repositoryID,
                           std::string_view search, int64_t page, int64_t pageSize);
  Result<Job> GetJob(const Context& ctx, const UUID& id);
  Result<jobs::Dashboard> Dashboard(const Context& ctx);
  // The catalog's backup records, newest first, the page size as backupListPageSize applies it.
  Result<catalog::BackupList> ListBackups(const Context& ctx, const catalog::BackupListFilter& filter, int64_t page,
                                          int64_t pageSize);

  // Stores a validated job with its first next time (none for a schedule without one) and answers
  // it as stored.
  Result<Job> CreateJob(const Context& ctx, Job job, const audit::Actor& actor);
  // Marks the job deleted; its runs stay.
  Status DeleteJob(const Context& ctx, const UUID& id, const audit::Actor& actor);
  // Queues a manual run; ErrJobPaused for a paused job.
  Result<Run> RunJob(const Context& ctx, const UUID& id, const audit::Actor& actor);
  // Pause and resume answer the job as changed. A resumed job's next time counts from now: runs
  // missed while paused are not made up.
  Result<Job> PauseJob(const Context& ctx, const UUID& id, const audit::Actor& actor);
  Result<Job> ResumeJob(const Context& ctx, const UUID& id, const audit::Actor& actor);
  // The runs of an existing job; ErrJobNotFound for a missing or deleted one.
  Result<RunList> ListJobRuns(const Context& ctx, const UUID& jobID, int64_t page, int64_t pageSize);
  // Cancels a queued or running run in the actor's name and answers it as cancelled.
  Result<Run> CancelRun(const Context& ctx, const UUID& runID, const audit::Actor& actor);

 private:
  Result<Job> changeStatus(const Context& ctx, const UUID& id, std::string_view target, std::string_view action,
                           const audit::Actor& actor);
  void recordAudit(const Context& ctx, const audit::Actor& actor, std::string_view action,
                   std::map<std::string, json::Value> details, const UUID& jobID) const;

  std::shared_ptr<PostgresStore> store_;
  std::shared_ptr<catalog::PostgresStore> catalogStore_;
  std::shared_ptr<audit::Recorder> auditRecorder_;
  logging::Logger logger_;
};

}  // namespace vantrel::jobs
