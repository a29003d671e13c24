/*
 * Holds the authentication and permission middleware and the helpers handlers use to learn who is
 * calling. AuthenticationMiddleware resolves the Bearer token through auth::Service and stores the
 * user and session ID in the request context. RequirePermission and the handlers read them back
 * from there. Denied permissions are recorded as audit events. The audit-event, actor and
 * request-context builders share one way of extracting the client address, user agent and
 * correlation ID.
 */
#include "httpapi/auth_middleware.h"

#include <utility>

#include "core/text.h"
#include "database/errors.h"
#include "httpapi/router.h"
#include "httpserver/middleware.h"

namespace vantrel::httpapi {

namespace {

// Keys of their own type, so no other component can read or overwrite these values by accident.
struct authenticatedUserContextKeyType {
  ContextKey<auth::User> key;
};
struct sessionContextKeyType {
  ContextKey<UUID> key;
};
// Values are both stored and read through these single instances.
const authenticatedUserContextKeyType authenticatedUserContextKey;
const sessionContextKeyType sessionContextKey;

constexpr std::string_view kLoginRequired = "Für diesen Zugriff ist eine Anmeldung erforderlich.";

}  // namespace

APIError newUnauthenticatedError(std::string message) {
  return NewAPIError(401, ErrorCodeUnauthenticated, std::move(message));
}

// The scheme is matched case-insensitively and the rest is trimmed. For example, "bearer abc "
// yields "abc". "Bearer    " has more than seven characters but trims to empty, which is an error.
// "Bearer " alone is exactly seven characters and is reported as a wrong scheme.
Result<std::string> extractBearerToken(const Request& r) {
  std::string value = r.Header.Get("Authorization");
  if (value.empty()) return Fail(Error("kein authorization-header vorhanden"));
  if (value.size() > 7 && AsciiToLower(std::string_view(value).substr(0, 7)) == "bearer ") {
    std::string token(TrimSpace(std::string_view(value).substr(7)));
    if (token.empty()) return Fail(Error("das token ist leer"));
    return token;
  }
  return Fail(Error("das authorization-schema ist nicht Bearer"));
}

bool isDatabaseUnavailable(const Error& err) { return database::IsDatabaseUnavailable(err); }

// Returns a copy, so callers cannot change what is stored in the context.
std::optional<auth::User> AuthenticatedUserFromContext(const Context& ctx) {
  const auth::User* user = ctx.Value(authenticatedUserContextKey.key);
  if (!user) return std::nullopt;
  return *user;
}

std::optional<UUID> SessionIDFromContext(const Context& ctx) {
  const UUID* id = ctx.Value(sessionContextKey.key);
  if (!id) return std::nullopt;
  return *id;
}

// Stores both values together; the middleware is the only place here that calls it.
Context ContextWithAuthentication(const Context& ctx, auth::User user, UUID sessionID) {
  return ctx.WithValue(authenticatedUserContextKey.key, std::move(user))
      .WithValue(sessionContextKey.key, sessionID);
}

std::string auditClientAddress(const Request& r) {
  std::string addr = clientIPAddress(r);
  // Only an IPv6 literal carries a zone; anything else is passed on as it is.
  size_t percent = addr.find('%');
  // For example, "fe80::1%eth0" becomes "fe80::1". A '%' with no colon before it is kept, because
  // find(':') is then npos or lies after the '%'.
  if (percent != std::string::npos && addr.find(':') < percent) addr.resize(percent);
  return addr;
}

audit::Event successAuditEvent(const Request& r, const auth::User& actor, std::string action, std::string entityType,
                               const UUID& entityID, std::map<std::string, json::Value> details) {
  return audit::Event{
      .UserID = actor.ID,
      .ActorUsername = actor.Username,
      .Action = std::move(action),
      .EntityType = std::move(entityType),
      .EntityID = entityID,
      .Result = std::string(audit::ResultSuccess),
      .IPAddress = auditClientAddress(r),
      .UserAgent = r.Header.Get("User-Agent"),
      .Details = std::move(details),
      .CorrelationID = logging::CorrelationIDFromContext(r.Context()).value_or(""),
  };
}

// Does nothing without a recorder. A failed write is only logged, so the request that caused the
// event still succeeds.
void recordSuccessAudit(audit::Recorder* recorder, const logging::Logger& logger, const Request& r,
                        std::string_view action, std::string_view entityType, const UUID& entityID,
                        std::map<std::string, json::Value> details) {
  if (recorder == nullptr) return;
  const auth::User actor = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  audit::Event event =
      successAuditEvent(r, actor, std::string(action), std::string(entityType), entityID, std::move(details));
  // Without an authenticated caller, the actor's ID is nil, and the event records no user rather
  // than a nil UUID.
  if (actor.ID.IsNil()) event.UserID.reset();
  if (Status st = recorder->Record(r.Context(), event); !st) {
    logger.WithContext(r.Context())
        .Error("das auditereignis konnte nicht geschrieben werden",
               {logging::Str("aktion", action), logging::Err("grund", st.error())});
  }
}

auth::RequestContext RequestContextFrom(const Request& r) {
  return auth::RequestContext{
      .IPAddress = auditClientAddress(r),
      .UserAgent = r.Header.Get("User-Agent"),
      .CorrelationID = logging::CorrelationIDFromContext(r.Context()).value_or(""),
  };
}

// Applies the same rule as recordSuccessAudit: a nil ID becomes an absent user.
audit::Actor AuditActorFrom(const Request& r) {
  const auth::User user = AuthenticatedUserFromContext(r.Context()).value_or(auth::User{});
  return audit::Actor{
      .UserID = user.ID.IsNil() ? std::nullopt : std::optional<UUID>(user.ID),
      .Username = user.Username,
      .IPAddress = auditClientAddress(r),
      .UserAgent = r.Header.Get("User-Agent"),
      .CorrelationID = logging::CorrelationIDFromContext(r.Context()).value_or(""),
  };
}

// Returns a wrapper that rejects a missing or malformed Bearer header with 401 before the service
// is asked. Otherwise it calls next with a request whose context carries the authenticated user
// and session ID.
Middleware AuthenticationMiddleware(logging::Logger logger, std::shared_ptr<auth::Service> authService) {
  return [logger = std::move(logger), authService = std::move(authService)](Handler next) -> Handler {
    return [logger, authService, next = std::move(next)](ResponseWriter& w, Request& r) {
      logging::Logger log = logger.WithContext(r.Context());
      auto token = extractBearerToken(r);
      if (!token) {
        WriteError(w, r, log, newUnauthenticatedError(std::string(kLoginRequired)));
        return;
      }
      auto authenticated = authService->Authenticate(r.Context(), *token);
      if (!authenticated) {
        const Error& err = authenticated.error();
        // A disabled account gets its own message. A timeout or an unreachable database gives 503
        // and an error log, so an outage is not reported as an expired session. Every other
        // failure is answered as an expired session.
        if (err.Is(auth::ErrAccountDisabled)) {
          WriteError(w, r, log,
                     newUnauthenticatedError("Das Konto ist nicht mehr aktiv. Bitte an die Administration wenden."));
        } else if (err.Is(ErrDeadlineExceeded) || isDatabaseUnavailable(err)) {
          log.Error("die anmeldung liess sich nicht pruefen", {logging::Str("grund", err.Message())});
          WriteError(w, r, log,
                     NewServiceUnavailableError("Die Anmeldung lässt sich derzeit nicht prüfen: Die Datenbank ist "
                                                "nicht erreichbar. Das ist kein Problem Ihrer Sitzung."));
        } else {
          WriteError(w, r, log, newUnauthenticatedError("Die Sitzung ist abgelaufen. Bitte erneut anmelden."));
        }
        return;
      }
      auto& [user, sessionID] = *authenticated;
      // The inner handler gets a new request carrying the enriched context; r itself keeps its
      // original context.
      Request inner = r.WithContext(ContextWithAuthentication(r.Context(), std::move(user), sessionID));
      next(w, inner);
    };
  };
}

// Expects AuthenticationMiddleware to have run first. Without a user in the context it logs that
// case as an error and answers 401.
Middleware RequirePermission(std::string permission, std::shared_ptr<audit::Recorder> auditRecorder,
                             logging::Logger logger) {
  return [permission = std::move(permission), auditRecorder = std::move(auditRecorder),
          logger = std::move(logger)](Handler next) -> Handler {
    return [permission, auditRecorder, logger, next = std::move(next)](ResponseWriter& w, Request& r) {
      logging::Logger log = logger.WithContext(r.Context());
      std::optional<auth::User> user = AuthenticatedUserFromContext(r.Context());
      if (!user) {
        log.Error("berechtigungsprüfung ohne authentifizierung aufgerufen",
                  {logging::Str("permission", permission), logging::Str("path", r.Path())});
        WriteError(w, r, log, newUnauthenticatedError(std::string(kLoginRequired)));
        return;
      }
      if (user->HasPermission(permission)) {
        next(w, r);
        return;
      }
      // A denial is audited with no entity, and the required permission and path go in its
      // details. If the write fails, it is only logged and the 403 is still sent.
      audit::Event event{
          .UserID = user->ID,
          .ActorUsername = user->Username,
          .Action = "PERMISSION_DENIED",
          .EntityType = "",
          .EntityID = std::nullopt,
          .Result = std::string(audit::ResultDenied),
          .IPAddress = auditClientAddress(r),
          .UserAgent = r.Header.Get("User-Agent"),
          .Details = {{"benötigte_berechtigung", json::Value(permission)}, {"pfad", json::Value(r.Path())}},
          .CorrelationID = logging::CorrelationIDFromContext(r.Context()).value_or(""),
      };
      if (Status st = auditRecorder->Record(r.Context(), event); !st) {
        log.Error("abgewiesener zugriff konnte nicht protokolliert werden", {logging::Err(st.error())});
      }
      // The 403 names the missing permission in its details as "required_permission".
      WriteError(w, r, log,
                 APIError{.StatusCode = 403,
                          .Code = std::string(ErrorCodePermissionDenied),
                          .Message = "Für diese Aktion fehlt die erforderliche Berechtigung.",
                          .Details = {{"required_permission", json::Value(permission)}},
                          .cause = std::nullopt});
    };
  };
}

Handler authenticatedHandler(const RouterDependencies& deps, Handler handler) {
  return AuthenticationMiddleware(deps.Logger, deps.AuthService)(std::move(handler));
}

// The permission check wraps the handler first and authentication wraps that, so authentication
// runs outermost and the check finds the user in the context.
Handler protectedHandler(const RouterDependencies& deps, std::string permission, Handler handler) {
  Handler checked = RequirePermission(std::move(permission), deps.AuditRecorder, deps.Logger)(std::move(handler));
  return AuthenticationMiddleware(deps.Logger, deps.AuthService)(std::move(checked));
}

}  // namespace vantrel::httpapi
