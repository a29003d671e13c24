// PostgresStore is the job store: jobs with their sources and dependencies, their runs,
// repository registrations, backup chains and backup records. It holds nothing but the shared
// pool; every operation takes its own pooled connection or transaction, so any number of request
// threads and the execution loop may call one store at once. Coordination between several
// instances on one database lies in the statements (row locks that skip locked rows, unique
// constraints, the one-active-run index). The store logs nothing: every failure is returned.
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

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "jobs/backup_list.h"
#include "jobs/dashboard.h"
#include "jobs/errors.h"
#include "jobs/job.h"
#include "jobs/repository.h"
#include "jobs/run.h"

namespace vantrel::database {
class Pool;
class Querier;
}  // namespace vantrel::database

namespace vantrel::jobs {

// Row id and identifier inside the repository of the newest complete backup of a chain that is
// not marked deleted.
struct LatestBackup {
  UUID ID;                           // the zero UUID when there is none
  std::string BackupIDInRepository;  // empty when there is none
};

// For a job that will read a backup (a restore or a verification), inside the transaction that
// creates or requeues it: takes the backup's row FOR SHARE and refuses a row marked deleted
// (ErrBackupDeleted) or missing (ErrBackupNotFound), both wrapped with the id. A deletion holds
// the same row FOR UPDATE while it looks for such jobs, so either the job is committed first and
// the backup stays, or the job sees the deletion mark.
Status LockBackupForReading(const Context& ctx, database::Querier& tx, const UUID& backupID);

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
  // meanwhile) and returns every selected job, in next_run_at order. A selected job whose
  // schedule can never give a next time again (unreadable, invalid, manual, exhausted) has its
  // next run cleared in the same transaction, so it is not claimed on every tick.
  Result<std::vector<UUID>> ClaimDueJobs(const Context& ctx, Time now, int64_t limit, std::string_view instance);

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
  Status StartRun(const Context& ctx, const UUID& runID, std::string_view instance);
  Status RecordHeartbeat(const Context& ctx, const UUID& runID);
  // Records the outcome whatever the run's status, and the job's last outcome with it.
  Status FinishRun(const Context& ctx, const UUID& runID, std::string_view status, int64_t bytesProcessed,
                   int64_t bytesWritten, int64_t filesProcessed, int64_t filesSkipped, std::string_view errorCode,
                   std::string_view errorMessage, std::string_view failureClass);
  Result<Run> ScheduleRetry(const Context& ctx, const UUID& jobID, int attemptNumber, Time scheduledFor);
  // Locks, stamps and returns due queued runs of active jobs; the status stays queued.
  Result<std::vector<Run>> ClaimQueuedRuns(const Context& ctx, Time now, int64_t limit, std::string_view instance);
  // Fails queued and running runs whose heartbeat is older than timeout; returns their number.
  Result<int64_t> ReclaimStaleRuns(const Context& ctx, Duration timeout);
  Status CancelRun(const Context& ctx, const UUID& runID, std::string_view message);
  Result<Run> GetRun(const Context& ctx, const UUID& runID);
  // Newest first; page from 1, 50 rows by default, at most 200.
  Result<RunList> ListRuns(const Context& ctx, const UUID& jobID, int64_t page, int64_t pageSize);

  // ---- repository registrations, chains and backup records ----
  // ErrRepositoryNotFound wrapped with the id.
  Result<Repository> GetRepository(const Context& ctx, const UUID& id);
  // Every registration, ordered by name.
  Result<std::vector<Repository>> ListRepositories(const Context& ctx);
  // ErrRepositoryNameTaken or ErrRepositoryLocationTaken by the constraint the database reports.
  Result<Repository> RegisterRepository(const Context& ctx, const RepositoryRegistration& reg);
  // ErrRepositoryNotFound itself when no row has the id.
  Result<Repository> UpdateRepositoryStatus(const Context& ctx, const UUID& id, const RepositoryStatus& status);
  Status RecordRepositoryIdentity(const Context& ctx, const UUID& id, std::string_view repositoryUUID);
  // Every registration whatever its status, ordered by name: what the metrics collector measures.
  Result<std::vector<MeasurableRepository>> MeasurableRepositories(const Context& ctx);
  // The newest active chain of the source reference in the repository, created when none exists.
  Result<UUID> EnsureChain(const Context& ctx, std::string_view sourceReference, const UUID& repositoryID);
  // The parent candidate of a new backup of the chain: the newest complete row not marked deleted,
  // passing over the rows in `skip` (those whose manifest the repository no longer holds).
  Result<LatestBackup> FindLatestBackup(const Context& ctx, const UUID& chainID, const std::vector<UUID>& skip = {});
  // Inserts the record as a complete backup and returns the new row's id.
  Result<UUID> RecordBackup(const Context& ctx, const BackupRecord& rec);
  // ErrBackupNotFound wrapped with the id. A row marked deleted is found like any other.
  Result<StoredBackup> GetBackup(const Context& ctx, const UUID& id);
  // Newest record first; the page size as backupListPageSize applies it, a page below 1 as 1.
  // A page past the end is empty with a total of 0.
  Result<BackupList> ListBackups(const Context& ctx, const BackupListFilter& filter, int64_t page, int64_t pageSize);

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

  struct DashboardReading;
  std::mutex dashboardMutex;  // guards the two readings
  std::condition_variable dashboardRead;
  std::shared_ptr<DashboardReading> dashboardRunning;  // the reading under way
  std::shared_ptr<DashboardReading> dashboardNext;     // waits for it to end
};

// True when the error's chain carries SQLSTATE 23505.
bool isUniqueViolation(const Error& err);
// True when the error's chain carries SQLSTATE 23505 raised by exactly that constraint.
bool isUniqueViolationOn(const Error& err, std::string_view constraint);
// The extension counts as a compact JSON object, keys in byte order; nothing for an empty map.
std::optional<std::string> encodeExtensionDistribution(const std::map<std::string, int64_t>& counts);

}  // namespace vantrel::jobs
