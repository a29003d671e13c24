// The account administration routes under "/api/v1/users". Every route runs behind the
// authentication and permission wrappers, so the acting account is in the request context.
// Changes go through the identity service, which writes their audit events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "auth/service.h"
#include "core/json.h"
#include "httpapi/http.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

struct createUserRequest {
  std::string username;
  std::string email;
  std::string password;
  std::vector<std::string> roles;
};
inline auto JsonFields(const createUserRequest*) {
  // A name like any other: the unique index on usernames holds every one of that length.
  return std::make_tuple(json::Field("username", &createUserRequest::username, json::NameText),
                         json::Field("email", &createUserRequest::email),
                         json::Field("password", &createUserRequest::password),
                         json::Field("roles", &createUserRequest::roles));
}

// A missing key or null leaves its field unchanged; "roles": [] removes every role.
struct updateUserRequest {
  std::optional<std::string> email;
  std::optional<std::string> status;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> roles;
};
inline auto JsonFields(const updateUserRequest*) {
  return std::make_tuple(json::Field("email", &updateUserRequest::email),
                         json::Field("status", &updateUserRequest::status),
                         json::Field("password", &updateUserRequest::password),
                         json::Field("roles", &updateUserRequest::roles));
}

// Serves all requests at once; holds only references.
struct userHandler {
  std::shared_ptr<auth::Service> authService;
  logging::Logger logger;

  void handleListUsers(ResponseWriter& w, Request& r) const;
  void handleCreateUser(ResponseWriter& w, Request& r) const;
  void handleGetUser(ResponseWriter& w, Request& r) const;
  void handleUpdateUser(ResponseWriter& w, Request& r) const;
  void handleDeleteUser(ResponseWriter& w, Request& r) const;
  void handleDisableUserMFA(ResponseWriter& w, Request& r) const;
};

}  // namespace vantrel::httpapi
