/*
 * Turns each account administration request into one call on the identity service or its
 * repository and writes either the result or a translated error as JSON. Listing and single
 * lookups go straight to the repository. Create, update, delete and MFA reset go through the
 * service, which receives the acting account from the request context along with the request's
 * context details. Each handler checks its path id, query or body first and stops at the first
 * failure, so the service only ever sees parsed input.
 */
#include "httpapi/user_handler.h"
#include "auth/user_json.h"

#include <map>
#include <utility>

#include "httpapi/auth_handler.h"
#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

namespace {

// The wrappers in front guarantee the caller; an empty account only reaches a handler that was
// registered without them.
auth::User administeringUser(const Request& r) { return AuthenticatedUserFromContext(r.Context()).value_or(auth::User{}); }

}  // namespace

void userHandler::handleListUsers(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  Pagination p = parsePagination(r);
  auto search = queryText(r, "search");
  if (!search) return WriteError(w, r, log, search.error());
  // An unreadable search text was already refused above. The repository gets the page and page
  // size that parsePagination settled on, and the total it returns feeds the pagination envelope.
  auto list = authService->repository().ListUsers(r.Context(), *search, p.page, p.page_size);
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WritePaginatedSuccess(w, r, list->Users, p.page, p.page_size, list->Total);
}

void userHandler::handleCreateUser(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  createUserRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  auth::CreateUserInput input{.Username = std::move(req.username),
                              .Email = std::move(req.email),
                              .Password = std::move(req.password),
                              .Roles = std::move(req.roles)};
  // Checks on the username, email, password and roles are left to the service, and its refusals
  // map through translateAuthError. A body that fails to decode stops at decodeJSONBody before any
  // service call.
  auto user = authService->CreateUser(r.Context(), input, administeringUser(r), RequestContextFrom(r));
  if (!user) return WriteError(w, r, log, translateAuthError(user.error()));
  WriteSuccess(w, r, 201, *user);
}

void userHandler::handleGetUser(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  auto user = authService->repository().FindUserByID(r.Context(), *id);
  if (!user) return WriteError(w, r, log, translateAuthError(user.error()));
  WriteSuccess(w, r, 200, *user);
}

void userHandler::handleUpdateUser(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  updateUserRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // Only a present status is checked here; a missing or null status passes as unset. For example,
  // "status": "deleted" is refused with the three allowed values listed under "status", and the
  // service is never reached.
  if (req.status && *req.status != auth::UserStatusActive && *req.status != auth::UserStatusDisabled &&
      *req.status != auth::UserStatusLocked) {
    return WriteError(w, r, log,
                      withAllowedValues(NewValidationFailedError("Der Status muss active, disabled oder locked sein."),
                                        "status",
                                        {std::string(auth::UserStatusActive), std::string(auth::UserStatusDisabled),
                                         std::string(auth::UserStatusLocked)}));
  }
  auth::UpdateUserInput input{.Email = std::move(req.email),
                              .Status = std::move(req.status),
                              .Password = std::move(req.password),
                              .Roles = std::move(req.roles)};
  auto user = authService->UpdateUser(r.Context(), *id, input, administeringUser(r), RequestContextFrom(r));
  if (!user) return WriteError(w, r, log, translateAuthError(user.error()));
  WriteSuccess(w, r, 200, *user);
}

void userHandler::handleDeleteUser(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  // Success carries no body, so the answer is 204 with nullptr.
  if (Status st = authService->DeleteUser(r.Context(), *id, administeringUser(r), RequestContextFrom(r)); !st) {
    return WriteError(w, r, log, translateAuthError(st.error()));
  }
  WriteSuccess(w, r, 204, nullptr);
}

void userHandler::handleDisableUserMFA(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  if (Status st = authService->DisableMFA(r.Context(), *id, administeringUser(r), RequestContextFrom(r)); !st) {
    return WriteError(w, r, log, translateAuthError(st.error()));
  }
  // Answers with the resulting flag rather than the account, so after the reset a client sees
  // {"mfa_enabled": false}.
  WriteSuccess(w, r, 200, std::map<std::string, bool>{{"mfa_enabled", false}});
}

}  // namespace vantrel::httpapi
