#include <fmt/format.h>

#include "database/errors.h"
#include "database/nulls.h"
#include "database/paging.h"
#include "database/pool.h"
#include "catalog/store.h"
#include "jobs/store.h"

namespace vantrel::jobs {

using database::Row;

namespace {

constexpr std::string_view kRunColumns =
    "id, job_id, status, trigger, attempt_number, scheduled_for, started_at, completed_at, bytes_processed, "
    "bytes_written, files_processed, files_skipped, COALESCE(error_code, ''), COALESCE(error_message, ''), "
    "COALESCE(failure_class, ''), correlation_id, COALESCE(scheduler_instance, ''), created_at";

constexpr int64_t kDefaultRunPageSize = 50;
constexpr int64_t kMaximumRunPageSize = 200;

constexpr std::string_view kLostRunMessage =
    "Der ausführende Control-Server meldete sich nicht mehr. Der Lauf wurde freigegeben, damit der Auftrag nicht "
    "dauerhaft blockiert bleibt.";

// A format() text of PostgreSQL: the backup's identifier in place of %s.
constexpr std::string_view kRecordedBackupNote = "Das Backup %s wurde für diesen Lauf vermerkt.";

template <class... Extra>
Status scanRun(const Row& row, Run& r, Extra&... extra) {
  int32_t attempt = 0;
  VANTREL_TRY(row.Scan(r.ID, r.JobID, r.Status, r.Trigger, attempt, r.ScheduledFor, r.StartedAt, r.CompletedAt,
                       r.BytesProcessed, r.BytesWritten, r.FilesProcessed, r.FilesSkipped, r.ErrorCode,
                       r.ErrorMessage, r.FailureClass, r.CorrelationID, r.SchedulerInstance, r.CreatedAt, extra...));
  r.AttemptNumber = attempt;
  return Ok();
}

// Inserts a queued run of jobID (insert: an INSERT ... RETURNING kRunColumns, $1 the job) in a
// transaction of its own; what names the run in an error. Lock order of every writer of a job's
// runs: the job's row, then its runs. An insert alone would take the job's key-share lock only for
// its foreign key, after its entry in the one-active-run index: a claim holding the job's row and
// inserting its own run would then wait for that entry while the insert waits for the row. Taken
// first, the lock makes such an insert wait for the claim to end (and then meet its run), and
// makes a claim pass over the job meanwhile.
template <class... A>
Result<Run> insertNewRun(const Context& ctx, database::Pool& pool, std::string_view what, const std::string& insert,
                         const UUID& jobID, const A&... args) {
  return pool.InTx(ctx, [&](database::Tx& tx) -> Result<Run> {
    // No row: the insert's foreign key answers as it always has.
    auto locked = tx.Exec(ctx, "SELECT 1 FROM backup_jobs WHERE id = $1 FOR KEY SHARE", jobID);
    if (!locked) return Fail(Errorf("der auftrag konnte nicht gesperrt werden: {}", locked.error()));
    auto row = tx.QueryRow(ctx, insert, jobID, args...);
    Run run;
    Status st = row ? scanRun(*row, run) : Status(Fail(row.error()));
    if (!st) {
      if (isUniqueViolation(st.error())) return Fail(ErrRunAlreadyActive);
      return Fail(Errorf("{} konnte nicht angelegt werden: {}", what, st.error()));
    }
    return run;
  });
}

}  // namespace

Result<Run> PostgresStore::CreateManualRun(const Context& ctx, const UUID& jobID, std::optional<UUID> requestedBy) {
  auto created = insertNewRun(
      ctx, *connectionPool, "der lauf",
      fmt::format("INSERT INTO backup_job_runs (job_id, status, trigger, scheduled_for, correlation_id, triggered_by) "
                  "VALUES ($1, 'queued', 'manual', now(), gen_random_uuid(), $2) RETURNING {}",
                  kRunColumns),
      jobID, requestedBy);
  if (!created) return created;
  std::function<void()> listener;
  {
    std::lock_guard lock(listenerMutex);
    listener = runQueued;
  }
  if (listener) listener();
  return created;
}

void PostgresStore::SetRunQueuedListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMutex);
  runQueued = std::move(listener);
}

Status PostgresStore::StartRun(const Context& ctx, const UUID& runID, std::string_view instance, Duration lease) {
  auto res = connectionPool->Exec(ctx,
                                  "UPDATE backup_job_runs SET status = 'running', started_at = now(), "
                                  "heartbeat_at = now(), lease_expires_at = now() + $3::interval, "
                                  "scheduler_instance = $2 WHERE id = $1 AND status = 'queued'",
                                  runID, instance, FormatDuration(lease));
  if (!res) return Fail(Errorf("der lauf konnte nicht gestartet werden: {}", res.error()));
  if (*res == 0) return Fail(Errorf("{}: {} steht nicht mehr auf 'queued'", ErrRunNotFound, runID.String()));
  return Ok();
}

Result<std::optional<std::string>> PostgresStore::RecordHeartbeat(const Context& ctx, const UUID& runID,
                                                                   std::string_view instance, Duration lease) {
  auto rows = connectionPool->Query(
      ctx,
      "UPDATE backup_job_runs SET heartbeat_at = CASE WHEN status = 'running' THEN now() ELSE heartbeat_at END, "
      "lease_expires_at = CASE WHEN status = 'running' THEN now() + $3::interval "
      "ELSE lease_expires_at END "
      "WHERE id = $1 AND scheduler_instance = $2 AND status IN ('running', 'cancelled') RETURNING status",
      runID, instance, FormatDuration(lease));
  if (!rows) return Fail(Errorf("die lebendmeldung des laufs schlug fehl: {}", rows.error()));
  if (rows->empty()) return std::optional<std::string>();
  std::string status;
  if (auto st = rows->front().Scan(status); !st) {
    return Fail(Errorf("die lebendmeldung des laufs schlug fehl: {}", st.error()));
  }
  return std::optional<std::string>(std::move(status));
}

Status PostgresStore::FinishRun(const Context& ctx, const UUID& runID, std::string_view instance,
                                std::string_view status, int64_t bytesProcessed, int64_t bytesWritten,
                                int64_t filesProcessed, int64_t filesSkipped, std::string_view errorCode,
                                std::string_view errorMessage, std::string_view failureClass,
                                const std::vector<catalog::BackupRecord>& backups) {
  return connectionPool->InTx(ctx, [&](database::Tx& tx) -> Status {
    // The job's row before the run's (the lock order of the claim and the reclaim): taken after
    // the run, it would be waited for while a claim of the job waits for the run's index entry.
    auto locked = tx.Exec(ctx, R"sql(
SELECT 1 FROM backup_jobs WHERE id = (SELECT job_id FROM backup_job_runs WHERE id = $1) FOR NO KEY UPDATE)sql",
                          runID);
    if (!locked) return Fail(Errorf("der auftrag des laufs konnte nicht gesperrt werden: {}", locked.error()));
    // $3 is typed once as bigint: the division's other operand is numeric, and an untyped
    // parameter used in both places would be given two types and refused. A run that already
    // carries this very outcome was finished by an earlier try whose answer was lost.
    auto row = tx.QueryRow(ctx, R"sql(
UPDATE backup_job_runs SET status = $2, completed_at = now(), bytes_processed = $3::bigint, bytes_written = $4,
       files_processed = $5, files_skipped = $6, error_code = $7, error_message = $8, failure_class = $9,
       throughput_bps = CASE
         WHEN started_at IS NOT NULL AND EXTRACT(EPOCH FROM (now() - started_at)) > 0
         THEN ($3::bigint / EXTRACT(EPOCH FROM (now() - started_at)))::bigint
         ELSE NULL END
WHERE id = $1 AND scheduler_instance = $10
  AND (status IN ('queued', 'running', 'cancelled') OR (status = $2 AND error_code IS NOT DISTINCT FROM $7))
RETURNING job_id, started_at)sql",
                           runID, status, bytesProcessed, bytesWritten, filesProcessed, filesSkipped,
                           database::NullIfEmpty(errorCode), database::NullIfEmpty(errorMessage),
                           database::NullIfEmpty(failureClass), instance);
    UUID jobID;
    std::optional<Time> startedAt;
    Status st = row ? row->Scan(jobID, startedAt) : Status(Fail(row.error()));
    if (!st) {
      if (st.error().Is(database::ErrNoRows)) {
        return Fail(Errorf("{}: {} läuft nicht für diese instanz", ErrRunNotFound, runID.String()));
      }
      return Fail(Errorf("das ergebnis konnte nicht festgeschrieben werden: {}", st.error()));
    }
    auto job = tx.Exec(ctx,
                       "UPDATE backup_jobs SET last_run_at = $2, last_outcome = $3, updated_at = now() WHERE id = $1",
                       jobID, startedAt, status);
    if (!job) return Fail(Errorf("der ausgang konnte nicht am auftrag vermerkt werden: {}", job.error()));
    for (const catalog::BackupRecord& backup : backups) VANTREL_TRY(catalog::RecordBackupOnce(ctx, tx, backup));
    return Ok();
  });
}

Status PostgresStore::RecordBackups(const Context& ctx, const std::vector<catalog::BackupRecord>& backups) {
  if (backups.empty()) return Ok();
  return connectionPool->InTx(ctx, [&](database::Tx& tx) -> Status {
    for (const catalog::BackupRecord& backup : backups) VANTREL_TRY(catalog::RecordBackupOnce(ctx, tx, backup));
    return Ok();
  });
}

Result<Run> PostgresStore::ScheduleRetry(const Context& ctx, const UUID& jobID, int attemptNumber, Time scheduledFor) {
  return insertNewRun(ctx, *connectionPool, "der wiederholungsversuch",
                      fmt::format("INSERT INTO backup_job_runs (job_id, status, trigger, attempt_number, scheduled_for, "
                                  "correlation_id) VALUES ($1, 'queued', 'retry', $2, $3, gen_random_uuid()) RETURNING {}",
                                  kRunColumns),
                      jobID, attemptNumber, scheduledFor);
}

Result<std::vector<Run>> PostgresStore::ClaimQueuedRuns(const Context& ctx, Time now, int64_t limit,
                                                        std::string_view instance, Duration lease) {
  if (limit <= 0) return std::vector<Run>();
  // Runs only, skipping locked ones: this claim waits for no other writer.
  return connectionPool->InTx(ctx, [&](database::Tx& tx) -> Result<std::vector<Run>> {
    std::vector<Run> runs;
    auto rows = tx.Query(ctx,
                         fmt::format("SELECT {} FROM backup_job_runs WHERE status = 'queued' "
                                     "AND (scheduled_for IS NULL OR scheduled_for <= $1) "
                                     "AND job_id IN (SELECT id FROM backup_jobs WHERE status = 'active' "
                                     "AND deleted_at IS NULL) "
                                     "ORDER BY scheduled_for NULLS FIRST LIMIT $2 FOR UPDATE SKIP LOCKED",
                                     kRunColumns),
                         now, limit);
    if (!rows) return Fail(Errorf("die anstehenden läufe konnten nicht ermittelt werden: {}", rows.error()));
    for (Row row : *rows) {
      Run run;
      if (auto st = scanRun(row, run); !st) {
        return Fail(Errorf("ein anstehender lauf konnte nicht gelesen werden: {}", st.error()));
      }
      runs.push_back(std::move(run));
    }
    for (const Run& run : runs) {
      auto res = tx.Exec(ctx,
                         "UPDATE backup_job_runs SET scheduler_instance = $2, heartbeat_at = now(), "
                         "lease_expires_at = now() + $3::interval WHERE id = $1",
                         run.ID, instance, FormatDuration(lease));
      if (!res) return Fail(Errorf("die übernahme des laufs {} schlug fehl: {}", run.ID.String(), res.error()));
    }
    return runs;
  });
}

Result<int64_t> PostgresStore::ReclaimStaleRuns(const Context& ctx, Duration timeout, const std::vector<UUID>& pending) {
  return connectionPool->InTx(ctx, [&](database::Tx& tx) -> Result<int64_t> {
    // The jobs' rows first, in one order (as a finish takes its job's row before its run's): a
    // finish holding a stale run's job then ends before its run is looked at, and two instances
    // reclaiming at once queue up behind the same first row.
    auto locked = tx.Query(ctx, R"sql(
SELECT j.id FROM backup_jobs j
WHERE j.id IN (SELECT r.job_id FROM backup_job_runs r
               WHERE r.status IN ('queued', 'running')
                 AND coalesce(r.lease_expires_at, r.heartbeat_at + $1::interval) < now()
                 AND r.id <> ALL($2::uuid[]))
ORDER BY j.id
FOR NO KEY UPDATE OF j)sql",
                           FormatDuration(timeout), pending);
    if (!locked) return Fail(Errorf("verwaiste läufe konnten nicht freigegeben werden: {}", locked.error()));
    std::vector<UUID> lockedJobs;
    for (Row row : *locked) {
      UUID jobID;
      if (auto st = row.Scan(jobID); !st) {
        return Fail(Errorf("ein verwaister lauf konnte nicht gelesen werden: {}", st.error()));
      }
      lockedJobs.push_back(jobID);
    }
    if (lockedJobs.empty()) return int64_t{0};
    // Only runs of the jobs locked above: a run gone stale since then waits for the next tick. The
    // conditions are read again after the locks, so a run finished meanwhile is left alone.
    auto rows = tx.Query(ctx, R"sql(
UPDATE backup_job_runs SET status = 'failed', completed_at = now(), error_code = 'SCHEDULER_LOST',
       error_message = $2, failure_class = 'transient'
WHERE status IN ('queued', 'running')
  AND coalesce(lease_expires_at, heartbeat_at + $1::interval) < now()
  AND id <> ALL($3::uuid[])
  AND job_id = ANY($4::uuid[])
RETURNING job_id, started_at)sql",
                         FormatDuration(timeout), kLostRunMessage, pending, lockedJobs);
    if (!rows) return Fail(Errorf("verwaiste läufe konnten nicht freigegeben werden: {}", rows.error()));
    std::vector<UUID> jobIDs;
    for (Row row : *rows) {
      UUID jobID;
      std::optional<Time> startedAt;
      if (auto st = row.Scan(jobID, startedAt); !st) {
        return Fail(Errorf("ein verwaister lauf konnte nicht gelesen werden: {}", st.error()));
      }
      jobIDs.push_back(jobID);
    }
    for (const UUID& jobID : jobIDs) {
      auto res = tx.Exec(ctx, "UPDATE backup_jobs SET last_outcome = 'failed', updated_at = now() WHERE id = $1", jobID);
      if (!res) return Fail(Errorf("der ausgang konnte nicht am auftrag vermerkt werden: {}", res.error()));
    }
    // A run given up as lost does not hide what it committed: the backups recorded for it are
    // named in its message. now() is the transaction's, so it picks out the runs given up just above.
    if (!jobIDs.empty()) {
      auto noted = tx.Exec(ctx, R"sql(
UPDATE backup_job_runs r SET error_message = concat_ws(' ', r.error_message, n.note)
FROM (SELECT b.job_run_id, string_agg(format($2::text, b.backup_id_in_repository), ' ' ORDER BY b.completed_at) AS note
      FROM backups b JOIN backup_job_runs lost ON lost.id = b.job_run_id
      WHERE lost.job_id = ANY($1::uuid[]) AND lost.error_code = 'SCHEDULER_LOST' AND lost.completed_at = now()
      GROUP BY b.job_run_id) n
WHERE r.id = n.job_run_id)sql",
                           jobIDs, kRecordedBackupNote);
      if (!noted) {
        return Fail(Errorf("die backups der verwaisten läufe konnten nicht vermerkt werden: {}", noted.error()));
      }
    }
    return static_cast<int64_t>(jobIDs.size());
  });
}

Status NoteRecordedBackup(const Context& ctx, database::Querier& tx, const UUID& runID, std::string_view backupID) {
  auto res = tx.Exec(ctx, R"sql(
UPDATE backup_job_runs SET error_message = concat_ws(' ', error_message, format($2::text, $3::text))
WHERE id = $1 AND status IN ('failed', 'partial_failure', 'cancelled')
  AND strpos(coalesce(error_message, ''), format($2::text, $3::text)) = 0)sql",
                     runID, kRecordedBackupNote, backupID);
  if (!res) return Fail(Errorf("das backup konnte am lauf nicht vermerkt werden: {}", res.error()));
  return Ok();
}

Status PostgresStore::CancelRun(const Context& ctx, const UUID& runID, std::string_view message) {
  auto res = connectionPool->Exec(ctx,
                                  "UPDATE backup_job_runs SET status = 'cancelled', completed_at = now(), "
                                  "error_code = 'CANCELLED', error_message = $2 "
                                  "WHERE id = $1 AND status IN ('queued', 'running')",
                                  runID, message);
  if (!res) return Fail(Errorf("der lauf konnte nicht abgebrochen werden: {}", res.error()));
  if (*res == 0) return Fail(Errorf("{}: {} läuft nicht mehr", ErrRunNotFound, runID.String()));
  return Ok();
}

Result<Run> PostgresStore::GetRun(const Context& ctx, const UUID& runID) {
  auto row = connectionPool->QueryRow(ctx, fmt::format("SELECT {} FROM backup_job_runs WHERE id = $1", kRunColumns), runID);
  Run run;
  Status st = row ? scanRun(*row, run) : Status(Fail(row.error()));
  if (!st) {
    if (st.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrRunNotFound, runID.String()));
    return Fail(Errorf("der lauf konnte nicht gelesen werden: {}", st.error()));
  }
  return run;
}

Result<RunList> PostgresStore::ListRuns(const Context& ctx, const UUID& jobID, int64_t page, int64_t pageSize) {
  if (page <= 0) page = 1;
  if (pageSize <= 0) pageSize = kDefaultRunPageSize;
  if (pageSize > kMaximumRunPageSize) pageSize = kMaximumRunPageSize;
  RunList result;
  // A page whose offset does not fit 64 bits lies past any row.
  std::optional<int64_t> offset = database::PageOffset(page, pageSize);
  if (!offset) return result;
  auto rows = connectionPool->Query(ctx,
                                    fmt::format("SELECT {}, COUNT(*) OVER () AS total_count FROM backup_job_runs "
                                                "WHERE job_id = $1 ORDER BY created_at DESC LIMIT $2 OFFSET $3",
                                                kRunColumns),
                                    jobID, pageSize, *offset);
  if (!rows) return Fail(Errorf("die laufliste konnte nicht gelesen werden: {}", rows.error()));
  for (Row row : *rows) {
    Run run;
    if (auto st = scanRun(row, run, result.Total); !st) {
      return Fail(Errorf("ein lauf konnte nicht gelesen werden: {}", st.error()));
    }
    result.Runs.push_back(std::move(run));
  }
  return result;
}

}  // namespace vantrel::jobs
