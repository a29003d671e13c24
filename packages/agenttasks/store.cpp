#include "agenttasks/store.h"
#include "agentprotocol/protocol_json.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "catalog/store.h"
#include "core/text.h"
#include "database/errors.h"
#include "database/pool.h"
#include "jobs/store.h"
#include "repository/manifest_reader.h"
#include "repository/repository.h"

namespace vantrel::agenttasks {

using database::Row;

namespace {

// The stored payload by the row's type: the wrapped restore object for "restore", the bare backup
// object for every other type. Keys the records lack are ignored.
Status decodePayload(const json::Value& payload, Task& task) {
  const json::DecodeOptions lenient{};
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

bool reportsBackup(const Task& task, std::string_view status) {
  return task.TaskType != TaskTypeRestore && (status == TaskStatusSucceeded || status == TaskStatusPartialFailure);
}

// What the repository at the task's path holds of the task's backup.
enum class Presence {
  kCommitted,   // its manifest whole and its own, and its commit ended
  kAbsent,      // no such backup, or none that is sound and the task's own
  kCommitOpen,  // the manifest in place while its writer is still inside the commit
};
struct Looked {
  Presence presence = Presence::kAbsent;
  repository::Manifest head{};  // without its entries; kCommitted only
  std::string why{};            // what was found instead
};

// The repository at the task's path, read-only; an error when it cannot be read from here.
Result<std::shared_ptr<repository::LocalRepository>> openForLook(const Context& ctx, const std::string& path) {
  auto repo = repository::Open(ctx, path, true, logging::Logger{});
  if (!repo) return Fail(Errorf("das repository {} ist von hier aus nicht lesbar: {}", Quote(path), repo.error()));
  return std::move(*repo);
}

// An error when that cannot be told from here. The writer's own success result says that its
// commit has ended; everyone else must see it ended in the repository, as a manifest in place may
// still be taken back by a commit that fails.
Result<Looked> lookForBackup(const Context& ctx, const repository::LocalRepository& repo, const BackupPayload& p,
                             bool writerReportedCommit) {
  auto reader = writerReportedCommit ? repository::OpenManifestEntries(repo, ctx, p.BackupID)
                                     : repository::OpenCommittedManifest(repo, ctx, p.BackupID);
  if (reader) return Looked{.presence = Presence::kCommitted, .head = reader->Head()};
  const Error& err = reader.error();
  if (err.Is(repository::ErrCommitNotEnded)) return Looked{.presence = Presence::kCommitOpen, .why = err.Message()};
  if (err.Is(repository::ErrBackupNotInRepository) || err.Is(repository::ErrManifestCorrupted) ||
      err.Is(repository::ErrBackupIncomplete) || err.Is(repository::ErrInvalidBackupIdentifier)) {
    return Looked{.presence = Presence::kAbsent, .why = err.Message()};
  }
  return Fail(Errorf("das manifest von {} ist nicht lesbar: {}", Quote(p.BackupID), err));
}

// The message of a task given up because the repository could not be read from here.
std::string unreadableMessage(const BackupPayload& p, const Error& err) {
  return fmt::format(
      "Der Steuerungsdienst konnte das Repository {} nicht lesen: {}. Ob der Agent sein Backup abgeschlossen hat, "
      "ist offen; es wird vermerkt, sobald es dort abgeschlossen vorliegt, falls das binnen 24 Stunden geschieht.",
      Quote(p.RepositoryPath), err.Message());
}

// The record of the agent's committed backup, with the caller's transaction: once per backup, and
// named in its run's message when that run has ended meanwhile.
Status recordAgentBackup(const Context& ctx, database::Querier& tx, const Task& task,
                         const repository::Manifest& head, int64_t logicalBytes, int64_t storedBytes) {
  const BackupPayload& p = task.Backup;
  auto repositoryID = UUID::Parse(p.RepositoryID);
  auto chainID = UUID::Parse(p.ChainID);
  if (!repositoryID || !chainID) {
    return Fail(Errorf("das backup konnte nicht vermerkt werden: der auftrag nennt kein lesbares repository "
                       "oder keine lesbare kette ({}, {})",
                       Quote(p.RepositoryID), Quote(p.ChainID)));
  }
  std::optional<UUID> parent;
  if (p.Incremental && !p.ParentBackupID.empty()) {
    auto rows = tx.Query(ctx, "SELECT id FROM backups WHERE repository_id = $1 AND backup_id_in_repository = $2",
                         *repositoryID, p.ParentBackupID);
    if (!rows) return Fail(Errorf("das elternbackup konnte nicht gesucht werden: {}", rows.error()));
    if (!rows->empty()) {
      UUID id;
      if (auto st = rows->front().Scan(id); !st) {
        return Fail(Errorf("das elternbackup konnte nicht gesucht werden: {}", st.error()));
      }
      parent = id;
    }
  }
  // The counts as given (the agent's, or the manifest's when no result came); whether the data
  // lies encrypted, as the manifest says.
  const catalog::BackupRecord record{.RunID = task.JobRunID,
                                     .RepositoryID = *repositoryID,
                                     .ChainID = *chainID,
                                     .ParentBackupID = parent,
                                     .BackupIDInRepository = p.BackupID,
                                     .BackupType = p.Incremental ? "incremental" : "full",
                                     .ConsistencyLevel = std::string(repository::kConsistencyCrashConsistent),
                                     .ManifestRef = catalog::ManifestRef(p.BackupID),
                                     .LogicalBytes = logicalBytes,
                                     .UniqueBytes = storedBytes,
                                     .EncryptedBytes = storedBytes,
                                     .Encrypted = head.RecordsEncryption(),
                                     .StartedAt = task.CreatedAt,
                                     .CompletedAt = Now()};
  VANTREL_TRY(catalog::RecordBackupOnce(ctx, tx, record));
  return jobs::NoteRecordedBackup(ctx, tx, task.JobRunID, p.BackupID);
}

// How many due lost tasks one statement takes; a pass takes batch after batch until none is due.
constexpr int64_t kLookBatch = 1000;

// What one pass (and each further batch of it) reads, in one statement: the silent tasks, and
// the backup tasks given up as lost whose next look is due, with all that a look needs. The due
// ones get their next look in the same statement: after 1, 2, 4, 8 ... minutes, then every 15,
// and none once kLostBackupSearch has passed ($2), so that the cost follows what is due, not what
// waits; two instances do not look at one task at once, and a pass cut short costs a task one
// look. Apart, each side reads only its own partial index, so a pass that finds neither reads no
// row; joined by OR, the planner took the active tasks' index and read every running task.
// Prepared, as it runs on every pass: planning it took longer than running it.
constexpr std::string_view kReclaimCandidates =
    "WITH due AS ("
    "UPDATE agent_tasks t SET next_look_at = CASE WHEN t.status = 'failed' AND t.error_code = 'AGENT_LOST' "
    "AND t.task_type = 'backup' AND t.completed_at > now() - $2::interval "
    "THEN now() + least(greatest(now() - t.completed_at, interval '1 minute'), interval '15 minutes') END "
    "FROM (SELECT id FROM agent_tasks WHERE next_look_at IS NOT NULL AND next_look_at <= now() "
    "ORDER BY next_look_at LIMIT $3 FOR UPDATE SKIP LOCKED) d WHERE t.id = d.id "
    "RETURNING t.id, t.job_run_id, t.task_type, t.task_payload, t.created_at, t.next_look_at IS NOT NULL AS searching) "
    "SELECT id, job_run_id, task_type, task_payload, created_at, false, true FROM agent_tasks "
    "WHERE status IN ('claimed', 'running') AND heartbeat_at IS NOT NULL AND heartbeat_at < now() - $1::interval "
    "UNION ALL SELECT id, job_run_id, task_type, task_payload, created_at, true, searching FROM due";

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
  json::Value payload;
  auto claimed = connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Result<Task> {
    auto row = tx.QueryRow(ctx,
                           "SELECT id, job_run_id, job_source_id, task_type, task_payload, created_at "
                           "FROM agent_tasks WHERE agent_id = $1 AND status = 'pending' "
                           "ORDER BY created_at LIMIT 1 FOR UPDATE SKIP LOCKED",
                           agentID);
    if (!row) {
      if (row.error().Is(database::ErrNoRows)) return Fail(ErrNoPendingTask);
      return Fail(Errorf("der naechste auftrag liess sich nicht lesen: {}", row.error()));
    }
    Task task{.AgentID = agentID, .Status = std::string(TaskStatusClaimed)};
    if (auto st = row->Scan(task.ID, task.JobRunID, task.JobSourceID, task.TaskType, payload, task.CreatedAt); !st) {
      return Fail(Errorf("der naechste auftrag liess sich nicht lesen: {}", st.error()));
    }
    auto updated = tx.Exec(ctx,
                           "UPDATE agent_tasks SET status = 'claimed', claimed_at = now(), heartbeat_at = now() "
                           "WHERE id = $1",
                           task.ID);
    if (!updated) {
      // The one-active-task index: the agent already holds a claimed or running task.
      if (database::IsUniqueViolation(updated.error())) return Fail(ErrNoPendingTask);
      return Fail(Errorf("der auftrag liess sich nicht uebernehmen: {}", updated.error()));
    }
    return task;
  });
  if (!claimed) {
    if (claimed.error().Is(ErrNoPendingTask)) return Fail(ErrNoPendingTask);
    return Fail(Errorf("die uebernahme liess sich nicht abschliessen: {}", claimed.error()));
  }
  VANTREL_TRY(decodePayload(payload, *claimed));
  return claimed;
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
  auto task = LoadTask(ctx, taskID);
  if (!task) {
    if (task.error().Is(database::ErrNoRows)) return Fail(ErrTaskNotOwned);
    return Fail(Errorf("das ergebnis liess sich nicht vermerken: {}", task.error()));
  }
  if (task->AgentID != agentID) return Fail(ErrTaskNotOwned);
  // A success of a backup task stands only for the backup that was asked for and is there: a
  // broken or forged report must not put a backup into the catalog that no restore can read,
  // nor a parent that every later backup of the chain would fail on.
  const bool backup = reportsBackup(*task, status);
  Looked found;
  if (backup) {
    if (result.BackupIDInRepository != task->Backup.BackupID) {
      return Fail(Errorf("{}: {} statt {}", ErrResultNotForTask, Quote(result.BackupIDInRepository),
                         Quote(task->Backup.BackupID)));
    }
    VANTREL_ASSIGN_OR_RETURN(auto repo, openForLook(ctx, task->Backup.RepositoryPath));
    VANTREL_ASSIGN_OR_RETURN(found, lookForBackup(ctx, *repo, task->Backup, /*writerReportedCommit=*/true));
    if (found.presence != Presence::kCommitted) {
      return Fail(Errorf("{} (kennung {}): {}", ErrReportedBackupMissing, task->Backup.BackupID, found.why));
    }
  }

  auto done = connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Status {
    auto row = tx.QueryRow(ctx,
                           "SELECT status, coalesce(error_code, ''), coalesce(backup_id_in_repository, ''), "
                           "coalesce(completed_at > now() - $2::interval, false) "
                           "FROM agent_tasks WHERE id = $1 FOR UPDATE",
                           taskID, FormatDuration(kLostBackupSearch));
    std::string current, code, storedBackup;
    bool searched = false;
    VANTREL_TRY(row ? row->Scan(current, code, storedBackup, searched) : Status(Fail(row.error())));
    const bool active = current == TaskStatusClaimed || current == TaskStatusRunning;
    // Given up as lost, yet its backup arrived after all (a paused agent, a report that came late):
    // the agent's own result replaces the loss, and what the repository told in its stead. Only
    // while the backup is still looked for: past that, a retention may have deleted it since.
    const bool lateBackup = backup && code == ErrorCodeAgentLost && searched &&
                            (current == TaskStatusFailed || current == TaskStatusSucceeded);
    if (!active && !lateBackup) {
      // The same result again, after an answer that was lost on its way: it is stored already.
      if (current == status && storedBackup == result.BackupIDInRepository && code == result.ErrorCode) return Ok();
      return Fail(ErrTaskNotOwned);
    }
    auto n = tx.Exec(
        ctx,
        "UPDATE agent_tasks SET status = $2, completed_at = now(), heartbeat_at = now(), bytes_processed = $3, "
        "bytes_written = $4, files_processed = $5, files_skipped = $6, "
        "backup_id_in_repository = NULLIF($7, ''), error_code = NULLIF($8, ''), error_message = NULLIF($9, ''), "
        "failure_class = NULLIF($10, ''), next_look_at = NULL WHERE id = $1",
        taskID, status, result.BytesProcessed, result.BytesWritten, result.FilesProcessed, result.FilesSkipped,
        result.BackupIDInRepository, result.ErrorCode, result.ErrorMessage, failureClass);
    if (!n) return Fail(n.error());
    if (backup) {
      VANTREL_TRY(recordAgentBackup(ctx, tx, *task, found.head, result.BytesProcessed, result.BytesWritten));
    }
    return Ok();
  });
  if (!done) {
    if (done.error().Is(ErrTaskNotOwned)) return Fail(ErrTaskNotOwned);
    return Fail(Errorf("das ergebnis liess sich nicht vermerken: {}", done.error()));
  }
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

Result<jobs::ReclaimedAgentTasks> Store::ReclaimStaleTasks(const Context& ctx, Duration timeout) {
  // A limit below the agents' pace would give up healthy tasks between two of their reports.
  jobs::ReclaimedAgentTasks out{.Lost = 0, .Completed = 0, .Recovered = 0, .Limit = std::max(timeout, kStaleTaskFloor)};
  // Written as the tree writes intervals: the duration's text, cast to interval.
  const std::string staleAfter = FormatDuration(out.Limit);
  const std::string search = FormatDuration(kLostBackupSearch);
  // Each repository is opened once per pass, however many of its tasks are looked at: a slow
  // share then costs one slow open, not one for each task.
  std::map<std::string, Result<std::shared_ptr<repository::LocalRepository>>> opened;
  auto repositoryAt = [&](const std::string& path) -> const Result<std::shared_ptr<repository::LocalRepository>>& {
    auto it = opened.find(path);
    if (it == opened.end()) it = opened.emplace(path, openForLook(ctx, path)).first;
    return it->second;
  };
  for (;;) {
    auto rows = connectionPool_->Query(ctx, database::Prepared{kReclaimCandidates}, staleAfter, search, kLookBatch);
    if (!rows) return Fail(Errorf("verwaiste auftraege konnten nicht freigegeben werden: {}", rows.error()));
    struct Candidate {
      Task task;
      bool lookingAgain = false;
      bool decoded = false;
    };
    std::vector<Candidate> candidates;
    int64_t due = 0;
    for (const auto& row : *rows) {
      Candidate c;
      json::Value payload;
      bool searching = false;
      if (auto st = row.Scan(c.task.ID, c.task.JobRunID, c.task.TaskType, payload, c.task.CreatedAt, c.lookingAgain,
                             searching);
          !st) {
        return Fail(Errorf("verwaiste auftraege konnten nicht freigegeben werden: {}", st.error()));
      }
      if (c.lookingAgain) ++due;
      // Past the search: its next look was cleared, and it stays as it ended.
      if (!searching) continue;
      c.decoded = static_cast<bool>(decodePayload(payload, c.task));
      candidates.push_back(std::move(c));
    }
    // The looks at one repository come one after the other.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.task.Backup.RepositoryPath < b.task.Backup.RepositoryPath;
    });
    std::vector<UUID> lost;
    std::vector<std::string> messages;
    for (const Candidate& c : candidates) {
      const Task& task = c.task;
      // Silent, yet perhaps done: an agent whose report could not get through (revoked, its
      // credentials rotated, the control plane away) may have committed its backup. Only a commit
      // seen ended counts: a manifest in place may still be taken back by its writer.
      std::string message(kAgentLostMessage);
      if (c.decoded && task.TaskType != TaskTypeRestore) {
        const auto& repo = repositoryAt(task.Backup.RepositoryPath);
        auto found = repo ? lookForBackup(ctx, **repo, task.Backup, /*writerReportedCommit=*/false)
                          : Result<Looked>(Fail(repo.error()));
        if (found && found->presence == Presence::kCommitted) {
          auto completed = completeFromRepository(ctx, task, found->head, staleAfter, c.lookingAgain);
          if (completed && *completed) {
            ++(c.lookingAgain ? out.Recovered : out.Completed);
            continue;
          }
        } else if (found && found->presence == Presence::kCommitOpen) {
          message = kAgentLostCommitOpenMessage;
        } else if (!found && !c.lookingAgain) {
          message = unreadableMessage(task.Backup, found.error());
          out.Unreadable.push_back({.Task = task.ID.String(),
                                    .RepositoryPath = task.Backup.RepositoryPath,
                                    .Cause = found.error().Message()});
        }
      }
      // Looked at again and still not there: it waits for its next look.
      if (c.lookingAgain) continue;
      lost.push_back(task.ID);
      messages.push_back(std::move(message));
    }
    if (!lost.empty()) {
      // A backup task given up is looked for again from a minute on.
      auto n = connectionPool_->Exec(
          ctx,
          "UPDATE agent_tasks t SET status = 'failed', completed_at = now(), "
          "error_code = 'AGENT_LOST', error_message = l.message, failure_class = 'transient', "
          "next_look_at = CASE WHEN t.task_type = 'backup' THEN now() + interval '1 minute' END "
          "FROM unnest($2::uuid[], $3::text[]) AS l(id, message) "
          "WHERE t.id = l.id AND t.status IN ('claimed', 'running') "
          "AND t.heartbeat_at < now() - $1::interval",
          staleAfter, lost, messages);
      if (!n) return Fail(Errorf("verwaiste auftraege konnten nicht freigegeben werden: {}", n.error()));
      out.Lost += *n;
    }
    // A full batch of due tasks: more may be due. The silent ones were all taken in the first.
    if (due < kLookBatch || ctx.Done()) return out;
  }
}

Result<bool> Store::completeFromRepository(const Context& ctx, const Task& task, const repository::Manifest& head,
                                           const std::string& staleAfter, bool lookingAgain) {
  // Still as it was found: a result that came meanwhile has its say.
  constexpr std::string_view kSucceeded =
      "UPDATE agent_tasks SET status = 'succeeded', completed_at = now(), bytes_processed = $2, "
      "bytes_written = $3, backup_id_in_repository = $4, error_code = 'AGENT_LOST', error_message = $5, "
      "failure_class = NULL, next_look_at = NULL WHERE id = $1 AND ";
  const int64_t logical = head.Statistics.LogicalBytes;
  const int64_t stored = head.Statistics.StoredBytes;
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Result<bool> {
    auto n = lookingAgain
                 // Only while it is still looked for, as a late result is taken: a retention keeps its
                 // backup no longer than that (and an hour), so a look held up past it records nothing.
                 ? tx.Exec(ctx,
                           fmt::format("{}status = 'failed' AND error_code = 'AGENT_LOST' "
                                       "AND completed_at > now() - $6::interval",
                                       kSucceeded),
                           task.ID, logical, stored, task.Backup.BackupID, kAgentLostBackupFoundMessage,
                           FormatDuration(kLostBackupSearch))
                 : tx.Exec(ctx,
                           fmt::format("{}status IN ('claimed', 'running') AND heartbeat_at < now() - $6::interval",
                                       kSucceeded),
                           task.ID, logical, stored, task.Backup.BackupID, kAgentLostBackupFoundMessage, staleAfter);
    if (!n) return Fail(n.error());
    if (*n == 0) return false;
    VANTREL_TRY(recordAgentBackup(ctx, tx, task, head, logical, stored));
    return true;
  });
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
