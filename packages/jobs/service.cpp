/*
 * Service runs each request's workflow against the job store, or the catalog store for backups.
 * Reads pass straight through. Writes first load the job or run, then change it in the store,
 * record an audit event through recordAudit, and finally read the row back so the caller gets it
 * as stored. Pause and resume share changeStatus, and readBack turns a failed read-back into a
 * plain error. The class holds only its shared stores, recorder and logger.
 */
#include "jobs/service.h"

#include <string>
#include <utility>

namespace vantrel::jobs {

namespace {

// What was just written and cannot be read back is the store's fault, never the caller's refusal:
// the error keeps its text but loses the identity that would answer it as "not found".
template <typename T>
Result<T> readBack(Result<T> read) {
  if (!read) return Fail(Error(read.error().Message()));
  return read;
}

}  // namespace

Service::Service(std::shared_ptr<PostgresStore> store, std::shared_ptr<catalog::PostgresStore> catalogStore,
                 std::shared_ptr<audit::Recorder> auditRecorder, logging::Logger logger)
    : store_(std::move(store)),
      catalogStore_(std::move(catalogStore)),
      auditRecorder_(std::move(auditRecorder)),
      logger_(std::move(logger)) {}

Result<JobList> Service::ListJobs(const Context& ctx, std::string_view status, std::optional<UUID> repositoryID,
                                  std::string_view search, int64_t page, int64_t pageSize) {
  return store_->ListJobs(ctx, status, repositoryID, search, page, pageSize);
}

Result<Job> Service::GetJob(const Context& ctx, const UUID& id) { return store_->GetJob(ctx, id); }

Result<jobs::Dashboard> Service::Dashboard(const Context& ctx) { return store_->Dashboard(ctx); }

Result<catalog::BackupList> Service::ListBackups(const Context& ctx, const catalog::BackupListFilter& filter,
                                                 int64_t page, int64_t pageSize) {
  return catalogStore_->ListBackups(ctx, filter, page, pageSize);
}

void Service::recordAudit(const Context& ctx, const audit::Actor& actor, std::string_view action,
                          std::map<std::string, json::Value> details, const UUID& jobID) const {
  // Every event is typed "backup_job" and keyed by a job's id, even a run's cancellation, and the
  // same id is attached to the log entry as job_id.
  audit::RecordSuccess(auditRecorder_.get(), logger_, ctx,
                       audit::SuccessEvent(actor, std::string(action), "backup_job", jobID, std::move(details)),
                       {logging::Str("job_id", jobID.String())});
}

Result<Job> Service::CreateJob(const Context& ctx, Job job, const audit::Actor& actor) {
  // A schedule without a next time (manual, or none found) leaves the job without one.
  if (auto next = job.Schedule.NextRun(Now().UTC())) job.NextRunAt = next->UTC();
  // The next time is set on the job before the insert so the stored row carries it; if the insert
  // fails, nothing is audited.
  VANTREL_ASSIGN_OR_RETURN(UUID id, store_->CreateJob(ctx, job));
  // The audit is recorded before the read-back, so a creation stays audited even when reading it
  // back fails.
  recordAudit(ctx, actor, "BACKUP_JOB_CREATED",
              {{"name", json::Value(job.Name)},
               {"schedule", json::Value(job.Schedule.Describe())},
               {"source_count", json::Value(static_cast<int64_t>(job.Sources.size()))},
               {"repository_id", json::Value(job.RepositoryID.String())}},
              id);
  return readBack(store_->GetJob(ctx, id));
}

Status Service::DeleteJob(const Context& ctx, const UUID& id, const audit::Actor& actor) {
  // The job is loaded first so the event can still carry its name, schedule and source count once
  // the soft delete hides it; a missing job stops here with the store's error.
  VANTREL_ASSIGN_OR_RETURN(Job job, store_->GetJob(ctx, id));
  VANTREL_TRY(store_->SoftDeleteJob(ctx, id));
  recordAudit(ctx, actor, "BACKUP_JOB_DELETED",
              {{"name", json::Value(job.Name)},
               {"schedule", json::Value(job.Schedule.Describe())},
               {"source_count", json::Value(static_cast<int64_t>(job.Sources.size()))}},
              id);
  return Ok();
}

Result<Run> Service::RunJob(const Context& ctx, const UUID& id, const audit::Actor& actor) {
  VANTREL_ASSIGN_OR_RETURN(Job job, store_->GetJob(ctx, id));
  // The paused check comes first; a job that already has a queued or running run is refused by the
  // store with ErrRunAlreadyActive.
  if (job.Status == JobStatusPaused) return Fail(ErrJobPaused);
  // An actor without a user id is passed as a default UUID, not as no value.
  VANTREL_ASSIGN_OR_RETURN(Run run, store_->CreateManualRun(ctx, id, actor.UserID.value_or(UUID{})));
  recordAudit(ctx, actor, "BACKUP_JOB_RUN_REQUESTED",
              {{"name", json::Value(job.Name)}, {"run_id", json::Value(run.ID.String())}}, id);
  return run;
}

Result<Job> Service::PauseJob(const Context& ctx, const UUID& id, const audit::Actor& actor) {
  return changeStatus(ctx, id, JobStatusPaused, "BACKUP_JOB_PAUSED", actor);
}

Result<Job> Service::ResumeJob(const Context& ctx, const UUID& id, const audit::Actor& actor) {
  return changeStatus(ctx, id, JobStatusActive, "BACKUP_JOB_RESUMED", actor);
}

Result<Job> Service::changeStatus(const Context& ctx, const UUID& id, std::string_view target,
                                  std::string_view action, const audit::Actor& actor) {
  VANTREL_ASSIGN_OR_RETURN(Job job, store_->GetJob(ctx, id));
  // The status is copied before the change so the event can show both sides; pausing a paused job
  // still writes and records von_status and nach_status as equal.
  std::string before = job.Status;
  VANTREL_TRY(store_->SetJobStatus(ctx, id, target, actor.UserID.value_or(UUID{})));
  // Only resuming computes a next time; a pause leaves the stored next run as it was.
  if (target == JobStatusActive) {
    if (auto next = job.Schedule.NextRun(Now().UTC())) {
      // The status change is already written, so a failure here is only logged and the resume
      // still succeeds.
      if (Status st = store_->SetNextRun(ctx, id, next->UTC()); !st) {
        logger_.WithContext(ctx).Warn("der nächste zeitpunkt konnte nicht gesetzt werden",
                                      {logging::Str("job_id", id.String()), logging::Err("grund", st.error())});
      }
    }
  }
  recordAudit(ctx, actor, action,
              {{"name", json::Value(job.Name)},
               {"von_status", json::Value(before)},
               {"nach_status", json::Value(std::string(target))}},
              id);
  return readBack(store_->GetJob(ctx, id));
}

Result<RunList> Service::ListJobRuns(const Context& ctx, const UUID& jobID, int64_t page, int64_t pageSize) {
  // The runs of a missing or deleted job are not listed.
  VANTREL_TRY(store_->GetJob(ctx, jobID));
  return store_->ListRuns(ctx, jobID, page, pageSize);
}

Result<Run> Service::CancelRun(const Context& ctx, const UUID& runID, const audit::Actor& actor) {
  // The run is loaded first for its JobID, which keys the audit event, and so that an unknown run
  // fails before anything is written.
  VANTREL_ASSIGN_OR_RETURN(Run run, store_->GetRun(ctx, runID));
  // The cancellation message names the actor by username, e.g. for "alice" it reads "Der Lauf
  // wurde von alice abgebrochen."
  VANTREL_TRY(store_->CancelRun(ctx, runID, "Der Lauf wurde von " + actor.Username + " abgebrochen."));
  recordAudit(ctx, actor, "BACKUP_RUN_CANCELLED", {{"run_id", json::Value(runID.String())}}, run.JobID);
  return readBack(store_->GetRun(ctx, runID));
}

}  // namespace vantrel::jobs
