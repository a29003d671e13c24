// PostgresStore is the job store: jobs with their sources and dependencies, their runs and the
// dashboard (repository registrations and backup records are the catalog's, catalog/store.h). It
// holds nothing but the shared pool; every operation takes its own pooled connection or
// transaction, so any number of request threads and the execution loop may call one store at once. Coordination between several
// instances on one database lies in the statements (row locks that skip locked rows, unique
// constraints, the one-active-run index). A writer of both a job and its runs (claim, run now,
// retry, finish, reclaim) locks the job's row before the runs, and writers of runs alone never
// wait for a job, so that no two writers wait for each other in a circle; a transaction the
// server aborts all the same (deadlock, serialization failure) is run again whole. The store
// logs nothing: every failure is returned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/repository.h"
#include "core/context.h"
#include "core/error.h"
#include "core/shared_reading.h"
#include "core/time.h"
#include "core/uuid.h"
#include "jobs/dashboard.h"
#include "jobs/errors.h"
#include "jobs/job.h"
#include "jobs/run.h"

namespace vantrel::database {
class Pool;
class Querier;
}  // namespace vantrel::database

namespace vantrel::jobs {

// A page of jobs or runs and the number of rows under the filter (0 for a page past the end).
struct JobList {
  std::vector<Job> Jobs;
  int64_t Total = 0;
};
struct RunList {
  std::vector<Run> Runs;
  int64_t Total = 0;
};

class PostgresStore {
 public:
  explicit PostgresStore(std::shared_ptr<database::Pool> connectionPool);

  // ---- jobs ----
  // Validates, then writes the job, its sources and its dependencies in one transaction. A
  // reference to a repository, retention policy, agent, cluster or job that does not exist, a
  // dependency named twice and a Proxmox source without a cluster are refused as ErrInvalidJob
  // carrying an InvalidJobReference that names the field.
  Result<UUID> CreateJob(const Context& ctx, const Job& job);
  // With sources and dependencies; ErrJobNotFound for an unknown or deleted job.
  Result<Job> GetJob(const Context& ctx, const UUID& id);
  // Undeleted jobs ordered by name, with their sources but without dependencies. An empty status
  // or search means no filter; "%" and "_" in the search act as wildcards.
  Result<JobList> ListJobs(const Context& ctx, std::string_view status, std::optional<UUID> repositoryID,
                           std::string_view search, int64_t page, int64_t pageSize);
  // Pause ("paused", with time and user) or resume; ErrJobNotFound for an unknown or deleted job.
  Status SetJobStatus(const Context& ctx, const UUID& id, std::string_view status, std::optional<UUID> actingUser);
  Status SetNextRun(const Context& ctx, const UUID& id, std::optional<Time> next);
  Status SoftDeleteJob(const Context& ctx, const UUID& id);
  // Inserts one queued scheduled run per due job (skipping jobs that got an active run
  // meanwhile), stamped for the instance with a deadline `lease` from now, and returns every
  // selected job, in next_run_at order. A selected job whose schedule can never give a next time
  // again (unreadable, invalid, manual, exhausted) has its next run cleared in the same
  // transaction, so it is not claimed on every tick.
  Result<std::vector<UUID>> ClaimDueJobs(const Context& ctx, Time now, int64_t limit, std::string_view instance,
                                         Duration lease);

  // Every widget anew; the first failing statement of widgets 1 to 8 fails the whole dashboard.
  // Concurrent callers share one reading, but never one that began before they asked: a caller
  // arriving while a reading runs waits for the next, which serves everyone who waited for it.
  Result<jobs::Dashboard> Dashboard(const Context& ctx);

  // ---- runs ----
  // ErrRunAlreadyActive itself when the job has a queued or running run.
  Result<Run> CreateManualRun(const Context& ctx, const UUID& jobID, std::optional<UUID> requestedBy);
  // Called after CreateManualRun queued a run: the loop of this process starts it at once instead
  // of at its next tick.
  void SetRunQueuedListener(std::function<void()> listener);
  // A run stamped for an instance carries its deadline: the database's time of the stamp plus
  // `lease`, the instance's own stale limit. Only once that has passed may any instance reclaim it.
  Status StartRun(const Context& ctx, const UUID& runID, std::string_view instance, Duration lease);
  // Stamps the heartbeat and moves the deadline of a run that runs for the instance. Its status
  // (running, or cancelled while it executes: a cancelled run is never reclaimed), or none when
  // the run no longer runs for the instance (reclaimed, ended).
  Result<std::optional<std::string>> RecordHeartbeat(const Context& ctx, const UUID& runID, std::string_view instance,
                                                     Duration lease);
  // Records the outcome of this instance's execution, the job's last outcome and the backups the
  // run stored, in one transaction: only while the run is the instance's (queued or running under
  // its name, or cancelled meanwhile). A run reclaimed as lost or taken elsewhere keeps its record
  // and ErrRunNotFound is returned. A repeat after a try whose answer was lost finds the run with
  // its own outcome and writes it again.
  Status FinishRun(const Context& ctx, const UUID& runID, std::string_view instance, std::string_view status,
                   int64_t bytesProcessed, int64_t bytesWritten, int64_t filesProcessed, int64_t filesSkipped,
                   std::string_view errorCode, std::string_view errorMessage, std::string_view failureClass,
                   const std::vector<catalog::BackupRecord>& backups = {});
  Result<Run> ScheduleRetry(const Context& ctx, const UUID& jobID, int attemptNumber, Time scheduledFor);
  // Locks, stamps and returns due queued runs of active jobs; the status stays queued.
  Result<std::vector<Run>> ClaimQueuedRuns(const Context& ctx, Time now, int64_t limit, std::string_view instance,
                                           Duration lease);
  // Fails queued and running runs whose deadline has passed (a run stamped without one: whose
  // heartbeat is older than timeout), except those in pending; returns their number. The message
  // names the backups recorded for such a run.
  Result<int64_t> ReclaimStaleRuns(const Context& ctx, Duration timeout, const std::vector<UUID>& pending = {});
  // Writes backup records apart from any run's outcome, each once (see catalog::RecordBackupOnce):
  // the backups a run committed whose outcome this instance may no longer write.
  Status RecordBackups(const Context& ctx, const std::vector<catalog::BackupRecord>& backups);
  Status CancelRun(const Context& ctx, const UUID& runID, std::string_view message);
  Result<Run> GetRun(const Context& ctx, const UUID& runID);
  // Newest first; page from 1, 50 rows by default, at most 200.
  Result<RunList> ListRuns(const Context& ctx, const UUID& jobID, int64_t page, int64_t pageSize);

 private:
  Result<DashboardWidget> buildProtectedSystemsWidget(const Context& ctx, database::Querier& db);
  Result<DashboardWidget> buildSuccessRateWidget(const Context& ctx, database::Querier& db);
  Result<DashboardWidget> buildFailedJobsWidget(const Context& ctx, database::Querier& db);
  Result<DashboardWidget> buildStorageWidget(const Context& ctx, database::Querier& db);
  Result<DashboardWidget> buildRecoveryAssuranceWidget(const Context& ctx, database::Querier& db);
  Result<DashboardWidget> buildRepositoryHealthWidget(const Context& ctx, database::Querier& db);
  Result<DashboardWidget> buildRecoveryPointObjectiveWidget(const Context& ctx, database::Querier& db);
  Result<DashboardWidget> buildCriticalAlertsWidget(const Context& ctx, database::Querier& db);
  DashboardWidget buildSecurityScoreWidget(const Context& ctx, database::Querier& db);
  Result<jobs::Dashboard> readDashboard(const Context& ctx);

  std::shared_ptr<database::Pool> connectionPool;
  std::mutex listenerMutex;
  std::function<void()> runQueued;

  SharedReading<jobs::Dashboard> dashboardReading;
};

// True when the error's chain carries SQLSTATE 23505.
bool isUniqueViolation(const Error& err);

// With the caller's transaction, right after a backup of the run was recorded: a run that has
// already ended without success (failed, partly failed, cancelled) names the backup in its
// message, so that it does not say its sources went unsaved. Safe to repeat.
Status NoteRecordedBackup(const Context& ctx, database::Querier& tx, const UUID& runID, std::string_view backupID);

}  // namespace vantrel::jobs
