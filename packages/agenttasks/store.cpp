#include "agenttasks/store.h"
#include "agentprotocol/protocol_json.h"

#include <fmt/format.h>

#include "database/errors.h"
#include "database/pool.h"

namespace vantrel::agenttasks {

using database::Row;

namespace {

// The stored payload by the row's type: the wrapped restore object for "restore", the bare backup
// object for every other type. Keys the records lack are ignored.
Status decodePayload(const json::Value& payload, Task& task) {
  json::DecodeOptions lenient{.strict = false, .path = {}};
  Status st = Ok();
  if (task.TaskType == TaskTypeRestore) {
    StoredRestorePayload wrapped;
    st = json::DecodeValue(payload, wrapped, lenient);
    if (st) task.Restore = std::move(wrapped.Restore);
  } else {
    st = json::DecodeValue(payload, task.Backup, lenient);
  }
  if (!st) return Fail(Errorf("der auftragsinhalt ist unlesbar: {}", st.error()));
  return Ok();
}

}  // namespace

std::shared_ptr<Store> NewStore(std::shared_ptr<database::Pool> connectionPool) {
  return std::make_shared<Store>(std::move(connectionPool));
}

Result<Task> Store::CreateBackupTask(const Context& ctx, const UUID& agentID, const UUID& jobRunID,
                                     const UUID& jobSourceID, const BackupPayload& payload) {
  auto encoded = json::Encode(payload);
  if (!encoded) return Fail(Errorf("der auftrag liess sich nicht kodieren: {}", encoded.error()));
  auto row = connectionPool_->QueryRow(ctx,
                                       "INSERT INTO agent_tasks (agent_id, job_run_id, job_source_id, task_type, "
                                       "status, task_payload) VALUES ($1, $2, $3, 'backup', 'pending', $4::jsonb) "
                                       "RETURNING id, created_at",
                                       agentID, jobRunID, jobSourceID, *encoded);
  Task task{.AgentID = agentID,
            .JobRunID = jobRunID,
            .JobSourceID = jobSourceID,
            .TaskType = std::string(TaskTypeBackup),
            .Status = std::string(TaskStatusPending),
            .Backup = payload};
  if (!row) return Fail(Errorf("der auftrag liess sich nicht einstellen: {}", row.error()));
  if (auto st = row->Scan(task.ID, task.CreatedAt); !st) {
    return Fail(Errorf("der auftrag liess sich nicht einstellen: {}", st.error()));
  }
  return task;
}

Result<Task> Store::ClaimNextTask(const Context& ctx, const UUID& agentID) {
  // Nearly every claim of an idle fleet finds nothing: one plain read answers those, instead of a
  // transaction of three round trips. A task that turns pending just after it is claimed by the
  // next call, as if this one had come a moment earlier.
  auto pending = connectionPool_->Query(
      ctx, database::Prepared{"SELECT 1 FROM agent_tasks WHERE agent_id = $1 AND status = 'pending' LIMIT 1"},
      agentID);
  if (!pending) return Fail(Errorf("der naechste auftrag liess sich nicht lesen: {}", pending.error()));
  if (pending->empty()) return Fail(ErrNoPendingTask);
  auto tx = connectionPool_->Begin(ctx);
  if (!tx) return Fail(Errorf("die transaktion liess sich nicht beginnen: {}", tx.error()));
  auto row = tx->QueryRow(ctx,
                          "SELECT id, job_run_id, job_source_id, task_type, task_payload, created_at "
                          "FROM agent_tasks WHERE agent_id = $1 AND status = 'pending' "
                          "ORDER BY created_at LIMIT 1 FOR UPDATE SKIP LOCKED",
                          agentID);
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Fail(ErrNoPendingTask);
    return Fail(Errorf("der naechste auftrag liess sich nicht lesen: {}", row.error()));
  }
  Task task{.AgentID = agentID, .Status = std::string(TaskStatusClaimed)};
  json::Value payload;
  if (auto st = row->Scan(task.ID, task.JobRunID, task.JobSourceID, task.TaskType, payload, task.CreatedAt); !st) {
    return Fail(Errorf("der naechste auftrag liess sich nicht lesen: {}", st.error()));
  }
  auto updated = tx->Exec(ctx,
                          "UPDATE agent_tasks SET status = 'claimed', claimed_at = now(), heartbeat_at = now() "
                          "WHERE id = $1",
                          task.ID);
  if (!updated) {
    // The one-active-task index: the agent already holds a claimed or running task.
    if (database::IsUniqueViolation(updated.error())) return Fail(ErrNoPendingTask);
    return Fail(Errorf("der auftrag liess sich nicht uebernehmen: {}", updated.error()));
  }
  if (auto st = tx->Commit(ctx); !st) {
    return Fail(Errorf("die uebernahme liess sich nicht abschliessen: {}", st.error()));
  }
  VANTREL_TRY(decodePayload(payload, task));
  return task;
}

Status Store::ReportProgress(const Context& ctx, const UUID& taskID, const UUID& agentID, int64_t bytesProcessed,
                             int64_t filesProcessed) {
  auto n = connectionPool_->Exec(ctx,
                                 "UPDATE agent_tasks SET status = 'running', started_at = COALESCE(started_at, now()), "
                                 "heartbeat_at = now(), bytes_processed = $3, files_processed = $4 "
                                 "WHERE id = $1 AND agent_id = $2 AND status IN ('claimed', 'running')",
                                 taskID, agentID, bytesProcessed, filesProcessed);
  if (!n) return Fail(Errorf("der fortschritt liess sich nicht vermerken: {}", n.error()));
  if (*n == 0) return Fail(ErrTaskNotOwned);
  return Ok();
}

Status Store::CompleteTask(const Context& ctx, const UUID& taskID, const UUID& agentID, const TaskResult& result) {
  std::string status = result.Status;
  std::string failureClass = result.FailureClass;
  if (status == TaskStatusSucceeded && result.FilesSkipped > 0) status = std::string(TaskStatusPartialFailure);
  if (status == TaskStatusFailed && failureClass.empty()) failureClass = std::string(FailureClassPermanent);
  auto n = connectionPool_->Exec(
      ctx,
      "UPDATE agent_tasks SET status = $3, completed_at = now(), heartbeat_at = now(), bytes_processed = $4, "
      "bytes_written = $5, files_processed = $6, files_skipped = $7, "
      "backup_id_in_repository = NULLIF($8, ''), error_code = NULLIF($9, ''), error_message = NULLIF($10, ''), "
      "failure_class = NULLIF($11, '') "
      "WHERE id = $1 AND agent_id = $2 AND status IN ('claimed', 'running')",
      taskID, agentID, status, result.BytesProcessed, result.BytesWritten, result.FilesProcessed,
      result.FilesSkipped, result.BackupIDInRepository, result.ErrorCode, result.ErrorMessage, failureClass);
  if (!n) return Fail(Errorf("das ergebnis liess sich nicht vermerken: {}", n.error()));
  if (*n == 0) return Fail(ErrTaskNotOwned);
  return Ok();
}

Result<Task> Store::LoadTask(const Context& ctx, const UUID& taskID) {
  auto row = connectionPool_->QueryRow(
      ctx,
      "SELECT id, agent_id, job_run_id, job_source_id, task_type, status, task_payload, bytes_processed, "
      "bytes_written, files_processed, files_skipped, coalesce(backup_id_in_repository, ''), "
      "coalesce(error_code, ''), coalesce(error_message, ''), coalesce(failure_class, ''), created_at, "
      "started_at, completed_at FROM agent_tasks WHERE id = $1",
      taskID);
  if (!row) return Fail(Errorf("der auftrag liess sich nicht lesen: {}", row.error()));
  Task t;
  json::Value payload;
  if (auto st = row->Scan(t.ID, t.AgentID, t.JobRunID, t.JobSourceID, t.TaskType, t.Status, payload,
                          t.BytesProcessed, t.BytesWritten, t.FilesProcessed, t.FilesSkipped,
                          t.BackupIDInRepository, t.ErrorCode, t.ErrorMessage, t.FailureClass, t.CreatedAt,
                          t.StartedAt, t.CompletedAt);
      !st) {
    return Fail(Errorf("der auftrag liess sich nicht lesen: {}", st.error()));
  }
  VANTREL_TRY(decodePayload(payload, t));
  return t;
}

Result<int64_t> Store::ReclaimStaleTasks(const Context& ctx, Duration timeout) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  auto n = connectionPool_->Exec(ctx,
                                 "UPDATE agent_tasks SET status = 'failed', completed_at = now(), "
                                 "error_code = 'AGENT_LOST', error_message = $2, failure_class = 'transient' "
                                 "WHERE status IN ('claimed', 'running') AND heartbeat_at IS NOT NULL "
                                 "AND heartbeat_at < now() - $1::interval",
                                 fmt::format("{} microseconds", micros), kAgentLostMessage);
  if (!n) return Fail(Errorf("verwaiste auftraege konnten nicht freigegeben werden: {}", n.error()));
  return *n;
}

Result<bool> Store::CancelPendingTask(const Context& ctx, const UUID& taskID) {
  auto n = connectionPool_->Exec(ctx,
                                 "UPDATE agent_tasks SET status = 'cancelled', completed_at = now() "
                                 "WHERE id = $1 AND status = 'pending'",
                                 taskID);
  if (!n) return Fail(Errorf("der auftrag liess sich nicht zurueckziehen: {}", n.error()));
  return *n > 0;
}

Result<bool> Store::AgentRevoked(const Context& ctx, const UUID& agentID) {
  auto rows = connectionPool_->Query(
      ctx, "SELECT status <> 'active' OR revoked_at IS NOT NULL FROM agents WHERE id = $1", agentID);
  if (!rows) return Fail(Errorf("der zustand des agenten liess sich nicht lesen: {}", rows.error()));
  if (rows->empty()) return true;
  auto revoked = rows->front().Get<bool>(0);
  if (!revoked) return Fail(Errorf("der zustand des agenten liess sich nicht lesen: {}", revoked.error()));
  return *revoked;
}

}  // namespace vantrel::agenttasks
