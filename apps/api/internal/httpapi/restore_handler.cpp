/*
 * Handles the restore routes. Each handler reads the body or the path identifier, builds the
 * requester from the login and connection where the operation takes one, calls one
 * recovery::Service operation, and writes the result or a mapped error. Service errors pass
 * through translateServiceError, which turns the service's refusals into validation errors with
 * field details and falls back to translateRestoreError for job-level errors. buildRestoreResponse
 * shapes a stored job and an optional checkpoint for the wire. registerRestoreRoutes binds one
 * shared handler to every route behind its permission check.
 */
#include "httpapi/restore_handler.h"

#include <charconv>
#include <utility>

#include "httpapi/auth_middleware.h"
#include "httpapi/backup_absence.h"
#include "httpserver/request.h"
#include "recovery/errors.h"
#include "recovery/store_json.h"
#include "recovery/validation_json.h"

namespace vantrel::httpapi {

namespace {

constexpr std::string_view kBadIdentifier = "Die Auftragskennung ist keine gueltige UUID.";
// requesterOf sets MayOverwrite from this permission. Both denial texts below name it again in
// their own words.
constexpr std::string_view kOverwritePermission = "restores.overwrite";

// A query value as a positive decimal number; nothing when absent, unreadable or below 1.
std::optional<int64_t> positiveQueryNumber(const Request& r, std::string_view name) {
  const std::string text = r.QueryValue(name);
  int64_t v = 0;
  // from_chars accepts no leading plus or space, and the end test refuses partial reads. So
  // "12abc" and "+5" give nothing. So does a number beyond int64, which sets ec, and "-3", which
  // fails v < 1.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 1) return std::nullopt;
  return v;
}

// Goes through text to reach a json::Value. A failure to encode or to re-parse yields a
// default-constructed json::Value instead of an error, so one unencodable finding never stops the
// refusal from being built.
json::Value toJSON(const auto& record) {
  auto text = json::Encode(record);
  if (!text) return json::Value();
  auto parsed = json::Parse(*text);
  return parsed ? std::move(*parsed) : json::Value();
}

}  // namespace

restoreResponse buildRestoreResponse(const recovery::RestoreJob& job,
                                     const std::optional<recovery::Checkpoint>& checkpoint) {
  restoreResponse resp{.id = job.ID,
                       .backup_id = job.BackupID,
                       .target_type = job.TargetType,
                       .target_path = job.TargetRef,
                       .path_prefix = job.PathPrefix,
                       .status = job.Status,
                       .overwrite_existing = job.OverwriteExisting,
                       .started_at = job.StartedAt,
                       .completed_at = job.CompletedAt,
                       .bytes_restored = job.BytesRestored,
                       .files_restored = job.FilesRestored,
                       .files_skipped = job.FilesSkipped,
                       .error_code = job.ErrorCode,
                       .error_message = job.ErrorMessage,
                       .validation_report = job.ValidationReport,
                       .checkpoint = checkpoint,
                       .correlation_id = job.CorrelationID,
                       .created_at = job.CreatedAt};
  // The duration is set only when both times exist; otherwise it stays 0, and the OmitEmpty
  // mapping of that field leaves it out of the JSON. Example: a job completed 150 s after its
  // start gives 150.0.
  if (job.StartedAt && job.CompletedAt) {
    resp.duration_seconds = std::chrono::duration<double>(job.CompletedAt->Sub(*job.StartedAt)).count();
  }
  return resp;
}

// The checks run in this order. An unknown job is 404, and a job that cannot be resumed is 409. A
// missing backup takes absentBackupError's own reply, and a busy target is 409. Everything else
// becomes an internal error.
APIError translateRestoreError(const Error& err) {
  if (err.Is(recovery::ErrRestoreNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Der Wiederherstellungsauftrag wurde nicht gefunden.");
  }
  if (err.Is(recovery::ErrRestoreNotResumable)) {
    return NewAPIError(409, ErrorCodeConflict, "Nur ein gescheiterter oder abgebrochener Auftrag laesst sich fortsetzen.");
  }
  if (auto gone = absentBackupError(err)) return *std::move(gone);
  if (err.Is(recovery::ErrTargetBusy)) {
    return NewAPIError(409, ErrorCodeConflict, "In dieses Ziel wird bereits wiederhergestellt. Warten Sie das Ende ab.");
  }
  return NewInternalError(err);
}

namespace {

// Who asks, from the request's login and connection.
recovery::Requester requesterOf(const Request& r) {
  // A request without a logged-in user falls back to a default User, and a nil ID is passed on as
  // no UserID at all.
  const auth::User user = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  const auth::RequestContext from = RequestContextFrom(r);
  return recovery::Requester{.UserID = user.ID.IsNil() ? std::nullopt : std::optional<UUID>(user.ID),
                             .Username = user.Username,
                             .MayOverwrite = user.HasPermission(kOverwritePermission),
                             .IPAddress = from.IPAddress,
                             .UserAgent = from.UserAgent,
                             .CorrelationID = from.CorrelationID};
}

recovery::RestoreRequest restoreRequestOf(const restoreRequest& req) {
  // The body's skip flags are inverted here, so a body without them asks for permissions to be
  // restored and for the deep check to run.
  return recovery::RestoreRequest{.BackupID = req.BackupID,
                                  .TargetType = req.TargetType,
                                  .TargetPath = req.TargetPath,
                                  .PathPrefix = req.PathPrefix,
                                  .OverwriteExisting = req.OverwriteExisting,
                                  .ConfirmOverwrite = req.ConfirmOverwrite,
                                  .RestorePermissions = !req.SkipPermissions,
                                  .DeepCheck = !req.SkipDeepCheck};
}

// The service's refusals; overwriteDenied is the route's text for a missing overwrite permission.
APIError translateServiceError(const Error& err, std::string_view overwriteDenied) {
  // A refusal needs both the Refusal payload and the ErrRestoreRefused match. Allowed values take
  // precedence over a bare field name. Blocking findings come with the summary, and a ConfirmWith
  // text is written under both target_path and confirm_with.
  if (const auto* refusal = err.As<recovery::Refusal>(); refusal && err.Is(recovery::ErrRestoreRefused)) {
    APIError out = NewValidationFailedError(refusal->Text);
    if (!refusal->Allowed.empty()) {
      out = withAllowedValues(std::move(out), refusal->Field, refusal->Allowed);
    } else if (!refusal->Field.empty()) {
      out = withField(std::move(out), refusal->Field, "invalid_value");
    }
    if (!refusal->Blocking.empty()) {
      std::vector<json::Value> findings;
      for (const auto& f : refusal->Blocking) findings.push_back(toJSON(f));
      out.Details["findings"] = json::Value(std::move(findings));
      out.Details["summary"] = json::Value(refusal->Summary);
    }
    if (!refusal->ConfirmWith.empty()) {
      out.Details["target_path"] = json::Value(refusal->ConfirmWith);
      out.Details["confirm_with"] = json::Value(refusal->ConfirmWith);
    }
    return out;
  }
  // These errors are not refusals. An unknown backup is 404, and an unreachable repository is 503.
  // A missing overwrite permission is 403 with the route's own text, and the rest goes to
  // translateRestoreError.
  if (err.Is(recovery::ErrBackupUnknown)) {
    return NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde nicht gefunden.");
  }
  if (err.Is(recovery::ErrRepositoryUnreachable)) {
    return NewServiceUnavailableError("Das Repository des Backups ist derzeit nicht erreichbar.");
  }
  if (err.Is(recovery::ErrOverwriteNotPermitted)) {
    return NewAPIError(403, ErrorCodePermissionDenied, std::string(overwriteDenied));
  }
  return translateRestoreError(err);
}

constexpr std::string_view kCreateOverwriteDenied =
    "Fuer das Ueberschreiben vorhandener Daten fehlt die Berechtigung restores.overwrite.";
constexpr std::string_view kResumeOverwriteDenied =
    "Dieser Auftrag ueberschreibt vorhandene Daten. Fuer die Fortsetzung fehlt die Berechtigung restores.overwrite.";

}  // namespace

void restoreHandler::handleValidateRestore(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  restoreRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // Validation passes no requester, unlike create, cancel and resume.
  auto checked = service->Validate(r.Context(), restoreRequestOf(req));
  if (!checked) return WriteError(w, r, log, translateServiceError(checked.error(), kCreateOverwriteDenied));
  // Designated initialisers run in order, so summary reads the report before .report moves it
  // away. The reply is 200 even when can_proceed is false.
  validationResponse resp{.can_proceed = checked->Report.CanProceed(),
                          .requires_overwrite_confirmation = checked->RequiresOverwriteConfirmation,
                          .summary = checked->Report.Summary(),
                          .report = std::move(checked->Report)};
  WriteSuccess(w, r, 200, resp);
}

void restoreHandler::handleCreateRestore(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  restoreRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  auto job = service->Create(r.Context(), restoreRequestOf(req), requesterOf(r));
  if (!job) return WriteError(w, r, log, translateServiceError(job.error(), kCreateOverwriteDenied));
  // The status is 202 because the job is only queued, and a new job has no checkpoint yet.
  WriteSuccess(w, r, 202, buildRestoreResponse(*job, std::nullopt));
}

void restoreHandler::handleListRestores(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  // A missing or non-positive number falls back to page 1 or a size of 50, and restoreListPageSize
  // then adjusts the size. Any listing failure is an internal error.
  const int64_t page = positiveQueryNumber(r, "page").value_or(1);
  const int64_t pageSize = recovery::restoreListPageSize(positiveQueryNumber(r, "page_size").value_or(50));
  auto list = service->List(r.Context(), page, pageSize);
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  std::vector<restoreResponse> items;
  items.reserve(list->Jobs.size());
  for (const auto& job : list->Jobs) items.push_back(buildRestoreResponse(job, std::nullopt));
  WritePaginatedSuccess(w, r, items, page, pageSize, list->Total);
}

void restoreHandler::handleGetRestore(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBadIdentifier);
  if (!id) return WriteError(w, r, log, id.error());
  auto state = service->Get(r.Context(), *id);
  if (!state) return WriteError(w, r, log, translateRestoreError(state.error()));
  // Only the single-job read and the resume reply include the checkpoint.
  WriteSuccess(w, r, 200, buildRestoreResponse(state->Job, state->Checkpoint));
}

void restoreHandler::handleCancelRestore(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBadIdentifier);
  if (!id) return WriteError(w, r, log, id.error());
  auto job = service->Cancel(r.Context(), *id, requesterOf(r));
  // Cancel errors are mapped by translateRestoreError alone.
  if (!job) return WriteError(w, r, log, translateRestoreError(job.error()));
  WriteSuccess(w, r, 200,
               restoreActionResponse{.message = "Der Abbruch wurde vermerkt. Bereits zurueckgeschriebene Daten bleiben "
                                                "am Ziel liegen; der Pruefpunkt erlaubt eine Fortsetzung.",
                                     .restore = buildRestoreResponse(*job, std::nullopt)});
}

void restoreHandler::handleResumeRestore(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBadIdentifier);
  if (!id) return WriteError(w, r, log, id.error());
  auto state = service->Resume(r.Context(), *id, requesterOf(r));
  if (!state) return WriteError(w, r, log, translateServiceError(state.error(), kResumeOverwriteDenied));
  // An empty LastCompletedPath, or no checkpoint at all, means the job starts again from the
  // beginning. Otherwise the message names the last finished path: a LastCompletedPath of
  // /data/a.txt yields a message that resumes after /data/a.txt.
  const std::string position = state->Checkpoint ? state->Checkpoint->LastCompletedPath : "";
  std::string message = position.empty()
                            ? std::string("Der Auftrag wurde erneut eingereiht und beginnt von vorn.")
                            : "Der Auftrag wurde erneut eingereiht und setzt nach " + position + " fort.";
  WriteSuccess(w, r, 202,
               restoreActionResponse{.message = std::move(message),
                                     .restore = buildRestoreResponse(state->Job, state->Checkpoint)});
}

void registerRestoreRoutes(ServeMux& mux, const RouterDependencies& deps) {
  // One handler instance, held by shared_ptr, is shared by every bound route. The route lambda
  // holds mux and deps by reference and is used only during this call.
  if (!deps.RestoreService) return;
  auto handler = std::make_shared<restoreHandler>(
      restoreHandler{.service = deps.RestoreService, .logger = deps.Logger.WithComponent("restores")});
  auto route = [&](std::string_view pattern, const char* permission, Handler h) {
    mux.Handle(pattern, protectedHandler(deps, permission, std::move(h)));
  };
  using H = restoreHandler;
  // validate needs only restores.read although it is a POST. Create, cancel and resume need
  // restores.execute.
  route("POST /api/v1/restores/validate", "restores.read", bind(handler, &H::handleValidateRestore));
  route("GET /api/v1/restores", "restores.read", bind(handler, &H::handleListRestores));
  route("POST /api/v1/restores", "restores.execute", bind(handler, &H::handleCreateRestore));
  route("GET /api/v1/restores/{id}", "restores.read", bind(handler, &H::handleGetRestore));
  route("POST /api/v1/restores/{id}/cancel", "restores.execute", bind(handler, &H::handleCancelRestore));
  route("POST /api/v1/restores/{id}/resume", "restores.execute", bind(handler, &H::handleResumeRestore));
}

}  // namespace vantrel::httpapi
