// The agent task queue: one row of agent_tasks per task, the whole task as its JSON payload.
// Store holds only the shared pool and has no thread or timer of its own; every operation is one
// short statement or one short transaction, so any number of threads and control-plane
// processes may use the queue at once. Claims lock their row with SKIP LOCKED, and the table's
// one-active-task index keeps an agent to one claimed or running task.
//
// A backup that an agent committed gets its record here, in the transaction that ends its task,
// whatever became of the run that asked for it: from the agent's success result, or, when the
// agent falls silent, from the manifest the stale-task reclaim finds in the repository. Both look
// at the repository (read-only, at the path the task names) before anything is recorded.
//
// ErrNoPendingTask and ErrTaskNotOwned come back unwrapped; every other failure is wrapped in the
// operation's German sentence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agentprotocol/protocol.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "jobs/executor.h"

namespace vantrel::database {
class Pool;
}
namespace vantrel::repository {
struct Manifest;
}

namespace vantrel::agenttasks {

inline const Sentinel ErrNoPendingTask{"fuer diesen agenten liegt kein auftrag vor"};
inline const Sentinel ErrTaskNotOwned{"dieser auftrag gehoert einem anderen agenten"};
// A success result that names another backup than its task asked for, or one that the
// repository does not hold.
inline const Sentinel ErrResultNotForTask{"das ergebnis nennt nicht das backup, das der auftrag verlangte"};
inline const Sentinel ErrReportedBackupMissing{"das gemeldete backup liegt nicht im repository"};

using TaskType = std::string;
using TaskStatus = std::string;

inline constexpr std::string_view kAgentLostMessage =
    "Der ausfuehrende Agent meldete sich nicht mehr. Der Auftrag wurde nicht selbsttaetig wiederholt: Der Agent "
    "koennte bereits Bloecke geschrieben haben.";
// A silent task whose backup the reclaim found committed: it succeeded, though no result came.
inline constexpr std::string_view kAgentLostBackupFoundMessage =
    "Der ausfuehrende Agent meldete sich nicht mehr; sein Backup lag abgeschlossen im Repository und wurde "
    "vermerkt.";
// A silent task whose manifest lay in place while its agent was still inside the commit, which
// may yet take it back.
inline constexpr std::string_view kAgentLostCommitOpenMessage =
    "Der ausfuehrende Agent meldete sich nicht mehr, waehrend er sein Backup abschloss. Es wird vermerkt, sobald "
    "sein Abschluss im Repository beendet ist, falls das binnen 24 Stunden geschieht.";
// No task counts as stale before its agent missed this many progress reports.
inline constexpr Duration kStaleTaskFloor = 3 * kProgressReportInterval;
// How long after a task was given up as lost the reclaim still looks for its backup: a repository
// that the control plane could not read, a commit it could not see ended, a backup that the next
// writer's open completes after its agent died inside the commit. A late success of the agent is
// taken as long. The messages name the span.
inline constexpr Duration kLostBackupSearch = std::chrono::hours(24);
static_assert(kLostBackupSearch == std::chrono::hours(24), "the messages name 24 hours");

struct Task {
  UUID ID{};
  UUID AgentID{};
  UUID JobRunID{};
  UUID JobSourceID{};
  agenttasks::TaskType TaskType{};
  TaskStatus Status{};
  BackupPayload Backup{};    // every type but "restore"
  RestorePayload Restore{};  // "restore"
  int64_t BytesProcessed = 0;
  int64_t BytesWritten = 0;
  int64_t FilesProcessed = 0;
  int64_t FilesSkipped = 0;
  std::string BackupIDInRepository{};
  std::string ErrorCode{};
  std::string ErrorMessage{};
  std::string FailureClass{};
  Time CreatedAt{};
  std::optional<Time> StartedAt{};
  std::optional<Time> CompletedAt{};

  bool IsTerminal() const { return IsTerminalTaskStatus(Status); }
};

// What an agent reports at the end of a task.
struct TaskResult {
  std::string Status{};
  int64_t BytesProcessed = 0;
  int64_t BytesWritten = 0;
  int64_t FilesProcessed = 0;
  int64_t FilesSkipped = 0;
  std::string BackupIDInRepository{};
  std::string ErrorCode{};
  std::string ErrorMessage{};
  std::string FailureClass{};
};

// Also the job loop's hook that fails silent tasks and looks again for lost backups.
class Store final : public jobs::AgentTaskReclaimer {
 public:
  explicit Store(std::shared_ptr<database::Pool> connectionPool) : connectionPool_(std::move(connectionPool)) {}

  // A new pending backup task.
  Result<Task> CreateBackupTask(const Context& ctx, const UUID& agentID, const UUID& jobRunID,
                                const UUID& jobSourceID, const BackupPayload& payload);
  // The agent's oldest pending task, now claimed; ErrNoPendingTask when there is none or the
  // agent already holds a claimed or running task. A payload that does not decode fails after the
  // claim was committed.
  Result<Task> ClaimNextTask(const Context& ctx, const UUID& agentID);
  // The agent's claimed or running task becomes running; ErrTaskNotOwned otherwise.
  Status ReportProgress(const Context& ctx, const UUID& taskID, const UUID& agentID, int64_t bytesProcessed,
                        int64_t filesProcessed);
  // Finishes the agent's claimed or running task; ErrTaskNotOwned otherwise. "succeeded" with
  // skipped files is stored as "partial_failure", "failed" without a class as "permanent".
  // A success of a backup task is taken only for the backup its task asked for
  // (ErrResultNotForTask) and only while the repository holds that manifest
  // (ErrReportedBackupMissing); the backup is recorded with it, once. Such a success is taken
  // also after the task was given up as lost, while it is still looked for (kLostBackupSearch),
  // and a repeat of the result already stored is answered without a change.
  Status CompleteTask(const Context& ctx, const UUID& taskID, const UUID& agentID, const TaskResult& result);
  // The task as stored; a missing row is a wrapped no-rows error.
  Result<Task> LoadTask(const Context& ctx, const UUID& taskID);
  // Ends every claimed or running task whose heartbeat is older than timeout (at least
  // kStaleTaskFloor): a backup task whose backup the repository holds committed succeeds from it,
  // with "AGENT_LOST" and its record; every other one fails with "AGENT_LOST", its message saying
  // why (no backup, a commit not yet ended, a repository that could not be read). A backup task
  // failed so is looked at again 1, 2, 4, 8 ... minutes after, then every 15 minutes, for
  // kLostBackupSearch (its row's next_look_at), and succeeds the same way once its backup lies
  // committed. Each repository is opened once per pass. Harmless to run repeatedly and from
  // several processes; it reads repositories, so the job loop runs it off its tick.
  Result<jobs::ReclaimedAgentTasks> ReclaimStaleTasks(const Context& ctx, Duration timeout) override;
  // Ends a task that no agent has claimed yet, for a run that stops waiting for it; answers
  // whether it did. A task already claimed is left to its agent.
  Result<bool> CancelPendingTask(const Context& ctx, const UUID& taskID);
  // Whether the agent can no longer take tasks: revoked, not active, or gone.
  Result<bool> AgentRevoked(const Context& ctx, const UUID& agentID);

 private:
  // A stale task (or, lookingAgain, one failed as lost) whose backup the repository holds
  // committed becomes "succeeded" from its manifest and gets its record; false when the task
  // changed meanwhile.
  Result<bool> completeFromRepository(const Context& ctx, const Task& task, const repository::Manifest& head,
                                      const std::string& staleAfter, bool lookingAgain);

  std::shared_ptr<database::Pool> connectionPool_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<database::Pool> connectionPool);

}  // namespace vantrel::agenttasks
