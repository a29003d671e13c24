/*
 * Serves the verification routes: it parses paging, path ids or the JSON body, calls one operation
 * of the shared verification service, and shapes the returned jobs into verificationResponse
 * values. Service errors go through translateVerificationError, which maps the known sentinel
 * errors to validation, not-found or conflict answers and everything else to an internal error.
 * The assurance route maps its own not-found error instead. registerVerificationRoutes wraps every
 * handler in the authentication and permission wrapper. Creating a restore test also needs
 * verification.restore_test, which is checked inside the handler.
 */
#include "httpapi/verification_handler.h"

#include "core/decimal.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/backup_absence.h"
#include "httpapi/router.h"
#include "httpserver/request.h"
#include "catalog/errors.h"
#include "verification/assurance_json.h"
#include "verification/report_json.h"

namespace vantrel::httpapi {

namespace {

// Names the same five types that are sent as the allowed values of "verification_type".
constexpr std::string_view kUnknownTypeMessage =
    "Die Pruefart ist unbekannt. Zulaessig sind manifest, chunk_presence, chunk_integrity, chain und restore_test.";
// Checked inside handleCreateVerification, on top of the verification.write permission that the
// route wrapper asks for.
constexpr std::string_view kRestoreTestPermission = "verification.restore_test";
constexpr std::string_view kBackupNotFoundMessage = "Das Backup wurde nicht gefunden.";

// 1 when missing, unreadable or below 1.
int64_t pageOf(const Request& r) {
  // For example, page=0, page=-3 and page=abc all yield 1, while page=4 yields 4.
  auto v = ParseDecimalInteger(r.QueryValue("page"));
  return v && *v >= 1 ? *v : 1;
}

// 50 when missing, unreadable, below 1 or above the store's bound of 200.
int64_t pageSizeOf(const Request& r) {
  auto v = ParseDecimalInteger(r.QueryValue("page_size"));
  // For example, page_size=500 falls back to 50, not to 200, while page_size=200 stays 200.
  return v && *v >= 1 && *v <= 200 ? *v : 50;
}

std::expected<UUID, APIError> parseVerificationIdentifier(const Request& r) {
  // Shared by the three routes whose {id} is a verification job, so they all answer a bad id with
  // the same message. The assurance route passes its own backup message instead.
  return parsePathIdentifier(r, "Die Pruefkennung ist keine gueltige UUID.");
}

}  // namespace

// Copies a stored job field by field; only the duration and the summary are derived.
verificationResponse buildVerificationResponse(const verification::Job& job) {
  verificationResponse out{.id = job.ID,
                           .backup_id = job.BackupID,
                           .verification_type = job.VerificationType,
                           .status = job.Status,
                           .result = job.Result,
                           .chunks_checked = job.ChunksChecked,
                           .chunks_missing = job.ChunksMissing,
                           .chunks_corrupted = job.ChunksCorrupted,
                           .bytes_read = job.BytesRead,
                           .started_at = job.StartedAt,
                           .completed_at = job.CompletedAt,
                           .duration_seconds = 0,
                           .error_message = job.ErrorMessage,
                           .summary = {},
                           .correlation_id = job.CorrelationID,
                           .created_at = job.CreatedAt};
  // The duration needs both ends. A job that started at 10:00:00 and completed at 10:01:30 yields
  // 90.0, while a job missing either time keeps 0.
  if (job.StartedAt && job.CompletedAt) {
    out.duration_seconds = std::chrono::duration<double>(job.CompletedAt->Sub(*job.StartedAt)).count();
  }
  // A job without a report keeps an empty summary.
  if (job.Report) out.summary = job.Report->Summary();
  return out;
}

APIError translateVerificationError(const Error& err) {
  // The checks run in this order and the first match wins. An error matching an earlier sentinel
  // never reaches absentBackupError or the conflict case, and an unmatched error becomes an
  // internal error.
  if (err.Is(verification::ErrUnknownVerificationType)) {
    return withAllowedValues(NewValidationFailedError(std::string(kUnknownTypeMessage)), "verification_type",
                             {"manifest", "chunk_presence", "chunk_integrity", "chain", "restore_test"});
  }
  if (err.Is(catalog::ErrBackupNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, std::string(kBackupNotFoundMessage));
  }
  if (err.Is(verification::ErrVerificationNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Der Pruefauftrag wurde nicht gefunden.");
  }
  // absentBackupError decides whether the backup's absence has its own answer. When it returns
  // nothing, the remaining checks continue.
  if (auto gone = absentBackupError(err)) return *std::move(gone);
  if (err.Is(verification::ErrBackupAlreadyVerifying)) {
    return NewAPIError(409, ErrorCodeConflict, "Dieses Backup wird bereits geprueft. Warten Sie das Ergebnis ab.");
  }
  return NewInternalError(err);
}

void verificationHandler::handleListVerifications(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  // The same page and page size go to the service and into the pagination envelope, so both agree.
  const int64_t page = pageOf(r), pageSize = pageSizeOf(r);
  auto list = service->List(r.Context(), page, pageSize);
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  std::vector<verificationResponse> out;
  out.reserve(list->Jobs.size());
  for (const auto& job : list->Jobs) out.push_back(buildVerificationResponse(job));
  WritePaginatedSuccess(w, r, out, page, pageSize, list->Total);
}

void verificationHandler::handleCreateVerification(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  verificationRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // An unknown type is the service's refusal; it is never a restore test, so the permission is
  // asked first only where it matters.
  auto user = AuthenticatedUserFromContext(r.Context());
  // A missing user in the context counts as lacking the permission, so the request is refused with
  // 403 before it reaches the service.
  if (req.verification_type == verification::kTypeRestoreTest &&
      (!user || !user->HasPermission(kRestoreTestPermission))) {
    return WriteError(w, r, log,
                      NewAPIError(403, ErrorCodePermissionDenied,
                                  "Fuer einen Wiederherstellungstest fehlt die Berechtigung verification.restore_test."));
  }
  auto job = service->Create(r.Context(), req.backup_id, req.verification_type, AuditActorFrom(r));
  if (!job) return WriteError(w, r, log, translateVerificationError(job.error()));
  // Answered with 202 because Create returns the job before it has run. The client follows its
  // progress and results through the GET routes.
  WriteSuccess(w, r, 202, buildVerificationResponse(*job));
}

void verificationHandler::handleGetVerification(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseVerificationIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  auto job = service->Get(r.Context(), *id);
  if (!job) return WriteError(w, r, log, translateVerificationError(job.error()));
  WriteSuccess(w, r, 200, buildVerificationResponse(*job));
}

void verificationHandler::handleGetVerificationResults(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseVerificationIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  auto job = service->Get(r.Context(), *id);
  if (!job) return WriteError(w, r, log, translateVerificationError(job.error()));
  // A job can exist without a report, so this 404 is distinct from the one for an unknown job id.
  // Both share the status code but not the message.
  if (!job->Report) {
    return WriteError(w, r, log,
                      NewAPIError(404, ErrorCodeNotFound,
                                  "Fuer diese Pruefung liegt kein Bericht vor. Sie laeuft noch oder konnte nicht "
                                  "durchgefuehrt werden."));
  }
  // The restore test report is optional, and the summary is recomputed from the report on every
  // request.
  WriteSuccess(w, r, 200,
               verificationResultsResponse{.backup_id = job->BackupID,
                                           .report = *job->Report,
                                           .restore_test = job->RestoreTestReport,
                                           .result = job->Result,
                                           .summary = job->Report->Summary(),
                                           .verification_id = job->ID,
                                           .verification_type = job->VerificationType});
}

void verificationHandler::handleCancelVerification(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseVerificationIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  // Cancel returns the changed job, which the answer embeds next to the fixed message.
  auto changed = service->Cancel(r.Context(), *id, AuditActorFrom(r));
  if (!changed) return WriteError(w, r, log, translateVerificationError(changed.error()));
  WriteSuccess(w, r, 200,
               verificationCancelResponse{
                   .message = "Die Pruefung wurde abgebrochen. Sie sagt damit nichts ueber den Zustand des Backups; "
                              "die bisherige Einstufung bleibt unveraendert.",
                   .verification = buildVerificationResponse(*changed)});
}

void verificationHandler::handleGetAssurance(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, "Die Backupkennung ist keine gueltige UUID.");
  if (!id) return WriteError(w, r, log, id.error());
  // Uses its own error mapping rather than translateVerificationError. Only the assurance
  // not-found error becomes 404, with the same message as an unknown backup elsewhere; every other
  // failure is internal.
  auto assessed = service->Assess(r.Context(), *id);
  if (!assessed) {
    if (assessed.error().Is(verification::ErrAssuranceBackupNotFound)) {
      return WriteError(w, r, log, NewAPIError(404, ErrorCodeNotFound, std::string(kBackupNotFoundMessage)));
    }
    return WriteError(w, r, log, NewInternalError(assessed.error()));
  }
  const verification::AssuranceScore& score = assessed->Score;
  // backup_id echoes the path id. The remaining fields come from the score and from the assessed
  // facts about the latest verification and restore test.
  WriteSuccess(w, r, 200,
               assuranceResponse{.backup_id = *id,
                                 .classification = score.Classification,
                                 .classification_description = verification::DescribeClassification(score.Classification),
                                 .percentage = score.Percentage,
                                 .unknown_input_count = score.UnknownInputCount,
                                 .is_trustworthy = score.IsTrustworthy(),
                                 .summary = score.Summary(),
                                 .missing_measurements = score.MissingMeasurements(),
                                 .inputs = score.Inputs,
                                 .last_verified_at = assessed->Facts.LastVerifiedAt,
                                 .last_restore_test_at = assessed->Facts.LastRestoreTestAt});
}

void registerVerificationRoutes(ServeMux& mux, const RouterDependencies& deps) {
  // Without a verification service, none of the six routes is registered.
  if (!deps.VerificationService) return;
  auto h = std::make_shared<verificationHandler>(
      verificationHandler{.service = deps.VerificationService, .logger = deps.Logger.WithComponent("verification")});
  // Captures mux and deps by reference, which holds because the lambda is called only within this
  // function.
  auto route = [&](std::string_view pattern, const char* permission, Handler handler) {
    mux.Handle(pattern, protectedHandler(deps, permission, std::move(handler)));
  };
  using H = verificationHandler;
  route("GET /api/v1/verification", "verification.read", bind(h, &H::handleListVerifications));
  route("POST /api/v1/verification", "verification.write", bind(h, &H::handleCreateVerification));
  route("GET /api/v1/verification/{id}", "verification.read", bind(h, &H::handleGetVerification));
  route("GET /api/v1/verification/{id}/results", "verification.read", bind(h, &H::handleGetVerificationResults));
  route("POST /api/v1/verification/{id}/cancel", "verification.write", bind(h, &H::handleCancelVerification));
  // The assurance route lives under the backups path and asks only for backups.read, not for a
  // verification permission.
  route("GET /api/v1/backups/{id}/assurance", "backups.read", bind(h, &H::handleGetAssurance));
}

}  // namespace vantrel::httpapi
