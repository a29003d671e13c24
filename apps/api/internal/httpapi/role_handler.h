// The role routes and the permission catalogue. Reads go to the identity store; each change is one
// operation of auth::Service, which records its audit event after the change is stored.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/repository.h"
#include "auth/service.h"
#include "auth/user.h"
#include "core/json.h"
#include "core/uuid.h"
#include "httpapi/http.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

// For an update, a missing or null "permissions" leaves the permissions unchanged; "name" is
// accepted there and ignored, since a role's name never changes.
struct roleRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> permissions;
};
inline auto JsonFields(const roleRequest*) {
  return std::make_tuple(json::Field("name", &roleRequest::name, json::NameText),
                         json::Field("description", &roleRequest::description),
                         json::Field("permissions", &roleRequest::permissions));
}

// Serves all requests at once; holds only references.
struct roleHandler {
  std::shared_ptr<auth::Repository> repository;  // the reads
  std::shared_ptr<auth::Service> authService;   // the changes
  logging::Logger logger;

  void handleListRoles(ResponseWriter& w, Request& r) const;
  void handleGetRole(ResponseWriter& w, Request& r) const;
  void handleCreateRole(ResponseWriter& w, Request& r) const;
  void handleUpdateRole(ResponseWriter& w, Request& r) const;
  void handleDeleteRole(ResponseWriter& w, Request& r) const;
  void handleListPermissions(ResponseWriter& w, Request& r) const;
};

}  // namespace vantrel::httpapi
