#include "httpapi/role_handler.h"

#include <utility>

#include "httpapi/auth_handler.h"
#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

namespace {

json::Value namesValue(const std::vector<std::string>& names) {
  json::Value::Array items;
  items.reserve(names.size());
  for (const auto& n : names) items.emplace_back(n);
  return json::Value(std::move(items));
}

}  // namespace

void roleHandler::recordRoleAudit(const Request& r, std::string action, std::map<std::string, json::Value> details,
                                  const UUID& roleID, const auth::User& actor) const {
  audit::Event event = successAuditEvent(r, actor, action, "role", roleID, std::move(details));
  if (Status st = auditRecorder->Record(r.Context(), event); !st) {
    logger.WithContext(r.Context())
        .Error("rollenänderung konnte nicht protokolliert werden",
               {logging::Str("action", action), logging::Err(st.error())});
  }
}

void roleHandler::handleListRoles(ResponseWriter& w, Request& r) const {
  auto roles = repository->ListRoles(r.Context());
  if (!roles) return WriteError(w, r, logger.WithContext(r.Context()), NewInternalError(roles.error()));
  WriteSuccess(w, r, 200, *roles);
}

void roleHandler::handleGetRole(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  auto role = repository->FindRoleByID(r.Context(), *id);
  if (!role) return WriteError(w, r, log, translateAuthError(role.error()));
  WriteSuccess(w, r, 200, *role);
}

void roleHandler::handleCreateRole(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  roleRequest req;
  if (auto bad = decodeJSONBody(r, req, NulText::kJudgedByRoute)) return WriteError(w, r, log, *bad);
  if (req.name.empty()) return WriteError(w, r, log, NewValidationFailedError("Der Rollenname ist erforderlich."));
  if (!req.permissions || req.permissions->empty()) {
    return WriteError(w, r, log, NewValidationFailedError("Es muss mindestens eine Berechtigung zugeordnet werden."));
  }
  auto id = repository->CreateRole(r.Context(), req.name, req.description.value_or(""), *req.permissions);
  if (!id) return WriteError(w, r, log, translateAuthError(id.error()));
  recordRoleAudit(r, "ROLE_CREATED", {{"name", json::Value(req.name)}, {"berechtigungen", namesValue(*req.permissions)}},
                  *id, AuthenticatedUserFromContext(r.Context()).value_or(auth::User{}));
  auto role = repository->FindRoleByID(r.Context(), *id);
  if (!role) return WriteError(w, r, log, NewInternalError(role.error()));
  WriteSuccess(w, r, 201, *role);
}

void roleHandler::handleUpdateRole(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  roleRequest req;
  if (auto bad = decodeJSONBody(r, req, NulText::kJudgedByRoute)) return WriteError(w, r, log, *bad);
  if (Status st = repository->UpdateRole(r.Context(), *id, req.description, req.permissions); !st) {
    return WriteError(w, r, log, translateAuthError(st.error()));
  }
  recordRoleAudit(r, "ROLE_UPDATED",
                  {{"berechtigungen", req.permissions ? namesValue(*req.permissions) : json::Value()}}, *id,
                  AuthenticatedUserFromContext(r.Context()).value_or(auth::User{}));
  auto role = repository->FindRoleByID(r.Context(), *id);
  if (!role) return WriteError(w, r, log, NewInternalError(role.error()));
  WriteSuccess(w, r, 200, *role);
}

void roleHandler::handleDeleteRole(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  if (Status st = repository->DeleteRole(r.Context(), *id); !st) {
    return WriteError(w, r, log, translateAuthError(st.error()));
  }
  recordRoleAudit(r, "ROLE_DELETED", {}, *id, AuthenticatedUserFromContext(r.Context()).value_or(auth::User{}));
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
