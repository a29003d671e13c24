/*
 * Persists verification jobs in PostgreSQL and turns their verdicts into each backup's
 * classification and assurance score. A job moves from queued through running to completed, failed
 * or cancelled. CreateJob inserts a job while holding the backup locked for reading and then wakes
 * a listener. ClaimQueuedJobs leases queued rows to a scheduler instance, StartJob marks one
 * running, RecordHeartbeat extends the lease and reports a cancellation, and FinishJob or FailJob
 * closes the job. ReclaimStaleJobs fails jobs whose lease has lapsed. FinishJob updates the backup
 * row in the same transaction, and AssessBackup reads the assurance facts, scores them and stores
 * the score.
 */
#include "verification/store.h"
#include "verification/report_json.h"

#include <cmath>

#include <fmt/format.h>

#include "catalog/store.h"
#include "database/errors.h"
#include "database/pool.h"
#include "verification/assurance.h"
#include "verification/assurance_json.h"

namespace vantrel::verification {

namespace {

using database::Row;


// The column order is a contract: scanJob reads positions 0 to 15 by index and ListJobs reads its
// window count at 16, so reordering or adding a column means changing both. The report is cast to
// text so that it scans as a string.
constexpr std::string_view kJobColumns =
    "id, backup_id, verification_type, status, result, report::text, chunks_checked, chunks_missing, "
    "chunks_corrupted, bytes_read, started_at, completed_at, error_message, correlation_id, created_by, created_at";

// Reads the sixteen columns; the report is decoded only when asked for. A report that does not
// decode is left out.
Status scanJob(const Row& row, Job& job, bool withReport) {
  // These three columns can be NULL; result and error_message become empty strings when they are.
  std::optional<std::string> result, report, errorMessage;
  VANTREL_TRY(row.ScanColumn(0, job.ID));
  VANTREL_TRY(row.ScanColumn(1, job.BackupID));
  VANTREL_TRY(row.ScanColumn(2, job.VerificationType));
  VANTREL_TRY(row.ScanColumn(3, job.Status));
  VANTREL_TRY(row.ScanColumn(4, result));
  VANTREL_TRY(row.ScanColumn(5, report));
  VANTREL_TRY(row.ScanColumn(6, job.ChunksChecked));
  VANTREL_TRY(row.ScanColumn(7, job.ChunksMissing));
  VANTREL_TRY(row.ScanColumn(8, job.ChunksCorrupted));
  VANTREL_TRY(row.ScanColumn(9, job.BytesRead));
  VANTREL_TRY(row.ScanColumn(10, job.StartedAt));
  VANTREL_TRY(row.ScanColumn(11, job.CompletedAt));
  VANTREL_TRY(row.ScanColumn(12, errorMessage));
  VANTREL_TRY(row.ScanColumn(13, job.CorrelationID));
  VANTREL_TRY(row.ScanColumn(14, job.CreatedBy));
  VANTREL_TRY(row.ScanColumn(15, job.CreatedAt));
  job.Result = result.value_or("");
  job.ErrorMessage = errorMessage.value_or("");
  // The list and claim paths pass withReport false, which leaves Job.Report unset. A report that
  // fails to decode is also left unset, and no error is returned.
  if (withReport && report && !report->empty()) {
    // A restore-test row holds a whole RestoreTestReport. Its Report base is copied out before the
    // move, so both job.Report and job.RestoreTestReport are filled.
    if (job.VerificationType == kTypeRestoreTest) {
      RestoreTestReport r;
      if (json::DecodeLenient(*report, r)) {
        job.Report = static_cast<const Report&>(r);
        job.RestoreTestReport = std::move(r);
      }
    } else {
      Report r;
      if (json::DecodeLenient(*report, r)) job.Report = std::move(r);
    }
  }
  return Ok();
}

// Whether updateBackupFromVerification writes the backup's row: every verdict but a clean manifest
// or chain check.
bool verdictWritesBackup(std::string_view type, std::string_view result) {
  // For example, manifest with clean gives false, chain with corrupted gives true, and
  // restore_test with clean gives true. This must stay in step with the branches of
  // updateBackupFromVerification: a clean manifest or chain check matches none of them.
  return result != kResultClean || type == kTypeChunkPresence || type == kTypeChunkIntegrity ||
         type == kTypeRestoreTest;
}

Status updateBackupFromVerification(const Context& ctx, database::Querier& q, const UUID& backupID,
                                    std::string_view type, std::string_view result,
                                    const RestoreTestReport* restoreTest) {
  // This starts as a success with zero rows, so a verdict that matches no branch returns Ok
  // without touching the backup.
  Result<int64_t> changed = int64_t{0};
  // Any verdict other than clean, whatever the type, marks the backup corrupted and clears its
  // verified and restore-test timestamps.
  if (result != kResultClean) {
    changed = q.Exec(ctx,
                     "UPDATE backups SET classification = 'corrupted', last_verified_at = NULL, "
                     "last_restore_test_at = NULL, last_restore_test_duration_seconds = NULL WHERE id = $1",
                     backupID);
  } else if (type == kTypeChunkPresence || type == kTypeChunkIntegrity ||
             (type == kTypeRestoreTest && (!restoreTest || restoreTest->WasPartialTest))) {
    changed = q.Exec(ctx,
                     "UPDATE backups SET last_verified_at = now(), classification = CASE WHEN classification = "
                     "'recoverable' THEN 'recoverable' ELSE 'verified' END WHERE id = $1",
                     backupID);
  } else if (type == kTypeRestoreTest) {
    std::optional<double> duration;
    if (restoreTest->DurationSeconds > 0) duration = restoreTest->DurationSeconds;
    changed = q.Exec(ctx,
                     "UPDATE backups SET last_restore_test_at = now(), last_restore_test_duration_seconds = $2, "
                     "last_verified_at = COALESCE(last_verified_at, now()), classification = 'recoverable' "
                     "WHERE id = $1",
                     backupID, duration);
  }
  if (!changed) return Fail(Errorf("die einstufung konnte nicht gesetzt werden: {}", changed.error()));
  return Ok();
}

}  // namespace

// Service::Create validates requested types against this set of five names.
bool isVerificationType(std::string_view t) {
  return t == kTypeManifest || t == kTypeChunkPresence || t == kTypeChunkIntegrity || t == kTypeChain ||
         t == kTypeRestoreTest;
}

// Corruption is checked first: a report showing corruption, or a restore test with even one
// mismatched file, is corrupted even when it is also incomplete. Only a clean report with no
// mismatched files gives clean.
std::string determineResult(const Report& report, const RestoreTestReport* restoreTest) {
  if (report.HasCorruption() || (restoreTest && restoreTest->FilesMismatched > 0)) return std::string(kResultCorrupted);
  if (!report.IsClean()) return std::string(kResultIncomplete);
  return std::string(kResultClean);
}

Result<Job> Store::CreateJob(const Context& ctx, const UUID& backupID, std::string_view type,
                             const std::optional<UUID>& createdBy) {
  auto created = pool_->InTx(ctx, [&](database::Tx& tx) -> Result<Job> {
    // A backup that is being deleted is not verified; one that is verified is not deleted.
    VANTREL_TRY(catalog::LockBackupForReading(ctx, tx, backupID));
    // The database generates correlation_id, and RETURNING hands back the full row so that no
    // second read is needed.
    auto row = tx.QueryRow(ctx,
                           fmt::format("INSERT INTO verification_jobs (backup_id, verification_type, created_by, "
                                       "correlation_id) VALUES ($1, $2, $3, gen_random_uuid()) RETURNING {}",
                                       kJobColumns),
                           backupID, type, createdBy);
    if (!row) {
      // A unique violation on this insert means another job for the backup is still active, so it
      // is reported as ErrBackupAlreadyVerifying.
      if (database::IsUniqueViolation(row.error())) return Fail(ErrBackupAlreadyVerifying);
      return Fail(row.error());
    }
    Job job;
    VANTREL_TRY(scanJob(*row, job, true));
    return job;
  });
  if (!created) {
    const Error& err = created.error();
    // These sentinels are returned as they are so that callers can match them; any other failure
    // gets a message prefix.
    if (err.Is(ErrBackupAlreadyVerifying) || err.Is(catalog::ErrBackupNotFound) || err.Is(catalog::ErrBackupDeleted)) {
      return Fail(err);
    }
    return Fail(Errorf("der pruefauftrag konnte nicht angelegt werden: {}", err));
  }
  // The listener is copied under the mutex and called only after the lock is released and the
  // transaction has returned. This means it fires only for committed jobs and can call
  // SetJobQueuedListener without deadlocking.
  std::function<void()> listener;
  {
    std::lock_guard lock(listenerMutex_);
    listener = jobQueued_;
  }
  if (listener) listener();
  return created;
}

void Store::SetJobQueuedListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMutex_);
  jobQueued_ = std::move(listener);
}

Result<Job> Store::GetJob(const Context& ctx, const UUID& id) {
  auto row = pool_->QueryRow(ctx, fmt::format("SELECT {} FROM verification_jobs WHERE id = $1", kJobColumns), id);
  if (!row) {
    // ErrNoRows becomes ErrVerificationNotFound, with the ID appended.
    if (row.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrVerificationNotFound, id.String()));
    return Fail(Errorf("der pruefauftrag konnte nicht gelesen werden: {}", row.error()));
  }
  Job job;
  if (auto st = scanJob(*row, job, true); !st) {
    return Fail(Errorf("der pruefauftrag konnte nicht gelesen werden: {}", st.error()));
  }
  return job;
}

Result<JobPage> Store::ListJobs(const Context& ctx, int64_t page, int64_t pageSize) {
  // pageSize 0 or 500 becomes 50. A page of 1 or less gives offset 0, and page 3 with size 50
  // gives offset 100.
  if (pageSize < 1 || pageSize > 200) pageSize = 50;
  int64_t offset = 0;
  if (page > 1) {
    // If (page-1)*pageSize overflows int64, an empty page with Total 0 is returned and no query is
    // run.
    if (__builtin_mul_overflow(page - 1, pageSize, &offset)) return JobPage{};
  }
  // COUNT(*) OVER () repeats the full row count on every row. The id tie-breaker keeps the order
  // stable across pages. A page past the end returns no rows, so its Total stays 0.
  auto rows = pool_->Query(ctx,
                           fmt::format("SELECT {}, COUNT(*) OVER () FROM verification_jobs "
                                       "ORDER BY created_at DESC, id LIMIT $1 OFFSET $2",
                                       kJobColumns),
                           pageSize, offset);
  if (!rows) return Fail(Errorf("die auftragsliste konnte nicht gelesen werden: {}", rows.error()));
  JobPage out;
  for (Row row : *rows) {
    Job job;
    if (auto st = scanJob(row, job, false); !st) {
      return Fail(Errorf("ein pruefauftrag konnte nicht gelesen werden: {}", st.error()));
    }
    if (auto total = row.Get<int64_t>(16); total) {
      out.Total = *total;
    } else {
      return Fail(Errorf("ein pruefauftrag konnte nicht gelesen werden: {}", total.error()));
    }
    out.Jobs.push_back(std::move(job));
  }
  return out;
}

Result<std::vector<Job>> Store::ClaimQueuedJobs(const Context& ctx, int maximum, std::string_view instance,
                                                Duration lease) {
  // SKIP LOCKED lets several instances claim at the same time without picking the same row. The
  // oldest queued jobs come first, up to maximum.
  auto claimed = pool_->InTx(ctx, [&](database::Tx& tx) -> Result<std::vector<Job>> {
    auto rows = tx.Query(ctx,
                         fmt::format("SELECT {} FROM verification_jobs WHERE status = 'queued' "
                                     "ORDER BY created_at LIMIT $1 FOR UPDATE SKIP LOCKED",
                                     kJobColumns),
                         static_cast<int64_t>(maximum));
    if (!rows) return Fail(Errorf("die anstehenden pruefungen konnten nicht ermittelt werden: {}", rows.error()));
    std::vector<Job> jobs;
    for (Row row : *rows) {
      Job job;
      if (auto st = scanJob(row, job, false); !st) {
        return Fail(Errorf("eine anstehende pruefung konnte nicht gelesen werden: {}", st.error()));
      }
      jobs.push_back(std::move(job));
    }
    // Only the lease fields are written, so claimed jobs stay 'queued' until StartJob moves them
    // to running.
    for (const Job& job : jobs) {
      auto st = tx.Exec(ctx,
                        "UPDATE verification_jobs SET scheduler_instance = $2, heartbeat_at = now(), "
                        "lease_expires_at = now() + $3::interval WHERE id = $1",
                        job.ID, instance, FormatDuration(lease));
      // A failed lease update returns its error from the transaction callback, so the whole claim
      // fails.
      if (!st) return Fail(st.error());
    }
    return jobs;
  });
  if (!claimed) return Fail(Errorf("die uebernahme schlug fehl: {}", claimed.error()));
  return claimed;
}

// Only a queued job starts. When no row matches, because the job was cancelled, reclaimed or
// already started, the call fails with ErrVerificationNotFound.
Status Store::StartJob(const Context& ctx, const UUID& id, std::string_view instance, Duration lease) {
  auto n = pool_->Exec(ctx,
                       "UPDATE verification_jobs SET status = 'running', started_at = now(), heartbeat_at = now(), "
                       "lease_expires_at = now() + $3::interval, "
                       "scheduler_instance = $2 WHERE id = $1 AND status = 'queued'",
                       id, instance, FormatDuration(lease));
  if (!n) return Fail(Errorf("die pruefung konnte nicht gestartet werden: {}", n.error()));
  if (*n == 0) return Fail(Errorf("{}: {} steht nicht mehr auf 'queued'", ErrVerificationNotFound, id.String()));
  return Ok();
}

Result<std::optional<std::string>> Store::RecordHeartbeat(const Context& ctx, const UUID& id, std::string_view instance,
                                                         Duration lease) {
  // Only a row owned by this instance is touched, and its heartbeat and lease move only while it
  // is running. A cancelled row still matches, unchanged, so RETURNING status tells the worker to
  // stop. No row, which gives nullopt, means the job is no longer this instance's or has ended
  // another way.
  auto rows = pool_->Query(ctx,
                           "UPDATE verification_jobs SET heartbeat_at = CASE WHEN status = 'running' THEN now() "
                           "ELSE heartbeat_at END, lease_expires_at = CASE WHEN status = 'running' "
                           "THEN now() + $3::interval ELSE lease_expires_at END "
                           "WHERE id = $1 AND scheduler_instance = $2 "
                           "AND status IN ('running', 'cancelled') RETURNING status",
                           id, instance, FormatDuration(lease));
  if (!rows) return Fail(Errorf("die lebendmeldung schlug fehl: {}", rows.error()));
  if (rows->empty()) return std::optional<std::string>();
  std::string status;
  if (auto st = rows->front().Scan(status); !st) return Fail(Errorf("die lebendmeldung schlug fehl: {}", st.error()));
  return std::optional<std::string>(std::move(status));
}

Status Store::FinishJob(const Context& ctx, const UUID& id, const Report& report, const RestoreTestReport* restoreTest,
                        std::string_view instance) {
  // The verdict and the encoded report are fixed before the transaction opens. When a restore-test
  // report is present, it is stored whole.
  const std::string result = determineResult(report, restoreTest);
  auto encoded = restoreTest ? json::Encode(*restoreTest) : json::Encode(report);
  if (!encoded) return Fail(Errorf("der pruefbericht konnte nicht abgelegt werden: {}", encoded.error()));
  Status written = pool_->InTx(ctx, [&](database::Tx& tx) -> Status {
    // Neither column ever changes: read without a lock.
    auto target = tx.QueryRow(ctx, "SELECT backup_id, verification_type FROM verification_jobs WHERE id = $1", id);
    UUID backupID;
    std::string type;
    // A failed read is folded into a Status so that ErrNoRows is handled in one place.
    Status st = target ? target->Scan(backupID, type) : Status(Fail(target.error()));
    if (!st) {
      if (st.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrVerificationNotFound, id.String()));
      return st;
    }
    // The backup's row before the job's, as a request for a new check takes them (the backup's row
    // FOR SHARE, then the index of active jobs, which waits for this job's row); the other way
    // round the two would wait on each other. The mode is that of the update below; a verdict that
    // leaves the backup alone does not wait for its row.
    if (verdictWritesBackup(type, result)) {
      VANTREL_TRY(tx.Query(ctx, "SELECT 1 FROM backups WHERE id = $1 FOR NO KEY UPDATE", backupID));
    }
    // Only a running job is completed. An empty instance skips the owner check, and a non-empty
    // one must match scheduler_instance.
    auto n = tx.Exec(ctx,
                     "UPDATE verification_jobs SET status = 'completed', completed_at = now(), result = $2, "
                     "report = $3::jsonb, chunks_checked = $4, chunks_missing = $5, chunks_corrupted = $6, "
                     "bytes_read = $7 WHERE id = $1 AND status = 'running' AND ($8 = '' OR scheduler_instance = $8)",
                     id, result, *encoded, report.ChunksChecked, report.ChunksMissing, report.ChunksCorrupted,
                     report.BytesRead, instance);
    if (!n) return Fail(n.error());
    // When no row changed but this instance has already completed the job, as when a call is
    // repeated after its commit, the call succeeds without writing the backup again. Any other
    // case is not found.
    if (*n == 0) {
      if (!instance.empty()) {
        auto own = tx.Query(ctx,
                            "SELECT 1 FROM verification_jobs WHERE id = $1 AND status = 'completed' "
                            "AND scheduler_instance = $2",
                            id, instance);
        if (!own) return Fail(own.error());
        if (!own->empty()) return Ok();
      }
      return Fail(Errorf("{}: {}", ErrVerificationNotFound, id.String()));
    }
    // The backup update runs in the same transaction, so the job's completion and the backup's
    // classification commit together.
    return updateBackupFromVerification(ctx, tx, backupID, type, result, restoreTest);
  });
  // ErrVerificationNotFound is returned as it is; every other error gets a message prefix.
  if (!written && !written.error().Is(ErrVerificationNotFound)) {
    return Fail(Errorf("das ergebnis konnte nicht festgeschrieben werden: {}", written.error()));
  }
  return written;
}

// Unlike StartJob, matching no row is not an error: a job that has already ended, or that another
// instance owns, is left as it is.
Status Store::FailJob(const Context& ctx, const UUID& id, std::string_view message, std::string_view instance) {
  auto n = pool_->Exec(ctx,
                       "UPDATE verification_jobs SET status = 'failed', completed_at = now(), result = 'failed', "
                       "error_message = $2 WHERE id = $1 AND status IN ('queued', 'running') "
                       "AND ($3 = '' OR scheduler_instance = $3)",
                       id, message, instance);
  if (!n) return Fail(Errorf("der fehlschlag konnte nicht vermerkt werden: {}", n.error()));
  return Ok();
}

// There is no owner check, so any queued or running job can be cancelled. A running worker learns
// of it through RecordHeartbeat's 'cancelled' status.
Status Store::CancelJob(const Context& ctx, const UUID& id) {
  auto n = pool_->Exec(ctx,
                       "UPDATE verification_jobs SET status = 'cancelled', completed_at = now(), result = 'failed', "
                       "error_message = $2 WHERE id = $1 AND status IN ('queued', 'running')",
                       id, kCancelledMessage);
  if (!n) return Fail(Errorf("die pruefung konnte nicht abgebrochen werden: {}", n.error()));
  if (*n == 0) return Fail(Errorf("{}: {} laeuft nicht mehr", ErrVerificationNotFound, id.String()));
  return Ok();
}

Result<int64_t> Store::ReclaimStaleJobs(const Context& ctx, Duration limit, const std::vector<UUID>& pending) {
  // The lease expiry decides; a row without one falls back to heartbeat_at plus limit. A row with
  // neither value, such as a job that was never claimed, compares as NULL and is not reclaimed.
  // IDs in pending are skipped, and the number of rows failed is returned.
  auto n = pool_->Exec(ctx,
                       "UPDATE verification_jobs SET status = 'failed', completed_at = now(), result = 'failed', "
                       "error_message = $2 WHERE status IN ('queued', 'running') "
                       "AND coalesce(lease_expires_at, heartbeat_at + $1::interval) < now() "
                       "AND id <> ALL($3::uuid[])",
                       FormatDuration(limit), kReclaimedMessage, pending);
  if (!n) return Fail(Errorf("verwaiste pruefungen konnten nicht freigegeben werden: {}", n.error()));
  return *n;
}

Result<AssuranceFacts> Store::BackupAssuranceFacts(const Context& ctx, const UUID& backupID) {
  // The assurance route reads and saves on every call; both statements are prepared once per connection.
  auto row = pool_->QueryRow(ctx, database::Prepared{R"sql(
SELECT b.status, b.completed_at, b.last_verified_at, b.last_restore_test_at, b.last_restore_test_duration_seconds,
       b.classification, b.immutable_until, b.encrypted, r.status = 'active',
       COALESCE(j.rpo_seconds, 0)::bigint, COALESCE(j.rto_seconds, 0)::bigint, COALESCE(run.files_skipped, 0)::bigint,
       b.deleted_at IS NOT NULL
FROM backups b
JOIN repositories r ON r.id = b.repository_id
LEFT JOIN backup_job_runs run ON run.id = b.job_run_id
LEFT JOIN backup_jobs j ON j.id = run.job_id
WHERE b.id = $1)sql"},
                             backupID);
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) {
      return Fail(Error(fmt::format("das backup {} wurde nicht gefunden", backupID.String())).Mark(ErrAssuranceBackupNotFound));
    }
    return Fail(Errorf("die tatsachen konnten nicht gelesen werden: {}", row.error()));
  }
  std::string status;
  std::optional<std::string> classification;
  std::optional<double> duration;
  std::optional<Time> immutableUntil;
  int64_t rpo = 0, rto = 0, skipped = 0;
  bool deleted = false;
  AssuranceFacts f;
  if (auto st = row->Scan(status, f.CompletedAt, f.LastVerifiedAt, f.LastRestoreTestAt, duration, classification,
                          immutableUntil, f.Encrypted, f.RepositoryHealthy, rpo, rto, skipped, deleted);
      !st) {
    return Fail(Errorf("die tatsachen konnten nicht gelesen werden: {}", st.error()));
  }
  // A deleted backup keeps its row and status, but nothing of it can be restored any more.
  f.BackupSucceeded = status == "complete" && skipped == 0 && !deleted;
  f.Corrupted = classification.value_or("") == kClassCorrupted;
  f.Immutable = immutableUntil.has_value();
  // COALESCE gives 0 when the backup has no job or the job sets no objective, so 0 here means no
  // objective.
  f.RecoveryPointObjective = std::chrono::seconds(rpo);
  f.RecoveryTimeObjective = std::chrono::seconds(rto);
  // Seconds become nanoseconds, truncated: 1.5 gives 1500000000. A NULL or non-positive duration
  // leaves MeasuredRestoreDuration at its default.
  if (duration && *duration > 0) {
    f.MeasuredRestoreDuration = Duration(static_cast<int64_t>(std::trunc(*duration * 1e9)));
  }
  return f;
}

Status Store::SaveAssuranceScore(const Context& ctx, const AssuranceScore& score, const UUID& backupID) {
  // The stored score is a copy of an answer already given and is computed afresh on every call,
  // so its commit does not wait for the log to reach the disk: a crash loses at most the last
  // few copies, never anything the answer depended on. The setting holds for this statement's
  // own transaction only.
  auto n = pool_->Exec(ctx,
                       database::Prepared{"WITH relaxed AS (SELECT set_config('synchronous_commit', 'off', true)) "
                                          "UPDATE backups SET assurance_score = $2, assurance_unknown_inputs = $3, "
                                          "assurance_calculated_at = now() FROM relaxed WHERE id = $1"},
                       backupID, static_cast<int64_t>(score.Percentage), static_cast<int64_t>(score.UnknownInputCount));
  // Matching no backup row is not treated as an error here.
  if (!n) return Fail(Errorf("die bewertung konnte nicht gespeichert werden: {}", n.error()));
  return Ok();
}

// A failure to read the facts fails the assessment, for example with ErrAssuranceBackupNotFound. A
// failure to save the score only fills SaveError.
Result<BackupAssessment> Store::AssessBackup(const Context& ctx, const UUID& backupID, Time now) {
  VANTREL_ASSIGN_OR_RETURN(AssuranceFacts facts, BackupAssuranceFacts(ctx, backupID));
  BackupAssessment out{.Facts = facts, .Score = CalculateScore(now, facts), .SaveError = std::nullopt};
  if (Status st = SaveAssuranceScore(ctx, out.Score, backupID); !st) out.SaveError = st.error();
  return out;
}

}  // namespace vantrel::verification
