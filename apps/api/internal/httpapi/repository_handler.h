// The repository routes under "/api/v1/repositories": registration, reading and state changes,
// and four checks that open the registered directory read-only (an identity test, a health
// check, an integrity scan and a catalog rebuild). Each route calls one operation of
// repositories::Service. Every route runs behind the authentication and permission wrappers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "core/json.h"
#include "core/time.h"
#include "httpapi/http.h"
#include "catalog/store.h"
#include "logging/logger.h"
#include "repositories/service.h"

namespace vantrel::httpapi {

// The wire form of a catalogued repository, filled by buildRepositoryResponse. It has no
// repository_uuid field, so registration answers never show one.
struct repositoryResponse {
  UUID id{};
  std::string name{};
  std::string repository_type{};
  std::string location{};
  std::string status{};
  bool accepts_backups = false;
  bool hardened = false;
  Time created_at{};
};
inline auto JsonFields(const repositoryResponse*) {
  using R = repositoryResponse;
  return std::make_tuple(json::Field("id", &R::id), json::Field("name", &R::name),
                         json::Field("repository_type", &R::repository_type), json::Field("location", &R::location),
                         json::Field("status", &R::status), json::Field("accepts_backups", &R::accepts_backups),
                         json::Field("hardened", &R::hardened), json::Field("created_at", &R::created_at));
}
repositoryResponse buildRepositoryResponse(const catalog::Repository& repo);

// The body of every check route: error holds the check's fault text and details the check's own
// findings.
struct repositoryCheckResponse {
  UUID repository_id{};
  bool reachable = false;
  std::string repository_uuid{};
  std::string error{};
  std::optional<std::map<std::string, json::Value>> details{};
};
// repository_uuid, error and details are left out when empty, so a check without findings answers
// with no details key at all.
inline auto JsonFields(const repositoryCheckResponse*) {
  using R = repositoryCheckResponse;
  return std::make_tuple(json::Field("repository_id", &R::repository_id), json::Field("reachable", &R::reachable),
                         json::Field("repository_uuid", &R::repository_uuid, json::OmitEmpty),
                         json::Field("error", &R::error, json::OmitEmpty),
                         json::Field("details", &R::details, json::OmitEmpty));
}

// An absent key leaves its field empty, which the handler treats as missing for name and location.
struct registerRepositoryRequest {
  std::string name{};
  std::string location{};
  std::string repository_type{};
};
inline auto JsonFields(const registerRepositoryRequest*) {
  return std::make_tuple(json::Field("name", &registerRepositoryRequest::name, json::NameText),
                         json::Field("location", &registerRepositoryRequest::location),
                         json::Field("repository_type", &registerRepositoryRequest::repository_type));
}

// status arrives as free text and is checked against the four states by the handler, not by the
// decoder.
struct updateRepositoryRequest {
  std::string status{};
};
inline auto JsonFields(const updateRepositoryRequest*) {
  return std::make_tuple(json::Field("status", &updateRepositoryRequest::status));
}

// Serves all requests at once; holds only shared references.
struct repositoryHandler {
  // Shared by all concurrent requests; the handler only calls it.
  std::shared_ptr<repositories::Service> service;
  logging::Logger logger;

  void handleListRepositories(ResponseWriter& w, Request& r) const;
  void handleRegisterRepository(ResponseWriter& w, Request& r) const;
  void handleGetRepository(ResponseWriter& w, Request& r) const;
  void handleUpdateRepository(ResponseWriter& w, Request& r) const;
  void handleTestRepository(ResponseWriter& w, Request& r) const;
  void handleRepositoryHealth(ResponseWriter& w, Request& r) const;
  void handleRepositoryIntegrityScan(ResponseWriter& w, Request& r) const;
  void handleRebuildCatalog(ResponseWriter& w, Request& r) const;

  // Common answer of the test, health, integrity-scan and rebuild routes, given the repository id
  // and that route's check result.
  void writeCheck(ResponseWriter& w, Request& r, const UUID& id, const Result<repositories::CheckResult>& check) const;
};

}  // namespace vantrel::httpapi
