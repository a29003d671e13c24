#include "httpapi/restore_handler.h"

#include <charconv>
#include <utility>

#include "httpapi/auth_middleware.h"
#include "httpapi/request.h"
#include "repository/repository.h"

namespace vantrel::httpapi {

namespace {

constexpr std::string_view kBadIdentifier = "Die Auftragskennung ist keine gueltige UUID.";
constexpr std::string_view kOverwritePermission = "restores.overwrite";

bool needsOverwriteConfirmation(const recovery::ValidationReport& report) {
  return report.Find("TARGET_NOT_EMPTY") != nullptr || report.Find("TARGET_WILL_BE_OVERWRITTEN") != nullptr;
}

// A query value as a positive decimal number; nothing when absent, unreadable or below 1.
std::optional<int64_t> positiveQueryNumber(const Request& r, std::string_view name) {
  const std::string text = r.QueryValue(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 1) return std::nullopt;
  return v;
}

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
  if (job.StartedAt && job.CompletedAt) {
    resp.duration_seconds = std::chrono::duration<double>(job.CompletedAt->Sub(*job.StartedAt)).count();
  }
  return resp;
}

APIError translateRestoreError(const Error& err) {
  if (err.Is(recovery::ErrRestoreNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Der Wiederherstellungsauftrag wurde nicht gefunden.");
  }
  if (err.Is(recovery::ErrRestoreNotResumable)) {
    return NewAPIError(409, ErrorCodeConflict, "Nur ein gescheiterter oder abgebrochener Auftrag laesst sich fortsetzen.");
  }
  if (err.Is(catalog::ErrBackupDeleted)) {
    return NewAPIError(409, ErrorCodeConflict, "Das Backup wurde geloescht und laesst sich nicht mehr wiederherstellen.");
  }
  if (err.Is(recovery::ErrTargetBusy)) {
    return NewAPIError(409, ErrorCodeConflict, "In dieses Ziel wird bereits wiederhergestellt. Warten Sie das Ende ab.");
  }
  return NewInternalError(err);
}

std::expected<std::string, APIError> restoreHandler::checkTarget(const Context& ctx, std::string_view target,
                                                                 bool* missing) const {
  // Lexical rules first: their refusal needs no database.
  if (auto lexical = targetGuard.Validate(target); !lexical) {
    if (missing) *missing = lexical.error().Is(recovery::ErrTargetMissing);
    return std::unexpected(NewValidationFailedError(lexical.error().Message()));
  }
  auto repos = catalogStore->ListRepositories(ctx);
  if (!repos) return std::unexpected(NewInternalError(repos.error()));
  std::vector<std::string> locations;
  for (const auto& repo : *repos) locations.push_back(repo.Location);
  auto checked = targetGuard.CheckResolved(target, locations);
  if (!checked) return std::unexpected(NewValidationFailedError(checked.error().Message()));
  return std::move(*checked);
}

std::expected<recovery::ValidationReport, APIError> restoreHandler::runValidation(const Context& ctx,
                                                                                  const restoreRequest& req,
                                                                                  std::string* targetRef) const {
  bool missing = false;
  auto target = checkTarget(ctx, req.TargetPath, &missing);
  // A blank target is the pre-check's own finding (TARGET_MISSING), which examines nothing.
  if (missing) target = req.TargetPath;
  if (!target) return std::unexpected(target.error());
  auto opened = catalog::OpenBackup(ctx, *backupResolver, req.BackupID, true, logger.WithContext(ctx));
  if (!opened) {
    if (opened.error().Is(catalog::ErrBackupNotFound)) {
      return std::unexpected(NewAPIError(404, ErrorCodeNotFound, "Das Backup wurde nicht gefunden."));
    }
    if (opened.error().Is(catalog::ErrRepositoryUnavailable)) {
      return std::unexpected(NewServiceUnavailableError("Das Repository des Backups ist derzeit nicht erreichbar."));
    }
    return std::unexpected(NewInternalError(opened.error()));
  }
  recovery::ValidationReport report = recovery::Validator(opened->Repository).Validate(
      ctx, opened->Resolved.Backup.BackupIDInRepository, *target, req.PathPrefix, req.OverwriteExisting,
      !req.SkipDeepCheck);
  // The report names the target as the caller sent it; the checks judged the form that is written.
  report.TargetPath = req.TargetPath;
  if (auto st = opened->Repository->releaseLock(); !st) {
    logger.WithContext(ctx).Warn("das repository liess sich nicht schliessen", {logging::Err("grund", st.error())});
  }
  if (targetRef) *targetRef = std::move(*target);
  return report;
}

std::optional<APIError> restoreHandler::checkOverwriteConfirmation(const Request& r, const restoreRequest& req,
                                                                   const recovery::ValidationReport& report) const {
  if (!req.OverwriteExisting) return std::nullopt;
  auth::User user = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  if (!user.HasPermission(kOverwritePermission)) {
    return NewAPIError(403, ErrorCodePermissionDenied,
                       "Fuer das Ueberschreiben vorhandener Daten fehlt die Berechtigung restores.overwrite.");
  }
  if (!needsOverwriteConfirmation(report)) return std::nullopt;
  if (req.ConfirmOverwrite == req.TargetPath) {
    logger.WithContext(r.Context())
        .Warn("eine wiederherstellung ueberschreibt vorhandene daten",
              {logging::Str("ziel", req.TargetPath), logging::Str("benutzer", user.Username)});
    return std::nullopt;
  }
  APIError err = NewValidationFailedError(
      "Diese Wiederherstellung ueberschreibt vorhandene Daten. Wiederholen Sie zur Bestaetigung den Zielpfad im Feld "
      "confirm_overwrite.");
  err.Details["target_path"] = json::Value(req.TargetPath);
  err.Details["confirm_with"] = json::Value(req.TargetPath);
  return err;
}

void restoreHandler::recordAudit(const Request& r, std::string_view action, const UUID& backupID,
                                 std::map<std::string, json::Value> details) const {
  recordSuccessAudit(auditRecorder.get(), logger, r, action, "backup", backupID, std::move(details));
}

void restoreHandler::handleValidateRestore(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  restoreRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  auto report = runValidation(r.Context(), req, nullptr);
  if (!report) return WriteError(w, r, log, report.error());
  validationResponse resp{.can_proceed = report->CanProceed(),
                          .requires_overwrite_confirmation = needsOverwriteConfirmation(*report),
                          .summary = report->Summary(),
                          .report = std::move(*report)};
  WriteSuccess(w, r, 200, resp);
}

void restoreHandler::handleCreateRestore(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  restoreRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  if (req.TargetPath.empty()) {
    return WriteError(w, r, log, NewValidationFailedError("Es wurde kein Zielverzeichnis angegeben."));
  }
  std::string targetType = req.TargetType.empty() ? std::string(recovery::TargetTypeFilesystem) : req.TargetType;
  if (targetType != recovery::TargetTypeFilesystem && targetType != recovery::TargetTypeOriginalLocation) {
    return WriteError(
        w, r, log,
        withAllowedValues(NewValidationFailedError("Die Zielart ist unbekannt. Zulaessig sind filesystem und original_location."),
                          "target_type",
                          {std::string(recovery::TargetTypeFilesystem), std::string(recovery::TargetTypeOriginalLocation)}));
  }
  std::string targetRef;
  auto report = runValidation(r.Context(), req, &targetRef);
  if (!report) return WriteError(w, r, log, report.error());
  if (auto refused = checkOverwriteConfirmation(r, req, *report)) return WriteError(w, r, log, *refused);
  std::vector<json::Value> blocking;
  const recovery::ValidationFinding* first = nullptr;
  for (const auto& f : report->Findings) {
    if (f.Severity != recovery::SeverityBlocking) continue;
    if (!first) first = &f;
    blocking.push_back(toJSON(f));
  }
  if (first) {
    APIError err = NewValidationFailedError(first->Message);
    err.Details["findings"] = json::Value(std::move(blocking));
    err.Details["summary"] = json::Value(report->Summary());
    return WriteError(w, r, log, err);
  }
  auto backup = catalogStore->GetBackup(r.Context(), req.BackupID);
  auth::User user = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  std::optional<UUID> createdBy;
  if (!user.ID.IsNil()) createdBy = user.ID;
  auto job = restoreStore->CreateRestore(r.Context(),
                                         recovery::NewRestore{.BackupID = req.BackupID,
                                                              .SourceType = "filesystem",
                                                              .TargetType = targetType,
                                                              .TargetRef = targetRef,
                                                              .PathPrefix = req.PathPrefix,
                                                              .OverwriteExisting = req.OverwriteExisting,
                                                              .RestorePermissions = !req.SkipPermissions,
                                                              .VerifyContent = true,
                                                              .ValidationReport = *report,
                                                              .CreatedBy = createdBy});
  if (!job) return WriteError(w, r, log, translateRestoreError(job.error()));
  std::map<std::string, json::Value> details{
      {"target_path", json::Value(req.TargetPath)},
      {"target_type", json::Value(targetType)},
      {"overwrite", json::Value(req.OverwriteExisting)},
      {"path_prefix", json::Value(req.PathPrefix)},
      {"restore_id", json::Value(job->ID.String())},
      {"file_count", json::Value(report->FileCount)},
      {"total_bytes", json::Value(report->TotalBytes)},
      {"deep_checked", json::Value(!req.SkipDeepCheck)}};
  if (backup) details["backup_in_repository"] = json::Value(backup->BackupIDInRepository);
  recordAudit(r, req.OverwriteExisting ? "RESTORE_OVERWRITE_REQUESTED" : "RESTORE_REQUESTED", req.BackupID,
              std::move(details));
  WriteSuccess(w, r, 202, buildRestoreResponse(*job, std::nullopt));
}

void restoreHandler::handleListRestores(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  const int64_t page = positiveQueryNumber(r, "page").value_or(1);
  const int64_t pageSize = recovery::restoreListPageSize(positiveQueryNumber(r, "page_size").value_or(50));
  auto list = restoreStore->ListRestores(r.Context(), page, pageSize);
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
  auto job = restoreStore->GetRestore(r.Context(), *id);
  if (!job) return WriteError(w, r, log, translateRestoreError(job.error()));
  std::optional<recovery::Checkpoint> checkpoint;
  if (auto session = restoreStore->GetActiveSession(r.Context(), *id);
      session && *session && !(*session)->Checkpoint.LastCompletedPath.empty()) {
    checkpoint = (*session)->Checkpoint;
  }
  WriteSuccess(w, r, 200, buildRestoreResponse(*job, checkpoint));
}

void restoreHandler::handleCancelRestore(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBadIdentifier);
  if (!id) return WriteError(w, r, log, id.error());
  auto job = restoreStore->GetRestore(r.Context(), *id);
  if (!job) return WriteError(w, r, log, translateRestoreError(job.error()));
  auth::User user = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  if (auto st = restoreStore->CancelRestore(r.Context(), *id,
                                            "Die Wiederherstellung wurde von " + user.Username + " abgebrochen.");
      !st) {
    return WriteError(w, r, log, translateRestoreError(st.error()));
  }
  recordAudit(r, "RESTORE_CANCELLED", job->BackupID,
              {{"restore_id", json::Value(id->String())}, {"target_path", json::Value(job->TargetRef)}});
  auto reread = restoreStore->GetRestore(r.Context(), *id);
  if (!reread) return WriteError(w, r, log, NewInternalError(reread.error()));
  WriteSuccess(w, r, 200,
               restoreActionResponse{.message = "Der Abbruch wurde vermerkt. Bereits zurueckgeschriebene Daten bleiben "
                                                "am Ziel liegen; der Pruefpunkt erlaubt eine Fortsetzung.",
                                     .restore = buildRestoreResponse(*reread, std::nullopt)});
}

void restoreHandler::handleResumeRestore(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathIdentifier(r, kBadIdentifier);
  if (!id) return WriteError(w, r, log, id.error());
  auto job = restoreStore->GetRestore(r.Context(), *id);
  if (!job) return WriteError(w, r, log, translateRestoreError(job.error()));
  auth::User user = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  if (job->OverwriteExisting && !user.HasPermission(kOverwritePermission)) {
    return WriteError(w, r, log,
                      NewAPIError(403, ErrorCodePermissionDenied,
                                  "Dieser Auftrag ueberschreibt vorhandene Daten. Fuer die Fortsetzung fehlt die "
                                  "Berechtigung restores.overwrite."));
  }
  // The target is judged again: links or registrations may have changed since the job was made.
  if (auto target = checkTarget(r.Context(), job->TargetRef); !target) return WriteError(w, r, log, target.error());
  auto resumed = restoreStore->ResumeRestore(r.Context(), *id);
  if (!resumed) return WriteError(w, r, log, translateRestoreError(resumed.error()));
  std::optional<recovery::Checkpoint> checkpoint;
  if (auto session = restoreStore->GetActiveSession(r.Context(), *id);
      session && *session && !(*session)->Checkpoint.LastCompletedPath.empty()) {
    checkpoint = (*session)->Checkpoint;
  }
  const std::string position = checkpoint ? checkpoint->LastCompletedPath : "";
  recordAudit(r, "RESTORE_RESUMED", job->BackupID,
              {{"restore_id", json::Value(id->String())},
               {"target_path", json::Value(job->TargetRef)},
               {"resume_from", json::Value(position)}});
  std::string message = position.empty()
                            ? std::string("Der Auftrag wurde erneut eingereiht und beginnt von vorn.")
                            : "Der Auftrag wurde erneut eingereiht und setzt nach " + position + " fort.";
  WriteSuccess(w, r, 202,
               restoreActionResponse{.message = std::move(message), .restore = buildRestoreResponse(*resumed, checkpoint)});
}

void registerRestoreRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.RestoreStore || !deps.Catalog || !deps.BackupResolver) return;
  auto handler = std::make_shared<restoreHandler>(
      restoreHandler{.restoreStore = deps.RestoreStore,
                     .catalogStore = deps.Catalog,
                     .backupResolver = deps.BackupResolver,
                     .auditRecorder = deps.AuditRecorder,
                     .targetGuard = recovery::NewTargetGuard(deps.Config.Hardening.RestoreAllowedRoots),
                     .logger = deps.Logger.WithComponent("restores")});
  auto route = [&](std::string_view pattern, const char* permission, Handler h) {
    mux.Handle(pattern, protectedHandler(deps, permission, std::move(h)));
  };
  using H = restoreHandler;
  route("POST /api/v1/restores/validate", "restores.read", bind(handler, &H::handleValidateRestore));
  route("GET /api/v1/restores", "restores.read", bind(handler, &H::handleListRestores));
  route("POST /api/v1/restores", "restores.execute", bind(handler, &H::handleCreateRestore));
  route("GET /api/v1/restores/{id}", "restores.read", bind(handler, &H::handleGetRestore));
  route("POST /api/v1/restores/{id}/cancel", "restores.execute", bind(handler, &H::handleCancelRestore));
  route("POST /api/v1/restores/{id}/resume", "restores.execute", bind(handler, &H::handleResumeRestore));
}

}  // namespace vantrel::httpapi
