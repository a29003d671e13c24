#include <fmt/format.h>

#include "backupexecutor/executor.h"
#include "backupexecutor/executor_internal.h"
#include "core/text.h"
#include "repository/compression.h"

namespace vantrel::backupexecutor {

std::pair<jobs::ExecutionResult, std::optional<Error>> Executor::delegateToAgent(const Context& ctx,
                                                                                const sourceBackupRequest& req) {
  const jobs::JobSource& source = req.Source;
  if (!options_.AgentTaskStore) {
    return {jobs::ExecutionResult{},
            jobs::NewExecutionError(
                "AGENT_TASKS_UNAVAILABLE",
                "Die Quelle ist einem Agenten zugewiesen, aber die Auftragsvermittlung ist nicht eingerichtet.",
                scheduler::FailureClassConfiguration, Error(ErrAgentTasksNotConfigured))};
  }
  // The agent backs up in full when the parent cannot be looked up.
  auto placed = placeBackup(ctx, req, source.SourceReference(), false);
  if (!placed) return {jobs::ExecutionResult{}, placed.error()};
  const bool incremental = placed->Incremental;

  agenttasks::BackupPayload payload;
  payload.BackupID = placed->Identifier;
  payload.SourcePath = source.SourceID;
  payload.SourceName = source.SourceReference();
  payload.RepositoryPath = req.RepositoryRecord.Location;
  payload.RepositoryID = req.RepositoryRecord.ID.String();
  payload.ChainID = placed->Chain.String();
  payload.ParentBackupID = placed->Parent.BackupIDInRepository;
  payload.Incremental = incremental;
  payload.CompressionLevel = repository::CompressionLevelBalanced;
  payload.EncryptionEnabled = options_.SecretStore != nullptr;
  payload.IncludePatterns = source.IncludePatterns;
  payload.ExcludePatterns = source.ExcludePatterns;
  payload.BandwidthLimitBps = ratelimit::BytesPerSecond(req.Limiter.get());

  // Not cut short by the run's end: an insert that commits while its answer is cut off would leave
  // a pending task nobody withdraws, which an agent would later run for nobody. A run that ended
  // meanwhile withdraws the task in the wait below.
  auto task =
      options_.AgentTaskStore->CreateBackupTask(WithoutCancel(ctx), *source.AgentID, req.RunID, source.ID, payload);
  if (!task) {
    return {jobs::ExecutionResult{},
            jobs::NewExecutionError("AGENT_TASK_NOT_CREATED", "Der Auftrag ließ sich nicht an den Agenten übergeben.",
                                    scheduler::FailureClassTransient, task.error())};
  }
  req.Logger.Info("ein auftrag wurde an einen agenten uebergeben",
                  {logging::Str("agent", source.AgentID->String()), logging::Str("auftrag", task->ID.String()),
                   logging::Str("quelle", source.SourceID), logging::Bool("inkrementell", incremental)});
  return awaitAgentResult(ctx, req, *task);
}

std::pair<jobs::ExecutionResult, std::optional<Error>> Executor::awaitAgentResult(const Context& ctx,
                                                                                 const sourceBackupRequest& req,
                                                                                 const agenttasks::Task& task) {
  agenttasks::Store& tasks = *options_.AgentTaskStore;
  // Withdraws the task while no agent has taken it, so that no agent later runs a backup whose
  // result nobody reads. Whether that worked is seen by the guarded update alone.
  auto withdraw = [&] {
    auto cancelled = tasks.CancelPendingTask(WithoutCancel(ctx), task.ID);
    if (!cancelled) {
      req.Logger.Warn("der auftrag liess sich nicht zurueckziehen",
                      {logging::Str("auftrag", task.ID.String()), logging::Str("grund", cancelled.error().Message())});
      return false;
    }
    return *cancelled;
  };
  auto runEnded = [&]() -> std::pair<jobs::ExecutionResult, std::optional<Error>> {
    withdraw();
    return {jobs::ExecutionResult{},
            jobs::NewExecutionError(
                "AGENT_TASK_TIMEOUT",
                fmt::format("Der Agent hat den Auftrag {} nicht abgeschlossen, bevor der Lauf endete.",
                            task.ID.String()),
                scheduler::FailureClassTransient, ctx.Err().value_or(Error("context canceled")))};
  };
  for (;;) {
    if (!ctx.Wait(options_.AgentPollInterval)) return runEnded();
    auto current = tasks.LoadTask(ctx, task.ID);
    // The run can end while the read is under way; the task is then withdrawn all the same.
    if (!current && ctx.Err()) return runEnded();
    if (!current) {
      withdraw();
      return {jobs::ExecutionResult{},
              jobs::NewExecutionError("AGENT_TASK_UNREADABLE", "Der Zustand des Agentenauftrags ließ sich nicht lesen.",
                                      scheduler::FailureClassTransient, current.error())};
    }
    if (current->IsTerminal()) return convertAgentResult(req, *current);
    if (current->Status != agenttasks::TaskStatusPending) continue;
    // A revoked agent never claims the task: waiting for it would hold the run until it is stopped.
    auto revoked = tasks.AgentRevoked(ctx, current->AgentID);
    if (revoked && *revoked && withdraw()) {
      return {jobs::ExecutionResult{},
              jobs::NewExecutionError("AGENT_REVOKED",
                                      fmt::format("Der Agent {} ist gesperrt; der Auftrag {} wurde zurückgezogen.",
                                                  current->AgentID.String(), task.ID.String()),
                                      scheduler::FailureClassConfiguration)};
    }
  }
}

std::pair<jobs::ExecutionResult, std::optional<Error>> Executor::convertAgentResult(const sourceBackupRequest& req,
                                                                                   const agenttasks::Task& task) {
  jobs::ExecutionResult result{.BytesProcessed = task.BytesProcessed,
                               .BytesWritten = task.BytesWritten,
                               .FilesProcessed = task.FilesProcessed,
                               .FilesSkipped = task.FilesSkipped,
                               .SkipReasons = {}};
  if (task.Status == agenttasks::TaskStatusCancelled) {
    return {result, jobs::NewExecutionError("AGENT_TASK_CANCELLED", "Der Agent hat den Auftrag abgebrochen.",
                                            scheduler::FailureClassTransient)};
  }
  if (task.Status == agenttasks::TaskStatusFailed) {
    std::string code = task.ErrorCode.empty() ? "AGENT_BACKUP_FAILED" : task.ErrorCode;
    std::string failureClass =
        task.FailureClass.empty() ? std::string(scheduler::FailureClassPermanent) : task.FailureClass;
    // A task given up as lost carries the control plane's verdict (the agent fell silent, or its
    // repository could not be read from here), not a failure the agent reported.
    std::string message =
        task.ErrorCode == agenttasks::ErrorCodeAgentLost
            ? fmt::format("Für die Quelle {} kam kein Ergebnis des Agenten an, das sich übernehmen ließ: {}",
                          Quote(req.Source.SourceID), task.ErrorMessage)
            : fmt::format("Der Agent konnte die Quelle {} nicht sichern: {}", Quote(req.Source.SourceID),
                          task.ErrorMessage);
    return {result, jobs::NewExecutionError(code, std::move(message), failureClass)};
  }
  // "succeeded" or "partial_failure": the agent's backup lies in the repository, and the queue
  // recorded it when it took the result (or found the backup in the agent's stead).
  if (task.Status == agenttasks::TaskStatusPartialFailure) {
    result.SkipReasons.push_back(
        fmt::format("{}: der Agent hat {} Objekte übergangen", req.Source.SourceID, task.FilesSkipped));
  }
  return {result, std::nullopt};
}

}  // namespace vantrel::backupexecutor
