/*
 * Maps the identity service's errors to API errors and serves the login, second-factor, refresh,
 * logout, current-user and enrolment routes. Each handler builds a logger bound to the request
 * context and decodes the JSON body where there is one. It rejects missing fields itself as
 * validation errors, then makes a single authService call, passing the client details from
 * RequestContextFrom. Failures go through translateAuthError, except logout, whose failures become
 * internal errors. Routes that need a caller read the user and session that the authentication
 * middleware stored in the request context.
 */
#include "httpapi/auth_handler.h"
#include "auth/user_json.h"

#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "auth/errors.h"
#include "core/uuid.h"
#include "database/errors.h"
#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"

namespace vantrel::httpapi {

// Checks the error against each known identity error in turn, and the first match decides the
// answer. Failed credentials, sessions and challenges give 401, exhausted second-factor attempts
// give 429, a missing user gives 404, name and state conflicts give 409, and bad input gives
// validation errors. Anything unmatched becomes a 500 that keeps the error.
APIError translateAuthError(const Error& err) {
  using namespace auth;
  if (err.Is(ErrInvalidCredentials)) {
    return NewAPIError(401, ErrorCodeUnauthenticated, "Benutzername oder Passwort ist falsch.");
  }
  // Locked and disabled accounts stay 401 but carry their own codes, so a client can tell them
  // apart from a wrong password.
  if (err.Is(ErrAccountLocked)) {
    return NewAPIError(401, "ACCOUNT_LOCKED",
                    "Das Konto ist wegen zu vieler Fehlversuche vorübergehend gesperrt. Bitte später erneut "
                    "versuchen.");
  }
  if (err.Is(ErrAccountDisabled)) {
    return NewAPIError(401, "ACCOUNT_DISABLED", "Das Konto ist deaktiviert. Bitte an die Administration wenden.");
  }
  if (err.Is(ErrInvalidMFACode)) {
    return NewAPIError(401, "MFA_CODE_INVALID", "Der Code ist falsch oder wurde bereits verwendet.");
  }
  if (err.Is(ErrMFAChallengeExpired)) {
    return NewAPIError(401, "MFA_CHALLENGE_EXPIRED", "Die Anmeldung ist abgelaufen. Bitte erneut anmelden.");
  }
  // Uses 429 rather than 401 and tells the user to log in again, since the challenge can no longer
  // be completed.
  if (err.Is(ErrTooManyMFAAttempts)) {
    return NewAPIError(429, ErrorCodeRateLimited, "Zu viele Fehlversuche. Bitte erneut anmelden.");
  }
  if (err.Is(ErrInvalidSession)) {
    return NewAPIError(401, ErrorCodeUnauthenticated,
                    "Die Sitzung ist ungültig oder abgelaufen. Bitte erneut anmelden.");
  }
  if (err.Is(ErrUserNotFound)) return NewAPIError(404, ErrorCodeNotFound, "Der Benutzer existiert nicht.");
  // The error's own message becomes the validation message, and the error itself is passed to
  // withRefusedField.
  if (err.Is(ErrRoleNotFound)) return withRefusedField(NewValidationFailedError(err.Message()), err);
  if (err.Is(ErrUsernameTaken)) {
    return NewAPIError(409, ErrorCodeConflict, "Dieser Benutzername ist bereits vergeben.");
  }
  if (err.Is(ErrEmailTaken)) return NewAPIError(409, ErrorCodeConflict, "Diese Mailadresse ist bereits vergeben.");
  // A weak password is always tied to the "password" field with reason "invalid_value".
  if (err.Is(ErrWeakPassword)) return withField(NewValidationFailedError(err.Message()), "password", "invalid_value");
  // An empty username, no role, an unknown permission name: the caller's input.
  if (err.Is(ErrInvalidInput)) return withRefusedField(NewValidationFailedError(err.Message()), err);
  // Input the store refused to send: the caller's, not a server fault.
  if (err.Is(database::ErrNulInText)) return nulTextError();
  if (err.Is(ErrLastAdministrator)) {
    return NewAPIError(409, "LAST_ADMINISTRATOR",
                    "Der letzte Administrator kann nicht entfernt oder entrechtet werden. Andernfalls wäre die "
                    "Installation nicht mehr verwaltbar.");
  }
  if (err.Is(ErrSystemRoleImmutable)) {
    return NewAPIError(409, "SYSTEM_ROLE_IMMUTABLE",
                       "Mitgelieferte Rollen können nicht geändert oder gelöscht werden.");
  }
  // Unlike its neighbours, this one passes the service's own message through.
  if (err.Is(ErrRoleInUse)) return NewAPIError(409, "ROLE_IN_USE", err.Message());
  if (err.Is(ErrMFAAlreadyEnabled)) {
    return NewAPIError(409, "MFA_ALREADY_ENABLED", "Für dieses Konto ist bereits ein zweiter Faktor eingerichtet.");
  }
  if (err.Is(ErrMFANotEnrolled)) {
    return NewAPIError(409, "MFA_NOT_ENROLLED", "Für dieses Konto ist kein zweiter Faktor eingerichtet.");
  }
  // Conflicts with the state of the installation, not server faults.
  if (err.Is(ErrOwnAccount)) return NewAPIError(409, ErrorCodeConflict, "Das eigene Konto kann nicht gelöscht werden.");
  if (err.Is(ErrRoleNameTaken)) {
    return NewAPIError(409, ErrorCodeConflict, "Eine Rolle mit diesem Namen existiert bereits.");
  }
  return NewInternalError(err);
}

void authHandler::handleLogin(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  loginRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // Username is checked first. With both fields empty, the error names "username"; with only the
  // password empty, it names "password".
  if (req.username.empty() || req.password.empty()) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Benutzername und Passwort sind erforderlich."),
                                req.username.empty() ? "username" : "password", "missing"));
  }
  auto result = authService->Login(r.Context(), req.username, req.password, RequestContextFrom(r));
  if (!result) return WriteError(w, r, log, translateAuthError(result.error()));
  WriteSuccess(w, r, 200, *result);
}

void authHandler::handleVerifyMFA(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  mfaVerifyRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // A challenge ID that does not parse gets the same 401 text as an expired challenge, not a
  // validation error. Because the ID is checked before the code, an unparseable ID with an empty
  // code also yields 401.
  auto challengeID = UUID::Parse(req.challenge_id);
  if (!challengeID) {
    return WriteError(w, r, log, newUnauthenticatedError(std::string(auth::ErrMFAChallengeExpired.Text())));
  }
  if (req.code.empty()) {
    return WriteError(w, r, log, withField(NewValidationFailedError("Der Code ist erforderlich."), "code", "missing"));
  }
  auto result = authService->VerifyMFA(r.Context(), *challengeID, req.code, RequestContextFrom(r));
  if (!result) return WriteError(w, r, log, translateAuthError(result.error()));
  WriteSuccess(w, r, 200, *result);
}

void authHandler::handleRefresh(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  refreshRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  if (req.refresh_token.empty()) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Das Erneuerungstoken ist erforderlich."), "refresh_token",
                                "missing"));
  }
  auto tokens = authService->Refresh(r.Context(), req.refresh_token, RequestContextFrom(r));
  if (!tokens) return WriteError(w, r, log, translateAuthError(tokens.error()));
  WriteSuccess(w, r, 200, *tokens);
}

void authHandler::handleLogout(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  // Only the session ID is required. Without an authenticated user, the service receives a
  // default-constructed auth::User.
  std::optional<auth::User> user = AuthenticatedUserFromContext(r.Context());
  std::optional<UUID> sessionID = SessionIDFromContext(r.Context());
  if (!sessionID) return WriteError(w, r, log, newUnauthenticatedError("Es besteht keine aktive Sitzung."));
  if (Status st = authService->Logout(r.Context(), *sessionID, user.value_or(auth::User{}), RequestContextFrom(r));
      !st) {
    // Logout failures are not translated and always surface as internal errors.
    return WriteError(w, r, log, NewInternalError(st.error()));
  }
  // Answers with the fixed body {"status": "abgemeldet"}.
  WriteSuccess(w, r, 200, std::map<std::string, std::string>{{"status", "abgemeldet"}});
}

void authHandler::handleGetCurrentUser(ResponseWriter& w, Request& r) const {
  // Returns the user exactly as the middleware stored it. A logger is only built on the error
  // path.
  std::optional<auth::User> user = AuthenticatedUserFromContext(r.Context());
  if (!user) {
    return WriteError(w, r, logger.WithContext(r.Context()),
                      newUnauthenticatedError("Für diesen Zugriff ist eine Anmeldung erforderlich."));
  }
  WriteSuccess(w, r, 200, *user);
}

void authHandler::handleBeginMFAEnrollment(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  std::optional<auth::User> user = AuthenticatedUserFromContext(r.Context());
  if (!user) {
    return WriteError(w, r, log, newUnauthenticatedError("Für diesen Zugriff ist eine Anmeldung erforderlich."));
  }
  // Takes no request body; the enrolment is started for the caller taken from the context.
  auto enrollment = authService->BeginMFAEnrollment(r.Context(), *user);
  if (!enrollment) return WriteError(w, r, log, translateAuthError(enrollment.error()));
  WriteSuccess(w, r, 200, *enrollment);
}

void authHandler::handleConfirmMFAEnrollment(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  // The caller is checked before the body is decoded, so an unauthenticated request gets 401 even
  // if its body is malformed.
  std::optional<auth::User> user = AuthenticatedUserFromContext(r.Context());
  if (!user) {
    return WriteError(w, r, log, newUnauthenticatedError("Für diesen Zugriff ist eine Anmeldung erforderlich."));
  }
  mfaConfirmRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // The code is not checked for emptiness here; an empty code goes to the service, and its
  // rejection is translated.
  if (Status st = authService->ConfirmMFAEnrollment(r.Context(), *user, req.code, RequestContextFrom(r)); !st) {
    return WriteError(w, r, log, translateAuthError(st.error()));
  }
  WriteSuccess(w, r, 200, std::map<std::string, bool>{{"mfa_enabled", true}});
}

}  // namespace vantrel::httpapi
