/*
 * Serves the role routes and the permission catalogue over HTTP. Reads of roles and permissions go
 * straight to the repository, while create, update and delete go through authService together with
 * the acting user and the request context. Each handler follows the same order: parse the path
 * identifier, then decode the body, then call the store or service, then write the result. It
 * returns at the first failure through WriteError, using a logger bound to the request context.
 */
#include "httpapi/role_handler.h"
#include "auth/user_json.h"

#include <utility>

#include "httpapi/auth_handler.h"
#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

namespace {

// The wrappers in front guarantee the caller.
auth::User actingUser(const Request& r) { return AuthenticatedUserFromContext(r.Context()).value_or(auth::User{}); }

}  // namespace

// A repository failure on a list read is always reported as an internal error, not passed through
// translateAuthError.
void roleHandler::handleListRoles(ResponseWriter& w, Request& r) const {
  auto roles = repository->ListRoles(r.Context());
  if (!roles) return WriteError(w, r, logger.WithContext(r.Context()), NewInternalError(roles.error()));
  WriteSuccess(w, r, 200, *roles);
}

void roleHandler::handleGetRole(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  // An identifier that is not a UUID is refused here with the error from parsePathUUID, before the
  // store is touched.
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  auto role = repository->FindRoleByID(r.Context(), *id);
  // Store errors such as an unknown role are mapped by translateAuthError, so a missing role is
  // not answered as an internal error.
  if (!role) return WriteError(w, r, log, translateAuthError(role.error()));
  WriteSuccess(w, r, 200, *role);
}

void roleHandler::handleCreateRole(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  roleRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // Only a create checks the name; an update accepts whatever name the body carries.
  if (req.name.empty()) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Der Rollenname ist erforderlich."), "name", "missing"));
  }
  // An absent array and an empty array are both refused, so every new role starts with at least
  // one permission.
  if (!req.permissions || req.permissions->empty()) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Es muss mindestens eine Berechtigung zugeordnet werden."),
                                "permissions", "missing"));
  }
  // An absent description is passed to the service as an empty string.
  auto role = authService->CreateRole(r.Context(), req.name, req.description.value_or(""), *req.permissions,
                                      actingUser(r), RequestContextFrom(r));
  if (!role) return WriteError(w, r, log, translateAuthError(role.error()));
  WriteSuccess(w, r, 201, *role);
}

void roleHandler::handleUpdateRole(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  roleRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // Description and permissions stay optional here, so an update can leave either of them
  // unchanged by omitting it; the body is not checked before the service call.
  auto role = authService->UpdateRole(r.Context(), *id, req.description, req.permissions, actingUser(r),
                                      RequestContextFrom(r));
  if (!role) return WriteError(w, r, log, translateAuthError(role.error()));
  WriteSuccess(w, r, 200, *role);
}

void roleHandler::handleDeleteRole(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  if (Status st = authService->DeleteRole(r.Context(), *id, actingUser(r), RequestContextFrom(r)); !st) {
    return WriteError(w, r, log, translateAuthError(st.error()));
  }
  // Success is answered with 204 and a null payload.
  WriteSuccess(w, r, 204, nullptr);
}

void roleHandler::handleListPermissions(ResponseWriter& w, Request& r) const {
  auto permissions = repository->ListPermissions(r.Context());
  if (!permissions) {
    return WriteError(w, r, logger.WithContext(r.Context()), NewInternalError(permissions.error()));
  }
  WriteSuccess(w, r, 200, *permissions);
}

}  // namespace vantrel::httpapi
