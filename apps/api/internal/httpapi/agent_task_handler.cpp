#include "httpapi/agent_task_handler.h"

#include <utility>

#include "agentprotocol/protocol.h"
#include "agentprotocol/protocol_json.h"
#include "database/errors.h"
#include "httpapi/agent_auth_middleware.h"
#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

namespace {

std::expected<UUID, APIError> parseTaskID(const Request& r) {
  return parsePathUUID(r, "id", "Die Auftragskennung ist keine gueltige UUID.");
}

void writeTaskError(ResponseWriter& w, const Request& r, const logging::Logger& log, const Error& err) {
  if (err.Is(agenttasks::ErrTaskNotOwned)) {
    return WriteError(w, r, log,
                      NewAPIError(404, ErrorCodeNotFound,
                                  "Zu dieser Kennung gibt es keinen laufenden Auftrag dieses Agenten."));
  }
  if (err.Is(agenttasks::ErrResultNotForTask)) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError(
                                    "Ein erfolgreiches Ergebnis muss das Backup nennen, das der Auftrag verlangte."),
                                "backup_id_in_repository", "invalid_value"));
  }
  if (err.Is(agenttasks::ErrReportedBackupMissing)) {
    log.Warn("ein agent meldete ein backup, das nicht im repository liegt", {logging::Str("grund", err.Message())});
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Das gemeldete Backup liegt nicht im Repository."),
                                "backup_id_in_repository", "not_in_repository"));
  }
  log.Error("ein auftrag liess sich nicht fortschreiben", {logging::Str("grund", err.Message())});
  WriteError(w, r, log, NewInternalError(err));
}

// Counters an agent reports count something: below zero they are no report at all.
std::optional<APIError> refuseNegativeCounters(std::initializer_list<std::pair<std::string_view, int64_t>> counters) {
  for (const auto& [key, c] : counters) {
    if (c < 0) {
      APIError err = withField(
          NewValidationFailedError(
              "Die Zaehler eines Auftrags (Bytes, Dateien, uebergangene Dateien) duerfen nicht negativ sein."),
          key, "out_of_range");
      err.Details["minimum"] = json::Value(0);
      return err;
    }
  }
  return std::nullopt;
}

}  // namespace

void agentTaskHandler::handleClaimTask(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto agent = AuthenticatedAgentFromContext(r.Context());
  if (!agent) return WriteError(w, r, log, newUnauthenticatedError(std::string(kAgentTokenRequired)));
  // The body is not read: the agent sends "{}", and nothing in it matters.
  auto task = taskStore->ClaimNextTask(r.Context(), agent->ID);
  if (!task) {
    if (task.error().Is(agenttasks::ErrNoPendingTask)) return WriteSuccess(w, r, 204, nullptr);
    log.Error("ein auftrag liess sich nicht uebernehmen",
              {logging::Str("agent", agent->ID.String()), logging::Str("grund", task.error().Message())});
    return WriteError(w, r, log, NewInternalError(task.error()));
  }
  log.Info("ein agent hat einen auftrag uebernommen",
           {logging::Str("agent", agent->Name), logging::Str("auftrag", task->ID.String()),
            logging::Str("art", task->TaskType)});
  WriteSuccess(w, r, 200,
               agenttasks::claimedTaskResponse{.TaskID = task->ID,
                                               .TaskType = task->TaskType,
                                               .Backup = std::move(task->Backup),
                                               .Restore = std::move(task->Restore)});
}

void agentTaskHandler::handleReportProgress(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto agent = AuthenticatedAgentFromContext(r.Context());
  if (!agent) return WriteError(w, r, log, newUnauthenticatedError(std::string(kAgentTokenRequired)));
  auto id = parseTaskID(r);
  if (!id) return WriteError(w, r, log, id.error());
  agenttasks::taskProgressRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  if (auto bad = refuseNegativeCounters(
          {{"bytes_processed", req.BytesProcessed}, {"files_processed", req.FilesProcessed}})) {
    return WriteError(w, r, log, *bad);
  }
  if (Status st = taskStore->ReportProgress(r.Context(), *id, agent->ID, req.BytesProcessed, req.FilesProcessed);
      !st) {
    return writeTaskError(w, r, log, st.error());
  }
  WriteSuccess(w, r, 204, nullptr);
}

void agentTaskHandler::handleReportResult(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto agent = AuthenticatedAgentFromContext(r.Context());
  if (!agent) return WriteError(w, r, log, newUnauthenticatedError(std::string(kAgentTokenRequired)));
  auto id = parseTaskID(r);
  if (!id) return WriteError(w, r, log, id.error());
  agenttasks::taskResultRequest req;
  if (auto bad = decodeJSONBody(r, req)) {
    // The report's text is refused only for the agent's own running task: for any other the
    // answer stays the unknown task's.
    if (isTextRefusal(*bad)) {
      auto task = taskStore->LoadTask(r.Context(), *id);
      if (!task && !task.error().Is(database::ErrNoRows)) return writeTaskError(w, r, log, task.error());
      if (!task || task->AgentID != agent->ID ||
          (task->Status != agenttasks::TaskStatusClaimed && task->Status != agenttasks::TaskStatusRunning)) {
        return writeTaskError(w, r, log, Error(agenttasks::ErrTaskNotOwned));
      }
    }
    return WriteError(w, r, log, *bad);
  }
  if (!agenttasks::IsTerminalTaskStatus(req.Status)) {
    return WriteError(w, r, log,
                      withAllowedValues(
                          NewValidationFailedError("Ein Ergebnis muss einen abgeschlossenen Zustand melden: succeeded, "
                                                   "partial_failure, failed oder cancelled."),
                          "status", {"succeeded", "partial_failure", "failed", "cancelled"}));
  }
  if (auto bad = refuseNegativeCounters({{"bytes_processed", req.BytesProcessed},
                                           {"bytes_written", req.BytesWritten},
                                           {"files_processed", req.FilesProcessed},
                                           {"files_skipped", req.FilesSkipped}})) {
    return WriteError(w, r, log, *bad);
  }
  agenttasks::TaskResult result{.Status = req.Status,
                                .BytesProcessed = req.BytesProcessed,
                                .BytesWritten = req.BytesWritten,
                                .FilesProcessed = req.FilesProcessed,
                                .FilesSkipped = req.FilesSkipped,
                                .BackupIDInRepository = req.BackupIDInRepository,
                                .ErrorCode = req.ErrorCode,
                                .ErrorMessage = req.ErrorMessage,
                                .FailureClass = req.FailureClass};
  if (Status st = taskStore->CompleteTask(r.Context(), *id, agent->ID, result); !st) {
    return writeTaskError(w, r, log, st.error());
  }
  log.Info("ein agent hat einen auftrag abgeschlossen",
           {logging::Str("agent", agent->Name), logging::Str("auftrag", id->String()),
            logging::Str("ergebnis", req.Status), logging::Int("bytes", req.BytesProcessed),
            logging::Int("uebergangen", req.FilesSkipped)});
  WriteSuccess(w, r, 204, nullptr);
}

}  // namespace vantrel::httpapi
