// Service holds the workflows of the job and run routes: each operation checks, writes through the
// job store and records its audit event, so that a route calls one operation. It keeps no state of
// its own; one Service serves every request thread at once.
//
// Errors are the store's (ErrJobNotFound, ErrRunNotFound, ErrInvalidJob, ...) and ErrJobPaused; a
// failed audit write is logged and never fails the operation.
#pragma once

#include <memory>
#include <optional>

#include "audit/actor.h"
#include "audit/recorder.h"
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
  Service(std::shared_ptr<PostgresStore> store, std::shared_ptr<audit::Recorder> auditRecorder,
          logging::Logger logger);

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
  std::shared_ptr<audit::Recorder> auditRecorder_;
  logging::Logger logger_;
};

}  // namespace vantrel::jobs
