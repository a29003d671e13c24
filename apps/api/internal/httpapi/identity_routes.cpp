/*
 * Registers the identity HTTP routes on a ServeMux. Each register function first checks the
 * dependencies its handlers need, then builds one handler object per group with a component-tagged
 * logger and binds its methods to method-and-path patterns. Routes are wrapped according to who
 * may call them. Login, MFA verification and refresh pass only through a shared rate limiter. The
 * caller's own account calls go through authenticatedHandler, and the administration calls through
 * protectedHandler with a permission name: reads need a .read permission and changes a .write one.
 */
#include "httpapi/identity_routes.h"

#include <chrono>
#include <memory>

#include "httpapi/audit_handler.h"
#include "httpapi/auth_handler.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/role_handler.h"
#include "httpapi/user_handler.h"
#include "httpserver/rate_limiter.h"

namespace vantrel::httpapi {

void registerAuthRoutes(ServeMux& mux, const RouterDependencies& deps) {
  // Without the auth service no auth route is registered at all, including logout and the caller's
  // own account routes.
  if (!deps.AuthService) return;
  auto h = std::make_shared<authHandler>(authHandler{.authService = deps.AuthService,
                                                     .logger = deps.Logger.WithComponent("auth")});
  // One budget for the three login routes together: 10 calls per 5 minutes and client address.
  auto loginLimiter = std::make_shared<RateLimiter>(10, std::chrono::seconds(300), deps.LimiterClock);
  startRateLimiterCleanup(*loginLimiter);
  // Each call builds a new middleware but hands it the same loginLimiter, which is what makes the
  // budget shared. Capturing by reference holds because the lambda is used only inside this
  // function.
  auto loginLimited = [&](Handler handler) { return RateLimitMiddleware(loginLimiter, deps.Logger)(std::move(handler)); };

  mux.Handle("POST /api/v1/auth/login", loginLimited(bind(h, &authHandler::handleLogin)));
  mux.Handle("POST /api/v1/auth/mfa/verify", loginLimited(bind(h, &authHandler::handleVerifyMFA)));
  mux.Handle("POST /api/v1/auth/refresh", loginLimited(bind(h, &authHandler::handleRefresh)));
  // Logout and the /me routes need an authenticated caller but no permission, and they draw
  // nothing from the login budget.
  mux.Handle("POST /api/v1/auth/logout", authenticatedHandler(deps, bind(h, &authHandler::handleLogout)));
  mux.Handle("GET /api/v1/me", authenticatedHandler(deps, bind(h, &authHandler::handleGetCurrentUser)));
  mux.Handle("POST /api/v1/me/mfa/enroll", authenticatedHandler(deps, bind(h, &authHandler::handleBeginMFAEnrollment)));
  mux.Handle("POST /api/v1/me/mfa/confirm",
             authenticatedHandler(deps, bind(h, &authHandler::handleConfirmMFAEnrollment)));
}

void registerUserRoutes(ServeMux& mux, const RouterDependencies& deps) {
  // The audit recorder is required although userHandler takes only the auth service and logger;
  // without either dependency no user route exists.
  if (!deps.AuthService || !deps.AuditRecorder) return;
  auto h = std::make_shared<userHandler>(userHandler{.authService = deps.AuthService,
                                                     .logger = deps.Logger.WithComponent("users")});
  // GET routes need users.read; every route that changes an account, including disabling its MFA,
  // needs users.write.
  mux.Handle("GET /api/v1/users", protectedHandler(deps, "users.read", bind(h, &userHandler::handleListUsers)));
  mux.Handle("POST /api/v1/users", protectedHandler(deps, "users.write", bind(h, &userHandler::handleCreateUser)));
  mux.Handle("GET /api/v1/users/{id}", protectedHandler(deps, "users.read", bind(h, &userHandler::handleGetUser)));
  mux.Handle("PATCH /api/v1/users/{id}",
             protectedHandler(deps, "users.write", bind(h, &userHandler::handleUpdateUser)));
  mux.Handle("DELETE /api/v1/users/{id}",
             protectedHandler(deps, "users.write", bind(h, &userHandler::handleDeleteUser)));
  mux.Handle("POST /api/v1/users/{id}/mfa/disable",
             protectedHandler(deps, "users.write", bind(h, &userHandler::handleDisableUserMFA)));
}

void registerRoleRoutes(ServeMux& mux, const RouterDependencies& deps) {
  // The audit-events route is registered in this group, so it exists only when the repository, the
  // auth service and the audit recorder are all present.
  if (!deps.AuthService || !deps.AuthRepository || !deps.AuditRecorder) return;
  auto roles = std::make_shared<roleHandler>(roleHandler{.repository = deps.AuthRepository,
                                                         .authService = deps.AuthService,
                                                         .logger = deps.Logger.WithComponent("roles")});
  auto audits = std::make_shared<auditHandler>(auditHandler{.auditRecorder = deps.AuditRecorder,
                                                            .logger = deps.Logger.WithComponent("audit")});
  mux.Handle("GET /api/v1/roles", protectedHandler(deps, "roles.read", bind(roles, &roleHandler::handleListRoles)));
  mux.Handle("POST /api/v1/roles",
             protectedHandler(deps, "roles.write", bind(roles, &roleHandler::handleCreateRole)));
  mux.Handle("GET /api/v1/roles/{id}", protectedHandler(deps, "roles.read", bind(roles, &roleHandler::handleGetRole)));
  mux.Handle("PATCH /api/v1/roles/{id}",
             protectedHandler(deps, "roles.write", bind(roles, &roleHandler::handleUpdateRole)));
  mux.Handle("DELETE /api/v1/roles/{id}",
             protectedHandler(deps, "roles.write", bind(roles, &roleHandler::handleDeleteRole)));
  mux.Handle("GET /api/v1/permissions",
             protectedHandler(deps, "roles.read", bind(roles, &roleHandler::handleListPermissions)));
  // Listing audit events is gated by its own audit.read permission, separate from the role
  // permissions.
  mux.Handle("GET /api/v1/audit-events",
             protectedHandler(deps, "audit.read", bind(audits, &auditHandler::handleListAuditEvents)));
}

}  // namespace vantrel::httpapi
