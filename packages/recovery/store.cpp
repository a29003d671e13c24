/*
 * Implements Store as SQL statements run through the shared pool, turning database errors into the
 * recovery errors named in store.h. Every job query selects kJobColumns in one fixed order, and
 * scanRestoreJob reads a row back in that same order. Writes made by an execution are keyed on the
 * job id, the `executing` mark and the instance name, so a write from an instance that no longer
 * holds the job changes nothing; runsFromStatus and heldStatus turn the status such a statement
 * returns into the answer its caller gets. Creating or resuming a job calls the queued listener
 * after the transaction returns, and a cancel calls the cancel listener.
 */
#include "recovery/store.h"
#include "recovery/store_json.h"

#include <limits>

#include <fmt/format.h>

#include "catalog/store.h"
#include "database/errors.h"
#include "database/pool.h"

namespace vantrel::recovery {

namespace {

using database::Row;

// The order here must match the order of the col calls in scanRestoreJob, and the list query
// appends its total right after these columns.
constexpr std::string_view kJobColumns =
    "id, backup_id, source_type, target_type, target_ref, path_prefix, status, overwrite_existing, "
    "restore_permissions, verify_content, validation_result, started_at, completed_at, bytes_restored, "
    "files_restored, files_skipped, error_code, error_message, correlation_id, created_by, created_at";
// Position of the count(*) OVER () column that ListRestores appends; it equals the number of names
// in kJobColumns.
constexpr int kJobColumnCount = 21;

// The error_message that ReclaimStaleRestores writes into each job it fails as SCHEDULER_LOST.
constexpr std::string_view kLostMessage =
    "Der ausfuehrende Control-Server meldete sich nicht mehr. Die Wiederherstellung wurde nicht automatisch "
    "fortgesetzt: Ein zweiter Lauf koennte bereits zurueckgeschriebene Daten beschaedigen. Der Pruefpunkt der "
    "Sitzung bleibt erhalten.";


// Empty text is sent as SQL NULL, so optional columns such as path_prefix, error_code and
// target_real_path hold NULL rather than ''; ResumeRestore relies on this for its coalesce.
std::optional<std::string> textOrNull(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The job columns from position 0; the validation report is decoded only when asked for.
Status scanRestoreJob(const Row& row, RestoreJob& job, bool withReport) {
  // Nullable text columns are read into optionals first and flattened to empty strings once every
  // column has been read.
  std::optional<std::string> prefix, report, code, message;
  Status st = Ok();
  int c = 0;
  // After the first failed column, later columns are skipped, but c still advances, so st keeps
  // the first error.
  auto col = [&](auto& out) {
    if (st) st = row.ScanColumn(c, out);
    ++c;
  };
  col(job.ID);
  col(job.BackupID);
  col(job.SourceType);
  col(job.TargetType);
  col(job.TargetRef);
  col(prefix);
  col(job.Status);
  col(job.OverwriteExisting);
  col(job.RestorePermissions);
  col(job.VerifyContent);
  col(report);
  col(job.StartedAt);
  col(job.CompletedAt);
  col(job.BytesRestored);
  col(job.FilesRestored);
  col(job.FilesSkipped);
  col(code);
  col(message);
  col(job.CorrelationID);
  col(job.CreatedBy);
  col(job.CreatedAt);
  // On failure the job may be partly filled; callers use only the error.
  if (!st) return st;
  job.PathPrefix = prefix.value_or("");
  job.ErrorCode = code.value_or("");
  job.ErrorMessage = message.value_or("");
  // Reset first so a job object that is reused carries no earlier report; with withReport false
  // the job always ends without one.
  job.ValidationReport.reset();
  // A NULL or empty report column leaves the job without a report, just as an undecodable one
  // does.
  if (withReport && report && !report->empty()) {
    ValidationReport decoded;
    // An undecodable report leaves the job without one.
    if (json::DecodeLenient(*report, decoded)) job.ValidationReport = std::move(decoded);
  }
  // Every timestamp is normalised to UTC, whatever zone the driver returned.
  if (job.StartedAt) job.StartedAt = job.StartedAt->UTC();
  if (job.CompletedAt) job.CompletedAt = job.CompletedAt->UTC();
  job.CreatedAt = job.CreatedAt.UTC();
  return Ok();
}

// True when the returned row says the job still runs; no row: it no longer runs for the caller.
Result<bool> runsFromStatus(const database::Rows& rows) {
  // No row means the statement matched nothing, so the job is no longer held by this instance's
  // execution.
  if (rows.empty()) return false;
  RestoreStatus status;
  if (auto st = rows.front().Scan(status); !st) return Fail(st.error());
  // A returned 'cancelled' or 'queued' also yields false: the write went through, but the caller's
  // execution should stop.
  return status == RestoreStatusRunning;
}

// The job's status while the returned row says the caller's execution holds it; none otherwise.
Result<std::optional<RestoreStatus>> heldStatus(const database::Rows& rows) {
  // An empty optional means no longer held; a present one carries the current status, which may be
  // running, cancelled or queued again.
  if (rows.empty()) return std::optional<RestoreStatus>();
  RestoreStatus status;
  if (auto st = rows.front().Scan(status); !st) return Fail(st.error());
  return std::optional<RestoreStatus>(std::move(status));
}

}  // namespace

// For example, 0 and 500 both become 50, while 200 stays 200.
int64_t restoreListPageSize(int64_t pageSize) { return pageSize >= 1 && pageSize <= 200 ? pageSize : 50; }

Result<RestoreJob> Store::CreateRestore(const Context& ctx, const NewRestore& job) {
  // The report is encoded before the transaction, so a report that cannot be encoded never opens
  // one.
  std::optional<std::string> report;
  if (job.ValidationReport) {
    auto encoded = json::Encode(*job.ValidationReport);
    if (!encoded) return Fail(Errorf("der pruefbericht konnte nicht abgelegt werden: {}", encoded.error()));
    report = std::move(*encoded);
  }
  auto created = pool_->InTx(ctx, [&](database::Tx& tx) -> Result<RestoreJob> {
    // A backup that is being deleted is not restored; one that is restored is not deleted.
    VANTREL_TRY(catalog::LockBackupForReading(ctx, tx, job.BackupID));
    // The database generates correlation_id; the report is cast to jsonb and becomes NULL when
    // absent.
    auto row = tx.QueryRow(
        ctx,
        fmt::format("INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, path_prefix, "
                    "overwrite_existing, restore_permissions, verify_content, validation_result, correlation_id, "
                    "created_by, target_real_path) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, "
                    "gen_random_uuid(), $10, $11) RETURNING {}",
                    kJobColumns),
        job.BackupID, job.SourceType, job.TargetType, job.TargetRef, textOrNull(job.PathPrefix),
        job.OverwriteExisting, job.RestorePermissions, job.VerifyContent, report, job.CreatedBy,
        textOrNull(job.TargetRealPath));
    RestoreJob out;
    // Both a failed query and a failed scan end up in st, so the unique-violation check below
    // covers either.
    Status st = row ? scanRestoreJob(*row, out, true) : Status(Fail(row.error()));
    if (!st) {
      // A unique violation here means the target is already held; the error names TargetRef as the
      // caller sent it.
      if (database::IsUniqueViolation(st.error())) return Fail(Errorf("{}: {}", ErrTargetBusy, job.TargetRef));
      return Fail(Errorf("der wiederherstellungsauftrag konnte nicht angelegt werden: {}", st.error()));
    }
    // The session is inserted after the job because it needs the id that RETURNING produced; both
    // inserts share one transaction.
    auto session =
        tx.Exec(ctx, "INSERT INTO restore_sessions (restore_job_id, state) VALUES ($1, 'active')", out.ID);
    if (!session) return Fail(Errorf("die sitzung konnte nicht angelegt werden: {}", session.error()));
    return out;
  });
  // The queued listener fires only once the transaction has returned successfully.
  if (!created) return created;
  restoreQueued();
  return created;
}

Result<RestoreJob> Store::GetRestore(const Context& ctx, const UUID& id) {
  auto row = pool_->QueryRow(ctx, fmt::format("SELECT {} FROM restore_jobs WHERE id = $1", kJobColumns), id);
  RestoreJob job;
  // ErrNoRows may come from QueryRow or from the scan, and either way it maps to
  // ErrRestoreNotFound.
  Status st = row ? scanRestoreJob(*row, job, true) : Status(Fail(row.error()));
  if (!st) {
    if (st.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrRestoreNotFound, id.String()));
    return Fail(Errorf("der auftrag konnte nicht gelesen werden: {}", st.error()));
  }
  return job;
}

Result<RestoreList> Store::ListRestores(const Context& ctx, int64_t page, int64_t pageSize) {
  // The page size is clamped before the overflow test, so size is always between 1 and 200.
  const int64_t size = restoreListPageSize(pageSize);
  RestoreList list;
  // Guards (page - 1) * size against int64 overflow; such a page returns an empty list with Total
  // 0.
  if (page > 1 && page - 1 > std::numeric_limits<int64_t>::max() / size) return list;  // past any row
  // Pages of 0 or below mean the first page; for example, page 3 with size 50 gives offset 100.
  const int64_t offset = page <= 0 ? 0 : (page - 1) * size;
  // count(*) OVER () repeats the total of all rows on every returned row, ignoring LIMIT; a page
  // past the end returns no rows, so Total stays 0.
  auto rows = pool_->Query(ctx,
                           fmt::format("SELECT {}, count(*) OVER () FROM restore_jobs ORDER BY created_at DESC, id "
                                       "LIMIT $1 OFFSET $2",
                                       kJobColumns),
                           size, offset);
  if (!rows) return Fail(Errorf("die auftragsliste konnte nicht gelesen werden: {}", rows.error()));
  for (Row row : *rows) {
    RestoreJob job;
    // List entries skip decoding the report, which is why callers see none.
    Status st = scanRestoreJob(row, job, false);
    if (st) st = row.ScanColumn(kJobColumnCount, list.Total);
    if (!st) return Fail(Errorf("ein auftrag konnte nicht gelesen werden: {}", st.error()));
    list.Jobs.push_back(std::move(job));
  }
  return list;
}

Result<std::vector<RestoreJob>> Store::ClaimQueuedRestores(const Context& ctx, int64_t limit,
                                                           std::string_view instance, Duration lease) {
  return pool_->InTx(ctx, [&](database::Tx& tx) -> Result<std::vector<RestoreJob>> {
    // SKIP LOCKED lets concurrent claimers take disjoint sets of jobs, and NOT executing skips
    // jobs whose earlier cancelled execution still runs.
    auto rows = tx.Query(ctx,
                         fmt::format("SELECT {} FROM restore_jobs WHERE status = 'queued' AND NOT executing "
                                     "ORDER BY created_at, id LIMIT $1 FOR UPDATE SKIP LOCKED",
                                     kJobColumns),
                         limit);
    if (!rows) return Fail(Errorf("die anstehenden auftraege konnten nicht ermittelt werden: {}", rows.error()));
    std::vector<RestoreJob> jobs;
    for (Row row : *rows) {
      RestoreJob job;
      if (auto st = scanRestoreJob(row, job, true); !st) {
        return Fail(Errorf("ein anstehender auftrag konnte nicht gelesen werden: {}", st.error()));
      }
      jobs.push_back(std::move(job));
    }
    // The stamps are written in the same transaction, so the row locks are held until every job
    // carries the instance; the status stays queued.
    for (const auto& job : jobs) {
      auto res = tx.Exec(ctx,
                         "UPDATE restore_jobs SET scheduler_instance = $2, heartbeat_at = now(), "
                         "lease_expires_at = now() + $3::interval WHERE id = $1",
                         job.ID, instance, FormatDuration(lease));
      if (!res) return Fail(Errorf("die uebernahme des auftrags {} schlug fehl: {}", job.ID.String(), res.error()));
    }
    return jobs;
  });
}

Status Store::StartRestore(const Context& ctx, const UUID& id, std::string_view instance, Duration lease) {
  // A compare-and-set: only a queued job that no execution holds is started, and coalesce keeps
  // the first start time across resumes.
  auto n = pool_->Exec(ctx,
                       "UPDATE restore_jobs SET status = 'running', started_at = coalesce(started_at, now()), "
                       "heartbeat_at = now(), lease_expires_at = now() + $3::interval, "
                       "scheduler_instance = $2, executing = true "
                       "WHERE id = $1 AND status = 'queued' AND NOT executing",
                       id, instance, FormatDuration(lease));
  if (!n) return Fail(Errorf("der auftrag konnte nicht gestartet werden: {}", n.error()));
  // Zero rows means the job was cancelled, was already started, or is still held by an earlier
  // execution.
  if (*n == 0) return Fail(Errorf("{}: {} steht nicht mehr auf 'queued'", ErrRestoreNotFound, id.String()));
  return Ok();
}

Result<std::optional<RestoreStatus>> Store::RecordHeartbeat(const Context& ctx, const UUID& id,
                                                            std::string_view instance, Duration lease) {
  // A cancelled job's execution beats on until it has stopped: its target stays held meanwhile,
  // and only a silent instance's hold is released by the reclaim.
  auto rows = pool_->Query(ctx,
                           "UPDATE restore_jobs SET heartbeat_at = now(), "
                           "lease_expires_at = now() + $3::interval "
                           "WHERE id = $1 AND executing AND scheduler_instance = $2 RETURNING status",
                           id, instance, FormatDuration(lease));
  if (!rows) return Fail(Errorf("die lebendmeldung schlug fehl: {}", rows.error()));
  return heldStatus(*rows);
}

Result<std::optional<RestoreStatus>> Store::RunsFor(const Context& ctx, const UUID& id, std::string_view instance) {
  auto rows = pool_->Query(ctx,
                           "SELECT status FROM restore_jobs WHERE id = $1 AND executing AND scheduler_instance = $2",
                           id, instance);
  if (!rows) return Fail(Errorf("der auftragsstand konnte nicht gelesen werden: {}", rows.error()));
  return heldStatus(*rows);
}

Status Store::HoldTarget(const Context& ctx, const UUID& id, std::string_view instance, std::string_view realPath) {
  // IS DISTINCT FROM skips the write when the path is unchanged, and a NULL column still counts as
  // changed.
  auto n = pool_->Exec(ctx,
                       "UPDATE restore_jobs SET target_real_path = $3 WHERE id = $1 AND executing "
                       "AND scheduler_instance = $2 AND target_real_path IS DISTINCT FROM $3",
                       id, instance, realPath);
  // Matching no row is not an error: an unchanged path, or a job this instance no longer holds,
  // both return Ok.
  if (!n) {
    if (database::IsUniqueViolation(n.error())) return Fail(Errorf("{}: {}", ErrTargetBusy, realPath));
    return Fail(Errorf("das ziel des auftrags konnte nicht festgehalten werden: {}", n.error()));
  }
  return Ok();
}

Result<std::optional<RestoreSession>> Store::GetActiveSession(const Context& ctx, const UUID& jobID) {
  auto rows = pool_->Query(ctx,
                           "SELECT id, restore_job_id, state, checkpoint::text, attempt_number FROM restore_sessions "
                           "WHERE restore_job_id = $1 AND state = 'active'",
                           jobID);
  if (!rows) return Fail(Errorf("die sitzung konnte nicht gelesen werden: {}", rows.error()));
  // A job with no active session yields an empty optional rather than an error.
  if (rows->empty()) return std::optional<RestoreSession>{};
  RestoreSession session;
  std::string checkpoint;
  // Scanned as int32 and widened into the session's int; the default is always replaced by a
  // successful scan.
  int32_t attempt = 1;
  // Only the first row is read.
  if (auto st = rows->front().Scan(session.ID, session.RestoreJobID, session.State, checkpoint, attempt); !st) {
    return Fail(Errorf("die sitzung konnte nicht gelesen werden: {}", st.error()));
  }
  session.AttemptNumber = attempt;
  // An empty or undecodable checkpoint leaves the session with a default Checkpoint (zero
  // counters, empty path).
  if (!checkpoint.empty()) {
    Checkpoint cp;
    if (json::DecodeLenient(checkpoint, cp)) session.Checkpoint = std::move(cp);
  }
  return std::optional<RestoreSession>(std::move(session));
}

Result<bool> Store::SaveCheckpoint(const Context& ctx, const UUID& sessionID, Checkpoint checkpoint,
                                   std::string_view instance) {
  // UpdatedAt comes from this process's clock, while the updated_at column uses the database's
  // now().
  checkpoint.UpdatedAt = Now().UTC();
  auto encoded = json::Encode(checkpoint);
  if (!encoded) return Fail(Errorf("der pruefpunkt konnte nicht abgelegt werden: {}", encoded.error()));
  Result<int64_t> n = 0;
  // Without an instance the update is unconditional, and the result is true whenever the session
  // row exists.
  if (instance.empty()) {
    n = pool_->Exec(ctx, "UPDATE restore_sessions SET checkpoint = $2::jsonb, updated_at = now() WHERE id = $1",
                    sessionID, *encoded);
  } else {
    // A cancelled job's execution still records where it stopped: the files in place are its.
    auto rows = pool_->Query(ctx,
                             "UPDATE restore_sessions s SET checkpoint = $2::jsonb, updated_at = now() "
                             "FROM restore_jobs j WHERE s.id = $1 AND j.id = s.restore_job_id AND j.executing "
                             "AND j.scheduler_instance = $3 RETURNING j.status",
                             sessionID, *encoded, instance);
    if (!rows) return Fail(Errorf("der pruefpunkt konnte nicht gespeichert werden: {}", rows.error()));
    // The checkpoint is written even for a cancelled job, but the result is then false, so the
    // caller stops.
    return runsFromStatus(*rows);
  }
  if (!n) return Fail(Errorf("der pruefpunkt konnte nicht gespeichert werden: {}", n.error()));
  return *n > 0;
}

Status Store::CloseSession(const Context& ctx, const UUID& sessionID, std::string_view state) {
  // The affected row count is not checked, so an unknown session id still returns Ok.
  auto n = pool_->Exec(ctx, "UPDATE restore_sessions SET state = $2, updated_at = now() WHERE id = $1", sessionID,
                       state);
  if (!n) return Fail(Errorf("die sitzung konnte nicht beendet werden: {}", n.error()));
  return Ok();
}

Result<RestoreStatus> Store::FinishRestore(const Context& ctx, const UUID& id, std::string_view instance,
                                           std::string_view status, int64_t bytes, int64_t files, int64_t skipped,
                                           std::string_view errorCode, std::string_view errorMessage,
                                           const std::optional<Checkpoint>& placed) {
  // Without a checkpoint, the counters for a job that was cancelled meanwhile fall back to the
  // reported bytes and files.
  const int64_t placedBytes = placed ? placed->BytesCompleted : bytes;
  const int64_t placedFiles = placed ? placed->FilesCompleted : files;
  // A job cancelled while it ran keeps its mark and the canceller's message; what its execution
  // placed is recorded all the same, and the target is free only now.
  auto rows = pool_->Query(ctx,
                           "UPDATE restore_jobs SET "
                           "status = CASE WHEN status = 'running' THEN $3 ELSE status END, "
                           "completed_at = CASE WHEN status = 'running' THEN now() ELSE completed_at END, "
                           "error_code = CASE WHEN status = 'running' THEN $7 ELSE error_code END, "
                           "error_message = CASE WHEN status = 'running' THEN $8 ELSE error_message END, "
                           "bytes_restored = CASE WHEN status = 'running' THEN $4::bigint ELSE $9::bigint END, "
                           "files_restored = CASE WHEN status = 'running' THEN $5::bigint ELSE $10::bigint END, "
                           "files_skipped = CASE WHEN status = 'running' THEN $6::bigint ELSE 0 END, "
                           "executing = false "
                           "WHERE id = $1 AND executing AND scheduler_instance = $2 RETURNING status",
                           id, instance, status, bytes, files, skipped, textOrNull(errorCode),
                           textOrNull(errorMessage), placedBytes, placedFiles);
  if (!rows) return Fail(Errorf("das ergebnis konnte nicht festgeschrieben werden: {}", rows.error()));
  if (rows->empty()) {
    // A try whose answer was lost may have recorded this very outcome already (or, for a job
    // cancelled meanwhile, its counters under the cancel's mark); a reclaim is never taken for it.
    auto own = pool_->Query(ctx,
                            "SELECT status FROM restore_jobs WHERE id = $1 AND scheduler_instance = $2 "
                            "AND NOT executing AND (status = $3 OR status = 'cancelled') "
                            "AND error_code IS NOT DISTINCT FROM CASE WHEN status = 'cancelled' THEN 'CANCELLED' "
                            "ELSE $4 END",
                            id, instance, status, textOrNull(errorCode));
    if (!own) return Fail(Errorf("das ergebnis konnte nicht festgeschrieben werden: {}", own.error()));
    if (own->empty()) {
      return Fail(Errorf("{}: {} laeuft nicht mehr fuer diese instanz", ErrRestoreNotFound, id.String()));
    }
    rows = std::move(own);
  }
  RestoreStatus recorded;
  // The status returned, by the update or by the retry check, is the one the job now has.
  if (auto st = rows->front().Scan(recorded); !st) {
    return Fail(Errorf("das ergebnis konnte nicht festgeschrieben werden: {}", st.error()));
  }
  return recorded;
}

Status Store::CancelRestore(const Context& ctx, const UUID& id, std::string_view message) {
  // Only queued or running jobs are cancelled; finished or unknown ids give ErrRestoreNotFound.
  // The executing mark is left alone, so a running execution keeps its target.
  auto n = pool_->Exec(ctx,
                       "UPDATE restore_jobs SET status = 'cancelled', completed_at = now(), error_code = 'CANCELLED', "
                       "error_message = $2 WHERE id = $1 AND status IN ('queued', 'running')",
                       id, message);
  if (!n) return Fail(Errorf("der auftrag konnte nicht abgebrochen werden: {}", n.error()));
  if (*n == 0) return Fail(Errorf("{}: {} laeuft nicht mehr", ErrRestoreNotFound, id.String()));
  // The listener is copied under the mutex and called outside it, so it may call back into the
  // store without deadlocking.
  std::function<void(const UUID&)> listener;
  {
    std::lock_guard lock(listenerMutex_);
    listener = restoreCancelled_;
  }
  if (listener) listener(id);
  return Ok();
}

Result<int64_t> Store::ReclaimStaleRestores(const Context& ctx, Duration staleLimit, const std::vector<UUID>& pending) {
  // A silent instance's execution gives its target back. What it ran is lost: a running job, or
  // one claimed and never started. A job cancelled meanwhile keeps its status, and one resumed
  // meanwhile stays queued for the next claim: its attempt has not begun yet.
  auto n = pool_->Exec(ctx,
                       "UPDATE restore_jobs SET "
                       "status = CASE WHEN status = 'running' OR (status = 'queued' AND NOT executing) "
                       "THEN 'failed' ELSE status END, "
                       "completed_at = CASE WHEN status = 'running' OR (status = 'queued' AND NOT executing) "
                       "THEN now() ELSE completed_at END, "
                       "error_code = CASE WHEN status = 'running' OR (status = 'queued' AND NOT executing) "
                       "THEN 'SCHEDULER_LOST' ELSE error_code END, "
                       "error_message = CASE WHEN status = 'running' OR (status = 'queued' AND NOT executing) "
                       "THEN $2 ELSE error_message END, "
                       "heartbeat_at = CASE WHEN status = 'queued' AND executing THEN NULL ELSE heartbeat_at END, "
                       "lease_expires_at = CASE WHEN status = 'queued' AND executing THEN NULL "
                       "ELSE lease_expires_at END, "
                       "scheduler_instance = CASE WHEN status = 'queued' AND executing THEN NULL "
                       "ELSE scheduler_instance END, "
                       "executing = false "
                       "WHERE (status IN ('queued', 'running') OR executing) "
                       "AND coalesce(lease_expires_at, heartbeat_at + $1::interval) < now() "
                       "AND id <> ALL($3::uuid[])",
                       FormatDuration(staleLimit), kLostMessage, pending);
  if (!n) return Fail(Errorf("verwaiste auftraege konnten nicht freigegeben werden: {}", n.error()));
  // The count includes jobs that were only released as well as those that were failed.
  return *n;
}

Result<RestoreJob> Store::ResumeRestore(const Context& ctx, const UUID& id, std::string_view targetRealPath) {
  // The job update, the backup lock and the session insert share one transaction.
  auto resumed = pool_->InTx(ctx, [&](database::Tx& tx) -> Result<RestoreJob> {
    // A job cancelled while its execution still writes waits queued until that has ended: the
    // execution keeps its stamp, so that it still records where it stopped and gives the target
    // back, and no claim takes the job before.
    auto row = tx.QueryRow(ctx,
                           fmt::format("UPDATE restore_jobs SET status = 'queued', completed_at = NULL, "
                                       "error_code = NULL, error_message = NULL, "
                                       "heartbeat_at = CASE WHEN executing THEN heartbeat_at END, "
                                       "lease_expires_at = CASE WHEN executing THEN lease_expires_at END, "
                                       "scheduler_instance = CASE WHEN executing THEN scheduler_instance END, "
                                       "target_real_path = CASE WHEN executing THEN target_real_path "
                                       "ELSE coalesce($2, target_real_path) END WHERE id = $1 "
                                       "AND status IN ('failed', 'cancelled', 'partial_failure') RETURNING {}",
                                       kJobColumns),
                           id, textOrNull(targetRealPath));
    RestoreJob job;
    Status st = row ? scanRestoreJob(*row, job, true) : Status(Fail(row.error()));
    if (!st) {
      // Any other status, or an unknown id, matches no row and yields ErrRestoreNotResumable.
      if (st.error().Is(database::ErrNoRows)) return Fail(ErrRestoreNotResumable);
      // The new or kept real path collides with another job that holds it.
      if (database::IsUniqueViolation(st.error())) return Fail(ErrTargetBusy);
      return Fail(Errorf("der auftrag konnte nicht fortgesetzt werden: {}", st.error()));
    }
    // The lock is taken after the update, in the same transaction, so a deleted backup fails the
    // whole resume.
    VANTREL_TRY(catalog::LockBackupForReading(ctx, tx, job.BackupID));
    // The attempt number is one above the highest so far, so attempts 1 and 2 give 3 and none
    // gives 1; ON CONFLICT keeps a session that is still active instead of adding another.
    auto session = tx.Exec(ctx,
                           "INSERT INTO restore_sessions (restore_job_id, state, attempt_number) "
                           "SELECT $1, 'active', coalesce(max(attempt_number), 0) + 1 FROM restore_sessions "
                           "WHERE restore_job_id = $1 ON CONFLICT DO NOTHING",
                           id);
    if (!session) return Fail(Errorf("die sitzung konnte nicht sichergestellt werden: {}", session.error()));
    return job;
  });
  // As in CreateRestore, the queued listener fires only after a successful transaction.
  if (!resumed) return resumed;
  restoreQueued();
  return resumed;
}

void Store::SetRestoreQueuedListener(std::function<void()> listener) {
  // Each setter replaces the previous listener; an empty function turns notification off.
  std::lock_guard lock(listenerMutex_);
  restoreQueued_ = std::move(listener);
}

void Store::SetRestoreCancelledListener(std::function<void(const UUID&)> listener) {
  std::lock_guard lock(listenerMutex_);
  restoreCancelled_ = std::move(listener);
}

// Copies the listener under the mutex and calls it outside the lock, as CancelRestore does.
void Store::restoreQueued() {
  std::function<void()> listener;
  {
    std::lock_guard lock(listenerMutex_);
    listener = restoreQueued_;
  }
  if (listener) listener();
}

}  // namespace vantrel::recovery
