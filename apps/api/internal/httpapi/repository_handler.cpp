#include "httpapi/repository_handler.h"

#include <utility>

#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "repository/health.h"
#include "repository/scan.h"

namespace vantrel::httpapi {

namespace {

constexpr Duration kInspectionOpenTimeout = std::chrono::seconds(30);

APIError translateRepositoryError(const Error& err) {
  if (err.Is(catalog::ErrRepositoryNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Das Repository wurde nicht gefunden.");
  }
  return NewInternalError(err);
}

std::expected<UUID, APIError> parseRepositoryIdentifier(const Request& r) {
  return parsePathIdentifier(r, "Die Kennung des Repositorys ist ungültig.");
}

bool isRepositoryStatus(std::string_view s) {
  return s == catalog::RepositoryStatusActive || s == catalog::RepositoryStatusReadOnly ||
         s == catalog::RepositoryStatusUnavailable || s == catalog::RepositoryStatusMaintenance;
}

}  // namespace

repositoryResponse buildRepositoryResponse(const catalog::Repository& repo) {
  return repositoryResponse{.id = repo.ID,
                            .name = repo.Name,
                            .repository_type = repo.RepositoryType,
                            .location = repo.Location,
                            .status = repo.Status,
                            .accepts_backups = repo.Status.AcceptsWrites(),
                            .hardened = repo.Hardened,
                            .created_at = repo.CreatedAt};
}

Result<std::shared_ptr<repository::LocalRepository>> repositoryHandler::openRepositoryForInspection(
    const Context& ctx, const std::string& location) const {
  auto [bounded, cancel] = WithTimeout(ctx, kInspectionOpenTimeout);
  auto repo = repository::Open(bounded, location, true, logger);
  cancel();
  return repo;
}

void repositoryHandler::recordAudit(const Request& r, std::string_view action,
                                    std::map<std::string, json::Value> details, const UUID& entityID) const {
  recordSuccessAudit(auditRecorder.get(), logger, r, action, "repository", entityID, std::move(details));
}

void repositoryHandler::handleRegisterRepository(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  registerRepositoryRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  if (req.name.empty() || req.location.empty()) {
    return WriteError(w, r, log, NewValidationFailedError("Name und Ort des Repositorys sind erforderlich."));
  }
  auto opened = openRepositoryForInspection(r.Context(), req.location);
  if (!opened) {
    return WriteError(w, r, log,
                      NewValidationFailedError("Unter " + req.location + " liegt kein lesbares Repository: " +
                                               opened.error().Message() +
                                               ". Legen Sie es zuerst mit 'vantrel-repo create' an."));
  }
  repository::Descriptor descriptor = (*opened)->Descriptor();
  if (Status st = (*opened)->ReleaseLock(); !st) {
    log.Warn("das geprüfte repository liess sich nicht schliessen", {logging::Err("grund", st.error())});
  }
  auto repo = store->RegisterRepository(
      r.Context(), catalog::RepositoryRegistration{.Name = req.name,
                                                .RepositoryType = req.repository_type.empty() ? "local" : req.repository_type,
                                                .Location = req.location,
                                                .Status = catalog::RepositoryStatusActive,
                                                .Hardened = descriptor.Immutable,
                                                .RepositoryUUID = descriptor.RepositoryID});
  if (!repo) {
    if (repo.error().Is(catalog::ErrRepositoryNameTaken)) {
      return WriteError(w, r, log,
                        NewAPIError(409, ErrorCodeConflict, std::string(catalog::ErrRepositoryNameTaken.Text())));
    }
    if (repo.error().Is(catalog::ErrRepositoryLocationTaken)) {
      return WriteError(w, r, log,
                        NewAPIError(409, ErrorCodeConflict, std::string(catalog::ErrRepositoryLocationTaken.Text())));
    }
    return WriteError(w, r, log, NewInternalError(repo.error()));
  }
  recordAudit(r, "REPOSITORY_REGISTERED",
              {{"name", json::Value(repo->Name)},
               {"location", json::Value(repo->Location)},
               {"hardened", json::Value(repo->Hardened)}},
              repo->ID);
  WriteSuccess(w, r, 201, buildRepositoryResponse(*repo));
}

void repositoryHandler::handleGetRepository(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseRepositoryIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  auto repo = store->GetRepository(r.Context(), *id);
  if (!repo) return WriteError(w, r, log, translateRepositoryError(repo.error()));
  WriteSuccess(w, r, 200, buildRepositoryResponse(*repo));
}

void repositoryHandler::handleUpdateRepository(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseRepositoryIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  updateRepositoryRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  if (!isRepositoryStatus(req.status)) {
    return WriteError(w, r, log,
                      withAllowedValues(NewValidationFailedError(
                                            "Zulässige Zustände sind active, read_only, unavailable und maintenance."),
                                        "status", {"active", "read_only", "unavailable", "maintenance"}));
  }
  auto repo = store->UpdateRepositoryStatus(r.Context(), *id, catalog::RepositoryStatus(req.status));
  if (!repo) return WriteError(w, r, log, translateRepositoryError(repo.error()));
  recordAudit(r, "REPOSITORY_STATUS_CHANGED", {{"status", json::Value(req.status)}}, repo->ID);
  WriteSuccess(w, r, 200, buildRepositoryResponse(*repo));
}

void repositoryHandler::runRepositoryCheck(ResponseWriter& w, Request& r, const repositoryCheck& check) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseRepositoryIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  auto registration = store->GetRepository(r.Context(), *id);
  if (!registration) return WriteError(w, r, log, translateRepositoryError(registration.error()));
  auto opened = openRepositoryForInspection(r.Context(), registration->Location);
  if (!opened) {
    return WriteSuccess(w, r, 200,
                        repositoryCheckResponse{.repository_id = *id, .reachable = false,
                                                .error = opened.error().Message()});
  }
  // A check that outlasts the write time-out could not be answered any more; it stops then.
  Context checkContext = r.Context();
  CancelFunc cancel = [] {};
  if (writeTimeout > Duration::zero()) std::tie(checkContext, cancel) = WithTimeout(r.Context(), writeTimeout);
  repositoryCheckResult result = check(checkContext, **opened, *registration, r);
  cancel();
  repositoryCheckResponse answer{.repository_id = *id,
                                 .reachable = !result.error.has_value(),
                                 .repository_uuid = (*opened)->Descriptor().RepositoryID,
                                 .details = std::move(result.details)};
  if (result.error) answer.error = result.error->Message();
  WriteSuccess(w, r, 200, answer);
  if (Status st = (*opened)->ReleaseLock(); !st) {
    log.Warn("das repository liess sich nicht schliessen", {logging::Err("grund", st.error())});
  }
}

void repositoryHandler::handleTestRepository(ResponseWriter& w, Request& r) const {
  runRepositoryCheck(w, r, [](const Context&, repository::LocalRepository& repo, const catalog::Repository& reg,
                              const Request&) {
    repository::Descriptor d = repo.Descriptor();
    repositoryCheckResult result;
    result.details = std::map<std::string, json::Value>{{"repository_uuid", json::Value(d.RepositoryID)},
                                                        {"format_version", json::Value(d.FormatVersion)},
                                                        {"hardened", json::Value(d.Immutable)}};
    if (!reg.RepositoryUUID.empty() && reg.RepositoryUUID != d.RepositoryID) {
      (*result.details)["identity_mismatch"] = json::Value(true);
      result.error = Error("das repository unter diesem pfad ist nicht mehr dasselbe (erwartet " + reg.RepositoryUUID +
                           ", vorgefunden " + d.RepositoryID + ")");
    }
    return result;
  });
}

void repositoryHandler::handleRepositoryHealth(ResponseWriter& w, Request& r) const {
  runRepositoryCheck(w, r, [](const Context& ctx, repository::LocalRepository& repo, const catalog::Repository&,
                              const Request&) {
    repository::HealthReport h = repo.Health(ctx);
    repositoryCheckResult result;
    result.details = std::map<std::string, json::Value>{
        {"status", json::Value(h.Status)},
        {"message", json::Value(h.Message)},
        {"recommended_action", json::Value(h.RecommendedAction)},
        {"backup_count", json::Value(static_cast<int64_t>(h.BackupCount))},
        {"capacity_bytes", json::Value(h.CapacityBytes)},
        {"used_bytes", json::Value(h.UsedBytes)},
        {"free_bytes", json::Value(h.FreeBytes)},
        {"used_percentage", json::Value(h.UsedPercentage())},
        {"latency_ms", json::Value(h.LatencyMilliseconds)}};
    return result;
  });
}

void repositoryHandler::handleRepositoryIntegrityScan(ResponseWriter& w, Request& r) const {
  runRepositoryCheck(w, r, [](const Context& ctx, repository::LocalRepository& repo, const catalog::Repository&,
                              const Request& req) {
    bool deep = req.QueryValue("deep") != "false";
    repositoryCheckResult result;
    auto scan = repo.Scan(ctx, deep, nullptr);
    if (!scan) {
      result.error = scan.error();
      return result;
    }
    json::Value affected;  // null when none
    if (!scan->AffectedBackupIDs.empty()) {
      json::Value::Array ids;
      for (const auto& id : scan->AffectedBackupIDs) ids.emplace_back(id);
      affected = json::Value(std::move(ids));
    }
    bool healthy = scan->MissingChunks == 0 && scan->CorruptedChunks == 0 && scan->AffectedBackupIDs.empty();
    result.details = std::map<std::string, json::Value>{
        {"verified_chunk_contents", json::Value(scan->VerifiedChunkContents)},
        {"backups_checked", json::Value(static_cast<int64_t>(scan->BackupsChecked))},
        {"backups_healthy", json::Value(static_cast<int64_t>(scan->BackupsHealthy))},
        {"chunks_checked", json::Value(scan->ChunksChecked)},
        {"missing_chunks", json::Value(scan->MissingChunks)},
        {"corrupted_chunks", json::Value(scan->CorruptedChunks)},
        {"orphaned_chunks", json::Value(scan->OrphanedChunks)},
        {"healthy", json::Value(healthy)},
        {"summary", json::Value(scan->Summary())},
        {"affected_backup_ids", std::move(affected)}};
    return result;
  });
}

void repositoryHandler::handleRebuildCatalog(ResponseWriter& w, Request& r) const {
  runRepositoryCheck(w, r, [](const Context& ctx, repository::LocalRepository& repo, const catalog::Repository&,
                              const Request&) {
    repositoryCheckResult result;
    auto catalog = repo.RebuildCatalog(ctx);
    if (!catalog) {
      result.error = catalog.error();
      return result;
    }
    result.details = std::map<std::string, json::Value>{
        {"backups_in_catalog", json::Value(static_cast<int64_t>(catalog->Entries.size()))}};
    return result;
  });
}

}  // namespace vantrel::httpapi
