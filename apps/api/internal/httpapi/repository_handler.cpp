/*
 * Implements the repository routes: each handler turns the request into one call on
 * repositories::Service and maps the result onto the JSON envelope. A handler that takes an id
 * parses it from the path first and answers 400 before reading the body or calling the service.
 * Bodies are then decoded and checked for required values, and service errors are translated to
 * 404, 409, 422 or 500. The four check routes share writeCheck, which sends a failed service call
 * as an error. A check that completed, even an unreachable one, goes out as 200 with its findings
 * in the body.
 */
#include "httpapi/repository_handler.h"

#include <utility>
#include <vector>

#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

namespace {

// Only a missing repository becomes a client error (404); every other failure is answered as an
// internal error.
APIError translateRepositoryError(const Error& err) {
  if (err.Is(catalog::ErrRepositoryNotFound)) {
    return NewAPIError(404, ErrorCodeNotFound, "Das Repository wurde nicht gefunden.");
  }
  return NewInternalError(err);
}

// Supplies the message parsePathIdentifier returns for an id it cannot parse; the tests show it
// answered as 400.
std::expected<UUID, APIError> parseRepositoryIdentifier(const Request& r) {
  return parsePathIdentifier(r, "Die Kennung des Repositorys ist ungültig.");
}

// Accepts exactly the four states named in the update's error message; the comparison is exact, so
// a different case or surrounding blanks make a value invalid.
bool isRepositoryStatus(std::string_view s) {
  return s == catalog::RepositoryStatusActive || s == catalog::RepositoryStatusReadOnly ||
         s == catalog::RepositoryStatusUnavailable || s == catalog::RepositoryStatusMaintenance;
}

}  // namespace

// accepts_backups is derived from the state, not stored; the tests show active yields true and
// maintenance false.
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

void repositoryHandler::handleListRepositories(ResponseWriter& w, Request& r) const {
  auto list = service->List(r.Context());
  // A failed listing has no cause on the client's side, so it is always a 500.
  if (!list) return WriteError(w, r, logger.WithContext(r.Context()), NewInternalError(list.error()));
  std::vector<repositoryResponse> out;
  out.reserve(list->size());
  for (const auto& repo : *list) out.push_back(buildRepositoryResponse(repo));
  WriteSuccess(w, r, 200, out);
}

void repositoryHandler::handleRegisterRepository(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  registerRepositoryRequest req;
  // Decoding comes first, so a body with an unknown field is a 400 before any value is checked.
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // When both are empty the error names the name field, because the ternary tests name first.
  if (req.name.empty() || req.location.empty()) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Name und Ort des Repositorys sind erforderlich."),
                                req.name.empty() ? "name" : "location", "missing"));
  }
  auto repo = service->Register(r.Context(), req.name, req.location, req.repository_type, AuditActorFrom(r));
  if (!repo) {
    // An unreadable location is answered 422 on the location field. The message carries the
    // service's reason and the command that creates a repository.
    if (repo.error().Is(repositories::ErrRepositoryUnreadable)) {
      return WriteError(w, r, log,
                        withField(NewValidationFailedError(
                                      "Unter " + req.location + " liegt kein lesbares Repository: " +
                                      repo.error().Message() + ". Legen Sie es zuerst mit 'vantrel-repo create' an."),
                                  "location", "invalid_value"));
    }
    // Name and location conflicts are both 409, each carrying its own error's text.
    if (repo.error().Is(catalog::ErrRepositoryNameTaken)) {
      return WriteError(w, r, log,
                        NewAPIError(409, ErrorCodeConflict, std::string(catalog::ErrRepositoryNameTaken.Text())));
    }
    if (repo.error().Is(catalog::ErrRepositoryLocationTaken)) {
      return WriteError(w, r, log,
                        NewAPIError(409, ErrorCodeConflict, std::string(catalog::ErrRepositoryLocationTaken.Text())));
    }
    // Any other service failure is a 500.
    return WriteError(w, r, log, NewInternalError(repo.error()));
  }
  WriteSuccess(w, r, 201, buildRepositoryResponse(*repo));
}

void repositoryHandler::handleGetRepository(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseRepositoryIdentifier(r);
  if (!id) return WriteError(w, r, log, id.error());
  auto repo = service->Get(r.Context(), *id);
  if (!repo) return WriteError(w, r, log, translateRepositoryError(repo.error()));
  WriteSuccess(w, r, 200, buildRepositoryResponse(*repo));
}

void repositoryHandler::handleUpdateRepository(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parseRepositoryIdentifier(r);
  // The id is checked before the body is read, so a bad id with a broken body still yields the id
  // error.
  if (!id) return WriteError(w, r, log, id.error());
  updateRepositoryRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // An unknown state gets a 422 listing the allowed values, without any service call.
  if (!isRepositoryStatus(req.status)) {
    return WriteError(w, r, log,
                      withAllowedValues(NewValidationFailedError(
                                            "Zulässige Zustände sind active, read_only, unavailable und maintenance."),
                                        "status", {"active", "read_only", "unavailable", "maintenance"}));
  }
  // A repository that does not exist surfaces here as 404 through translateRepositoryError.
  auto repo = service->UpdateStatus(r.Context(), *id, catalog::RepositoryStatus(req.status), AuditActorFrom(r));
  if (!repo) return WriteError(w, r, log, translateRepositoryError(repo.error()));
  WriteSuccess(w, r, 200, buildRepositoryResponse(*repo));
}

void repositoryHandler::writeCheck(ResponseWriter& w, Request& r, const UUID& id,
                                   const Result<repositories::CheckResult>& check) const {
  // Only a failed service call becomes an error response; a check that ran is answered 200
  // whatever it found.
  if (!check) return WriteError(w, r, logger.WithContext(r.Context()), translateRepositoryError(check.error()));
  repositoryCheckResponse answer{.repository_id = id,
                                 .reachable = check->Reachable,
                                 .repository_uuid = check->RepositoryUUID,
                                 .details = check->Details};
  // A fault the check found goes into the error field, which OmitEmpty drops when there is none.
  if (check->Fault) answer.error = check->Fault->Message();
  WriteSuccess(w, r, 200, answer);
}

void repositoryHandler::handleTestRepository(ResponseWriter& w, Request& r) const {
  auto id = parseRepositoryIdentifier(r);
  if (!id) return WriteError(w, r, logger.WithContext(r.Context()), id.error());
  writeCheck(w, r, *id, service->Test(r.Context(), *id));
}

void repositoryHandler::handleRepositoryHealth(ResponseWriter& w, Request& r) const {
  auto id = parseRepositoryIdentifier(r);
  if (!id) return WriteError(w, r, logger.WithContext(r.Context()), id.error());
  writeCheck(w, r, *id, service->Health(r.Context(), *id));
}

void repositoryHandler::handleRepositoryIntegrityScan(ResponseWriter& w, Request& r) const {
  auto id = parseRepositoryIdentifier(r);
  if (!id) return WriteError(w, r, logger.WithContext(r.Context()), id.error());
  // The scan is deep unless deep is exactly "false": a missing parameter, "FALSE" or any other
  // value asks for a deep scan.
  writeCheck(w, r, *id, service->IntegrityScan(r.Context(), *id, r.QueryValue("deep") != "false"));
}

void repositoryHandler::handleRebuildCatalog(ResponseWriter& w, Request& r) const {
  auto id = parseRepositoryIdentifier(r);
  if (!id) return WriteError(w, r, logger.WithContext(r.Context()), id.error());
  writeCheck(w, r, *id, service->RebuildCatalog(r.Context(), *id));
}

}  // namespace vantrel::httpapi
