// The wrappers that guard every operator route: AuthenticationMiddleware turns the session access
// token of the "Authorization" header into the authenticated account, RequirePermission demands
// one route permission and records every refusal in the audit trail. Both hold no mutable state;
// the service and the recorder they reference are safe for concurrent use.
//
// Also the small request functions shared with the handlers of every subsystem: the caller from
// the request context, the request's audit data, bearer-token extraction and the 401 refusal.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audit/actor.h"
#include "audit/recorder.h"
#include "auth/service.h"
#include "auth/user.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "httpapi/http.h"
#include "httpserver/response.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

struct RouterDependencies;

// 401 UNAUTHENTICATED with the message; no details, no cause.
APIError newUnauthenticatedError(std::string message);

// The token of "Authorization: Bearer <token>" (scheme in any letter case, blanks around the token
// removed). The error texts stay internal: the wrappers answer with fixed messages.
Result<std::string> extractBearerToken(const Request& r);

// A network-level failure or a failed connection attempt anywhere in the chain.
bool isDatabaseUnavailable(const Error& err);

// The account the authentication wrapper placed into the context, or nothing.
std::optional<auth::User> AuthenticatedUserFromContext(const Context& ctx);
// The session the request's access token belongs to, or nothing.
std::optional<UUID> SessionIDFromContext(const Context& ctx);
// A context carrying the authenticated account and its session.
Context ContextWithAuthentication(const Context& ctx, auth::User user, UUID sessionID);

// The client address as audit events and session rows store it: clientIPAddress without an IPv6
// zone ("fe80::1%eth0" becomes "fe80::1"), since the database's address type has no zones.
std::string auditClientAddress(const Request& r);

// Binds a method of a shared handler record to the Handler form.
template <class H>
Handler bind(std::shared_ptr<H> h, void (H::*method)(ResponseWriter&, Request&) const) {
  return [h = std::move(h), method](ResponseWriter& w, Request& r) { ((*h).*method)(w, r); };
}

// The audit event of an action that the signed-in caller completed on one entity, with the
// request's client address, user agent and correlation id.
audit::Event successAuditEvent(const Request& r, const auth::User& actor, std::string action, std::string entityType,
                               const UUID& entityID, std::map<std::string, json::Value> details);

// Records successAuditEvent of the request's signed-in user (none when nobody is signed in). A
// recorder that fails is logged: the action has happened and its answer stands.
void recordSuccessAudit(audit::Recorder* recorder, const logging::Logger& logger, const Request& r,
                        std::string_view action, std::string_view entityType, const UUID& entityID,
                        std::map<std::string, json::Value> details);

// Client address, user agent and correlation id of the request, for the audit events of the
// identity service.
auth::RequestContext RequestContextFrom(const Request& r);

// The request's signed-in user (none when nobody is signed in) with the client address, user agent
// and correlation id, for the audit events the services record.
audit::Actor AuditActorFrom(const Request& r);

Middleware AuthenticationMiddleware(logging::Logger logger, std::shared_ptr<auth::Service> authService);
Middleware RequirePermission(std::string permission, std::shared_ptr<audit::Recorder> auditRecorder,
                             logging::Logger logger);

// AuthenticationMiddleware around the handler.
Handler authenticatedHandler(const RouterDependencies& deps, Handler handler);
// AuthenticationMiddleware around RequirePermission(permission) around the handler.
Handler protectedHandler(const RouterDependencies& deps, std::string permission, Handler handler);

}  // namespace vantrel::httpapi
