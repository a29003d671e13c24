/*
 * Runs authentication and account administration on top of the repository. Login checks
 * credentials, counts failures toward a lockout and either opens an MFA challenge or hands over to
 * completeLogin, which stores a session under hashed tokens. VerifyMFA finishes a challenged login
 * through verifySecondFactor, which tries TOTP and falls back to recovery codes. Authenticate and
 * Refresh resolve sessions from token hashes. The administration methods validate input, guard
 * against losing the last administrator, write through the repository and record audit events; a
 * failed audit write is logged and never fails the operation.
 */
#include "auth/service.h"

#include <set>

#include <unicode/uchar.h>

#include "core/field_refusal.h"
#include "core/text.h"
#include "crypto/password.h"
#include "crypto/token.h"
#include "totp/totp.h"

namespace vantrel::auth {

namespace {

// Checked for unknown usernames and accounts without a password, so that those answers cost one
// Argon2id verification like a wrong password. Same parameters as HashPassword writes.
constexpr std::string_view kDummyPassword = "vantrel-dummy-password-for-timing!";
constexpr std::string_view kDummyHash =
    "$argon2id$v=19$m=65536,t=3,p=4$dmFudHJlbC1kdW1teS1zYQ$ghqLTBR6clKnyr9WRRhf3irAK0Mxks+JpFY7RMnHiCc";

constexpr std::string_view kTOTPIssuer = "Vantrel";
// Recovery codes generated per enrollment; replaceRecoveryCodes puts this set in place of any
// earlier one.
constexpr int kRecoveryCodeCount = 10;

// One set of options shared by the provisioning URI, confirmation and login validation, so a code
// from an authenticator set up with the URI validates with the same parameters.
totp::Options totpOptions() { return totp::Options{.Algorithm = "SHA1", .Digits = 6, .Period = 30s, .Skew = 1}; }

// Builds a JSON array for audit details, keeping input order and duplicates.
json::Value stringList(const std::vector<std::string>& items) {
  json::Value::Array a;
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// An event with the request fields; the user agent only where the event carries it.
audit::Event newEvent(std::string_view action, std::string_view result, std::optional<UUID> userID,
                      std::string_view actor, const RequestContext& rc, bool withUserAgent) {
  audit::Event e;
  e.UserID = userID;
  e.ActorUsername = std::string(actor);
  e.Action = std::string(action);
  e.Result = std::string(result);
  e.IPAddress = withoutZone(rc.IPAddress);
  // Other events leave UserAgent unset.
  if (withUserAgent) e.UserAgent = rc.UserAgent;
  e.CorrelationID = rc.CorrelationID;
  return e;
}

// The actor is who acted and the entity is the account acted on. They differ except in
// MFA_ENROLLED, where the user acts on itself.
audit::Event userEvent(std::string_view action, const User& actor, const UUID& account, const RequestContext& rc) {
  audit::Event e = newEvent(action, audit::ResultSuccess, actor.ID, actor.Username, rc, false);
  e.EntityType = "user";
  e.EntityID = account;
  return e;
}

// A name the caller typed, as the audit log can keep it: a NUL (which PostgreSQL cannot store)
// shows as U+FFFD.
std::string storableName(std::string_view name) {
  // Works byte by byte, so only NUL bytes change: each becomes the three UTF-8 bytes of U+FFFD.
  // For example "a\0b" (3 bytes) becomes 5 bytes, and every other byte is copied unchanged.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\0') {
      out += "\uFFFD";
    } else {
      out += c;
    }
  }
  return out;
}

// Only these two names count as administrator roles when a role change is checked; a custom role
// granting users.write does not.
bool isAdministratorRole(std::string_view role) {
  return role == "super_administrator" || role == "security_administrator";
}

}  // namespace

// Counts code points, not bytes, and applies three rules in order: at least 12 code points, at
// least 5 distinct ones, and at least one letter plus one non-letter. "aaaaaaaaaaa1" has 12 code
// points but only 2 distinct and fails the second rule, while "abcdefghijk1" passes. An empty
// password fails the length rule.
Status ValidatePasswordStrength(std::string_view password) {
  size_t count = 0;
  std::set<char32_t> distinct;
  bool letter = false;
  bool other = false;
  for (std::string_view rest = password; !rest.empty();) {
    DecodedRune r = DecodeRune(rest);  // an invalid byte is U+FFFD, which is no letter
    rest.remove_prefix(r.size);
    ++count;
    distinct.insert(r.rune);
    if (u_isalpha(static_cast<UChar32>(r.rune))) {
      letter = true;
    } else {
      other = true;
    }
  }
  if (count < 12) return Fail(Errorf("{}: mindestens {} zeichen erforderlich", ErrWeakPassword, 12));
  if (distinct.size() < 5) return Fail(Errorf("{}: das passwort besteht aus zu wenigen verschiedenen zeichen", ErrWeakPassword));
  if (!letter || !other) {
    return Fail(Errorf("{}: das passwort muss buchstaben und mindestens ein weiteres zeichen enthalten", ErrWeakPassword));
  }
  return Ok();
}

// A null timeSource falls back to SystemClock, so now() always has a clock.
Service::Service(std::shared_ptr<auth::Repository> repository, std::shared_ptr<const crypto::SecretStore> secretStore,
                 std::shared_ptr<audit::Recorder> auditRecorder, config::AuthConfig authConfig, logging::Logger logger,
                 std::shared_ptr<const Clock> timeSource)
    : repository_(std::move(repository)),
      secretStore_(std::move(secretStore)),
      auditRecorder_(std::move(auditRecorder)),
      authConfig_(authConfig),
      logger_(std::move(logger)),
      timeSource_(timeSource ? std::move(timeSource) : SystemClock()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<auth::Repository> repository,
                                    std::shared_ptr<const crypto::SecretStore> secretStore,
                                    std::shared_ptr<audit::Recorder> auditRecorder, config::AuthConfig authConfig,
                                    logging::Logger logger, std::shared_ptr<const Clock> timeSource) {
  // The logger is tagged with the "auth" component before the service keeps it.
  return std::make_shared<Service>(std::move(repository), std::move(secretStore), std::move(auditRecorder), authConfig,
                                   logger.WithComponent("auth"), std::move(timeSource));
}

// Without a recorder nothing is audited. A failed write is logged with the action and is never
// returned, so audit trouble cannot fail a login or an administrative change.
void Service::recordAudit(const Context& ctx, const audit::Event& event) {
  if (!auditRecorder_) return;
  if (auto st = auditRecorder_->Record(ctx, event); !st) {
    logger_.Error("auditereignis konnte nicht geschrieben werden",
                  {logging::Str("action", event.Action), logging::Err(st.error())});
  }
}

// The result is discarded, because only the time spent matters.
void Service::performDummyPasswordVerification() { (void)crypto::VerifyPassword(kDummyPassword, kDummyHash); }

// ---- login and sessions ----

Result<LoginResult> Service::Login(const Context& ctx, std::string_view username, std::string_view password,
                                   const RequestContext& rc) {
  // Every path either returns the login result or fails with a sentinel after the matching audit
  // event.
  auto cred = repository_->findCredentialsByUsername(ctx, username);
  if (!cred) {
    // A failure other than not found, such as a store error, is returned as is, without dummy
    // verification or audit.
    if (!cred.error().Is(ErrUserNotFound)) return Fail(cred.error());
    performDummyPasswordVerification();
    // With no account to name, the username as typed goes into the log, its NUL bytes replaced.
    audit::Event e =
        newEvent("USER_LOGIN_FAILED", audit::ResultFailure, std::nullopt, storableName(username), rc, true);
    e.Details["grund"] = "unbekannter benutzer";
    recordAudit(ctx, e);
    return Fail(ErrInvalidCredentials);
  }
  // Records a failed login under the account's stored id and name with the given result and
  // reason.
  auto refuse = [&](std::string_view result, std::string_view reason) {
    audit::Event e = newEvent("USER_LOGIN_FAILED", result, cred->id, cred->username, rc, true);
    e.Details["grund"] = std::string(reason);
    recordAudit(ctx, e);
  };
  // The lock is checked before status and password, so a locked account is refused without
  // verifying the password and without raising the failure counter further.
  if (cred->lockedUntil && cred->lockedUntil->After(now())) {
    refuse(audit::ResultDenied, "konto gesperrt");
    return Fail(ErrAccountLocked);
  }
  if (cred->status != UserStatusActive) {
    refuse(audit::ResultDenied, "konto deaktiviert");
    return Fail(ErrAccountDisabled);
  }
  // An account without a password pays the dummy verification and gets the same answer as a wrong
  // password, but no failure is recorded.
  if (cred->passwordHash.empty()) {
    performDummyPasswordVerification();
    return Fail(ErrInvalidCredentials);
  }
  // recordFailedLogin raises the counter and reports whether this failure set the lock. If
  // recording fails, the attempt is still refused as invalid credentials rather than as a store
  // error.
  if (!crypto::VerifyPassword(password, cred->passwordHash)) {
    bool locked = false;
    auto recorded = repository_->recordFailedLogin(ctx, cred->id, authConfig_.MaxFailedLoginAttempts,
                                                   authConfig_.LockoutDuration);
    if (recorded) {
      locked = *recorded;
    } else {
      logger_.Error("fehlversuch konnte nicht vermerkt werden", {logging::Err(recorded.error())});
    }
    refuse(audit::ResultFailure, "falsches passwort");
    // The failure that reaches the limit answers ErrAccountLocked at once. Its ACCOUNT_LOCKED
    // event follows the failed-login event.
    if (locked) {
      audit::Event e = newEvent("ACCOUNT_LOCKED", audit::ResultSuccess, cred->id, cred->username, rc, false);
      e.Details["grund"] = "zu viele fehlversuche";
      recordAudit(ctx, e);
      return Fail(ErrAccountLocked);
    }
    return Fail(ErrInvalidCredentials);
  }
  // With MFA, the password step only opens a challenge that expires after MFAChallengeTTL. No
  // session exists and no successful login is recorded until VerifyMFA receives the challenge id
  // and a code.
  if (cred->mfaEnabled) {
    VANTREL_ASSIGN_OR_RETURN(UUID challenge, repository_->createMFAChallenge(ctx, cred->id,
                                                                             now().Add(authConfig_.MFAChallengeTTL),
                                                                             rc.IPAddress));
    LoginResult result;
    result.MFARequired = true;
    result.ChallengeID = challenge;
    return result;
  }
  return completeLogin(ctx, cred->id, cred->username, rc);
}

Result<LoginResult> Service::VerifyMFA(const Context& ctx, const UUID& challengeID, std::string_view code,
                                       const RequestContext& rc) {
  // The open-challenge check uses the service clock. A consumed or expired challenge fails here
  // with the repository's error.
  VANTREL_ASSIGN_OR_RETURN(challengeRecord challenge, repository_->findOpenMFAChallenge(ctx, challengeID, now()));
  // At the limit the challenge is closed without checking the code. With MaxMFAAttempts 3, three
  // wrong codes raise attempts to 3 and the fourth call ends it. A failure to close is only
  // logged.
  if (challenge.attempts >= authConfig_.MaxMFAAttempts) {
    if (auto st = repository_->consumeMFAChallenge(ctx, challengeID); !st) {
      logger_.Error("herausforderung konnte nicht geschlossen werden", {logging::Err(st.error())});
    }
    return Fail(ErrTooManyMFAAttempts);
  }
  // The account is checked again: it may have been disabled or locked since the password step.
  VANTREL_ASSIGN_OR_RETURN(credentialRecord account, repository_->findCredentialsByID(ctx, challenge.userID));
  auto refuse = [&](std::string_view reason) {
    audit::Event e = newEvent("USER_LOGIN_FAILED", audit::ResultDenied, account.id, account.username, rc, true);
    e.Details["grund"] = std::string(reason);
    recordAudit(ctx, e);
  };
  if (account.status != UserStatusActive) {
    refuse("konto deaktiviert");
    return Fail(ErrAccountDisabled);
  }
  if (account.lockedUntil && account.lockedUntil->After(now())) {
    refuse("konto gesperrt");
    return Fail(ErrAccountLocked);
  }

  // Errors such as ErrMFANotEnrolled or an undecryptable secret are returned. A plain wrong code
  // comes back as a verdict that was not accepted.
  VANTREL_ASSIGN_OR_RETURN(SecondFactorResult verdict, verifySecondFactor(ctx, account.id, code));
  if (verdict.accepted) {
    // The challenge is consumed before the session is created, so one challenge cannot complete
    // two logins; if consumption fails, no session is made.
    VANTREL_TRY(repository_->consumeMFAChallenge(ctx, challengeID));
    recordAudit(ctx, newEvent(verdict.byRecoveryCode ? "RECOVERY_CODE_USED" : "MFA_SUCCEEDED", audit::ResultSuccess,
                              account.id, account.username, rc, true));
    return completeLogin(ctx, account.id, account.username, rc);
  }
  // Each wrong code raises the attempt count that the limit check above reads on the next call.
  if (auto st = repository_->incrementMFAChallengeAttempts(ctx, challengeID); !st) {
    logger_.Error("fehlversuch konnte nicht vermerkt werden", {logging::Err(st.error())});
  }
  recordAudit(ctx, newEvent("MFA_FAILED", audit::ResultFailure, account.id, account.username, rc, true));
  return Fail(ErrInvalidMFACode);
}

Result<Service::SecondFactorResult> Service::verifySecondFactor(const Context& ctx, const UUID& userID,
                                                                std::string_view code) {
  // An absent method fails with the repository's error, and a method that is stored but not yet
  // confirmed counts as not enrolled.
  VANTREL_ASSIGN_OR_RETURN(mfaMethodRecord method, repository_->findTOTPMethod(ctx, userID));
  if (!method.enabled) return Fail(ErrMFANotEnrolled);
  auto secret = secretStore_->Decrypt(method.secretCiphertext, method.keyVersion);
  if (!secret) {
    logger_.Error("mfa-secret konnte nicht entschlüsselt werden",
                  {logging::Str("key_version", method.keyVersion), logging::Err(secret.error())});
    return Fail(Errorf("der zweite faktor konnte nicht geprüft werden: {}", secret.error()));
  }
  // A missing last step counts as 0. Validate returns the matched time step, which is then
  // recorded so the same code cannot be used twice.
  auto step = totp::Validate(*secret, code, now(), method.lastUsedTimeStep.value_or(0), totpOptions());
  if (!step) {
    // A wrong or already used TOTP code may still be a recovery code typed into the same field.
    // Any other validation error is returned.
    if (step.error().Is(totp::ErrInvalidCode) || step.error().Is(totp::ErrCodeAlreadyUsed)) {
      return verifyRecoveryCode(ctx, userID, code);
    }
    return Fail(step.error());
  }
  // The step only moves forward. False means a parallel login stored this step or a later one
  // first. A store error is logged and the code is still accepted.
  auto recorded = repository_->updateTOTPTimeStep(ctx, method.id, *step);
  if (!recorded) {
    logger_.Error("verwendeter zeitschritt konnte nicht vermerkt werden", {logging::Err(recorded.error())});
  } else if (!*recorded) {
    // A parallel login recorded this step (or a later one) first: the code is spent.
    return verifyRecoveryCode(ctx, userID, code);
  }
  return SecondFactorResult{.accepted = true, .byRecoveryCode = false};
}

Result<Service::SecondFactorResult> Service::verifyRecoveryCode(const Context& ctx, const UUID& userID,
                                                                std::string_view code) {
  // Each unused code hash is checked with VerifyPassword in turn, so the cost grows with the
  // number of codes left. The first match is consumed, and a failed consumption is an error, not
  // an acceptance.
  VANTREL_ASSIGN_OR_RETURN(auto codes, repository_->listUnusedRecoveryCodes(ctx, userID));
  for (const auto& c : codes) {
    if (crypto::VerifyPassword(code, c.codeHash)) {
      VANTREL_TRY(repository_->consumeRecoveryCode(ctx, c.id));
      return SecondFactorResult{.accepted = true, .byRecoveryCode = true};
    }
  }
  // The default result has accepted false, which VerifyMFA counts as a wrong code.
  return SecondFactorResult{};
}

Result<LoginResult> Service::completeLogin(const Context& ctx, const UUID& userID, std::string_view username,
                                           const RequestContext& rc) {
  // The session is stored first. recordSuccessfulLogin then resets the failure counter and lock,
  // and a failure there is only logged.
  VANTREL_ASSIGN_OR_RETURN(TokenPair tokens, createSessionTokens(ctx, userID, rc));
  if (auto st = repository_->recordSuccessfulLogin(ctx, userID); !st) {
    logger_.Error("anmeldung konnte nicht vermerkt werden", {logging::Err(st.error())});
  }
  VANTREL_ASSIGN_OR_RETURN(User user, repository_->FindUserByID(ctx, userID));
  recordAudit(ctx, newEvent("USER_LOGIN_SUCCEEDED", audit::ResultSuccess, userID, username, rc, true));
  LoginResult result;
  result.Tokens = std::move(tokens);
  result.User = std::move(user);
  return result;
}

Result<TokenPair> Service::newTokenPair() const {
  TokenPair pair;
  // The plaintext tokens stay in the pair for the caller, and only their hashes reach the store.
  VANTREL_ASSIGN_OR_RETURN(pair.AccessToken, crypto::GenerateToken());
  VANTREL_ASSIGN_OR_RETURN(pair.RefreshToken, crypto::GenerateToken());
  // Both expiries are taken from the same instant.
  Time t = now();
  pair.AccessExpiresAt = t.Add(authConfig_.AccessTokenTTL);
  pair.RefreshExpiresAt = t.Add(authConfig_.RefreshTokenTTL);
  return pair;
}

Result<TokenPair> Service::createSessionTokens(const Context& ctx, const UUID& userID, const RequestContext& rc) {
  VANTREL_ASSIGN_OR_RETURN(TokenPair pair, newTokenPair());
  VANTREL_TRY(repository_->createSession(ctx, userID, crypto::HashToken(pair.AccessToken),
                                         crypto::HashToken(pair.RefreshToken), pair.AccessExpiresAt,
                                         pair.RefreshExpiresAt, rc.IPAddress, rc.UserAgent));
  return pair;
}

// Resolves the session by the access token's hash. The repository already refuses revoked, expired
// and deleted cases, so only the status is checked here.
Result<std::pair<User, UUID>> Service::Authenticate(const Context& ctx, std::string_view accessToken) {
  VANTREL_ASSIGN_OR_RETURN(sessionUser found,
                           repository_->findSessionUserByAccessTokenHash(ctx, crypto::HashToken(accessToken)));
  if (found.user.Status != UserStatusActive) return Fail(ErrAccountDisabled);
  // The repository reports when last use is more than a minute old, so most requests write
  // nothing. A failed touch is only warned about.
  if (found.lastUseDue) {
    if (auto st = repository_->touchSession(ctx, found.session.ID); !st) {
      logger_.Warn("sitzungsnutzung konnte nicht vermerkt werden", {logging::Err(st.error())});
    }
  }
  return std::make_pair(std::move(found.user), found.session.ID);
}

Result<TokenPair> Service::Refresh(const Context& ctx, std::string_view refreshToken, const RequestContext& rc) {
  VANTREL_ASSIGN_OR_RETURN(Session session,
                           repository_->findSessionByRefreshTokenHash(ctx, crypto::HashToken(refreshToken)));
  // A refresh token of a deleted account is reported as an invalid session, not as an unknown
  // user.
  auto user = repository_->FindUserByID(ctx, session.UserID);
  if (!user) return Fail(ErrInvalidSession);
  if (user->Status != UserStatusActive) return Fail(ErrAccountDisabled);
  VANTREL_ASSIGN_OR_RETURN(TokenPair pair, newTokenPair());
  // Rotation replaces both hashes, so the presented refresh token works only once, while the
  // session id stays the same.
  VANTREL_TRY(repository_->rotateSessionTokens(ctx, session.ID, crypto::HashToken(pair.AccessToken),
                                               crypto::HashToken(pair.RefreshToken), pair.AccessExpiresAt,
                                               pair.RefreshExpiresAt));
  recordAudit(ctx, newEvent("SESSION_REFRESHED", audit::ResultSuccess, user->ID, user->Username, rc, false));
  return pair;
}

Status Service::Logout(const Context& ctx, const UUID& sessionID, const User& actor, const RequestContext& rc) {
  // Revoking an already revoked session succeeds, so logging out twice is not an error.
  VANTREL_TRY(repository_->revokeSession(ctx, sessionID));
  recordAudit(ctx, newEvent("USER_LOGOUT", audit::ResultSuccess, actor.ID, actor.Username, rc, false));
  return Ok();
}

// ---- user administration ----

Result<User> Service::CreateUser(const Context& ctx, const CreateUserInput& input, const User& actor,
                                 const RequestContext& rc) {
  // The username is lower-cased and trimmed, so " Alice " becomes "alice". The email is only
  // trimmed and keeps its case.
  std::string username(TrimSpace(ToLower(input.Username)));
  if (username.empty()) {
    return Fail(RefusingField(Error("der benutzername darf nicht leer sein").Mark(ErrInvalidInput),
                              FieldRefusal{.Field = "username", .Problem = "missing"}));
  }
  // All text and password checks run before the costly hash, so a refused field hashes nothing.
  VANTREL_TRY(ValidateStorableText("username", username));
  VANTREL_TRY(ValidateStorableText("email", input.Email));
  VANTREL_TRY(ValidateStorableText("roles", input.Roles));
  VANTREL_TRY(ValidatePasswordStrength(input.Password));
  // An empty role list is refused only after the password check, which decides which refusal the
  // caller sees.
  if (input.Roles.empty()) {
    return Fail(RefusingField(Error("es muss mindestens eine rolle zugewiesen werden").Mark(ErrInvalidInput),
                              FieldRefusal{.Field = "roles", .Problem = "missing"}));
  }
  VANTREL_ASSIGN_OR_RETURN(std::string hash, crypto::HashPassword(input.Password));
  std::string email(TrimSpace(input.Email));
  // The repository refuses a taken username or email and unknown roles, and stores nothing when it
  // does.
  VANTREL_ASSIGN_OR_RETURN(UUID id, repository_->CreateUser(ctx, username, email, hash, input.Roles));
  audit::Event e = userEvent("USER_CREATED", actor, id, rc);
  e.Details["username"] = username;
  e.Details["rollen"] = stringList(input.Roles);
  recordAudit(ctx, e);
  return repository_->FindUserByID(ctx, id);
}

Result<User> Service::UpdateUser(const Context& ctx, const UUID& id, const UpdateUserInput& input, const User& actor,
                                 const RequestContext& rc) {
  // Checked before anything is changed, so that a refused field leaves the account as it was.
  if (input.Email) VANTREL_TRY(ValidateStorableText("email", *input.Email));
  if (input.Roles) VANTREL_TRY(ValidateStorableText("roles", *input.Roles));
  // Any status other than active counts as deactivation, which must neither remove the last
  // administrator nor leave sessions open.
  const bool deactivates = input.Status && *input.Status != UserStatusActive;
  if (deactivates) VANTREL_TRY(ensureNotLastAdministrator(ctx, id));
  if (input.Roles) VANTREL_TRY(ensureRoleChangeKeepsAdministrator(ctx, *input.Roles, id));
  std::optional<std::string> hash;
  if (input.Password) {
    VANTREL_TRY(ValidatePasswordStrength(*input.Password));
    VANTREL_ASSIGN_OR_RETURN(hash, crypto::HashPassword(*input.Password));
  }
  // Email, status and password hash are written in one call, and the roles are replaced after it.
  VANTREL_TRY(repository_->UpdateUser(ctx, id, input.Email, input.Status, hash));
  if (input.Roles) {
    VANTREL_TRY(repository_->ReplaceUserRoles(ctx, id, *input.Roles));
    audit::Event e = userEvent("ROLE_ASSIGNED", actor, id, rc);
    e.Details["rollen"] = stringList(*input.Roles);
    recordAudit(ctx, e);
  }
  if (input.Password) {
    // A new password revokes every session of the account, including any the actor holds for it.
    VANTREL_TRY(repository_->RevokeAllSessionsOfUser(ctx, id));
    recordAudit(ctx, userEvent("PASSWORD_CHANGED", actor, id, rc));
  }
  // When both password and status change, sessions are revoked twice, and the second revocation
  // finds nothing left.
  if (deactivates) VANTREL_TRY(repository_->RevokeAllSessionsOfUser(ctx, id));
  // USER_UPDATED is recorded on every call, even when no field was given.
  recordAudit(ctx, userEvent("USER_UPDATED", actor, id, rc));
  return repository_->FindUserByID(ctx, id);
}

Status Service::DeleteUser(const Context& ctx, const UUID& id, const User& actor, const RequestContext& rc) {
  // Deleting one's own account is refused before anything is read.
  if (id == actor.ID) return Fail(ErrOwnAccount);
  VANTREL_TRY(ensureNotLastAdministrator(ctx, id));
  // The account is read before the soft delete renames its username, so the audit shows the
  // original name.
  VANTREL_ASSIGN_OR_RETURN(User user, repository_->FindUserByID(ctx, id));
  VANTREL_TRY(repository_->SoftDeleteUser(ctx, id));
  audit::Event e = userEvent("USER_DELETED", actor, id, rc);
  e.Details["username"] = user.Username;
  recordAudit(ctx, e);
  return Ok();
}

// Only accounts holding users.write are protected. CountAdministrators with the id counts the
// other holders, and zero means this is the last one.
Status Service::ensureNotLastAdministrator(const Context& ctx, const UUID& id) {
  VANTREL_ASSIGN_OR_RETURN(User user, repository_->FindUserByID(ctx, id));
  if (!user.HasPermission("users.write")) return Ok();
  VANTREL_ASSIGN_OR_RETURN(int64_t others, repository_->CountAdministrators(ctx, id));
  if (others == 0) return Fail(ErrLastAdministrator);
  return Ok();
}

// If the new set still contains an administrator role, the account stays one. Otherwise another
// holder must exist: the sole administrator setting its roles to {"viewer"} finds 0 others and is
// refused.
Status Service::ensureRoleChangeKeepsAdministrator(const Context& ctx, const std::vector<std::string>& roleNames,
                                                   const UUID& id) {
  VANTREL_ASSIGN_OR_RETURN(User user, repository_->FindUserByID(ctx, id));
  if (!user.HasPermission("users.write")) return Ok();
  for (const auto& r : roleNames) {
    if (isAdministratorRole(r)) return Ok();
  }
  VANTREL_ASSIGN_OR_RETURN(int64_t others, repository_->CountAdministrators(ctx, id));
  if (others == 0) return Fail(ErrLastAdministrator);
  return Ok();
}

// Upsert replaces a pending secret and is refused once MFA is enabled. The recovery codes are
// hashed like passwords, and their plaintext and the secret are returned only here. The method
// stays disabled until ConfirmMFAEnrollment succeeds.
Result<MFAEnrollment> Service::BeginMFAEnrollment(const Context& ctx, const User& user) {
  VANTREL_ASSIGN_OR_RETURN(std::string secret, totp::GenerateSecret());
  auto sealed = secretStore_->Encrypt(secret);
  if (!sealed) return Fail(Errorf("das secret konnte nicht sicher abgelegt werden: {}", sealed.error()));
  VANTREL_TRY(repository_->upsertTOTPMethod(ctx, user.ID, sealed->Ciphertext, sealed->KeyVersion));
  MFAEnrollment enrollment;
  std::vector<std::string> hashes;
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    VANTREL_ASSIGN_OR_RETURN(std::string code, crypto::GenerateRecoveryCode());
    VANTREL_ASSIGN_OR_RETURN(std::string hash, crypto::HashPassword(code));
    enrollment.RecoveryCodes.push_back(std::move(code));
    hashes.push_back(std::move(hash));
  }
  VANTREL_TRY(repository_->replaceRecoveryCodes(ctx, user.ID, hashes));
  enrollment.ProvisioningURI = totp::ProvisioningURI(secret, user.Username, kTOTPIssuer, totpOptions());
  enrollment.Secret = std::move(secret);
  return enrollment;
}

Status Service::ConfirmMFAEnrollment(const Context& ctx, const User& user, std::string_view code,
                                     const RequestContext& rc) {
  VANTREL_ASSIGN_OR_RETURN(mfaMethodRecord method, repository_->findTOTPMethod(ctx, user.ID));
  // Confirming an enabled method again is refused, so the secret cannot be swapped this way.
  if (method.enabled) return Fail(ErrMFAAlreadyEnabled);
  auto secret = secretStore_->Decrypt(method.secretCiphertext, method.keyVersion);
  if (!secret) return Fail(Errorf("der zweite faktor konnte nicht geprüft werden: {}", secret.error()));
  // Validated against a last step of 0. The matched step is stored, so the confirmation code
  // cannot be replayed at login.
  auto step = totp::Validate(*secret, code, now(), 0, totpOptions());
  if (!step) return Fail(ErrInvalidMFACode);
  VANTREL_TRY(repository_->confirmTOTPMethod(ctx, user.ID, *step));
  recordAudit(ctx, userEvent("MFA_ENROLLED", user, user.ID, rc));
  return Ok();
}

Status Service::DisableMFA(const Context& ctx, const UUID& id, const User& actor, const RequestContext& rc) {
  // Succeeds even when nothing is enrolled.
  VANTREL_TRY(repository_->disableMFA(ctx, id));
  recordAudit(ctx, userEvent("MFA_DISABLED", actor, id, rc));
  return Ok();
}

// ---- roles ----

namespace {

// Details are replaced wholesale by the given map.
audit::Event roleEvent(std::string_view action, const User& actor, const UUID& role, const RequestContext& rc,
                       std::map<std::string, json::Value> details) {
  audit::Event e = newEvent(action, audit::ResultSuccess, actor.ID, actor.Username, rc, true);
  e.EntityType = "role";
  e.EntityID = role;
  e.Details = std::move(details);
  return e;
}

json::Value namesValue(const std::vector<std::string>& names) {
  json::Value::Array items;
  items.reserve(names.size());
  for (const auto& n : names) items.emplace_back(n);
  return json::Value(std::move(items));
}

// A role that was just written and cannot be read back is the store's fault, never an unknown role.
Result<Role> readBack(Result<Role> read) {
  // Drops any sentinel and keeps only the message, so ErrRoleNotFound after a write becomes a
  // plain error.
  if (!read) return Fail(Error(read.error().Message()));
  return read;
}

}  // namespace

Result<Role> Service::CreateRole(const Context& ctx, std::string_view name, std::string_view description,
                                 const std::vector<std::string>& permissions, const User& actor,
                                 const RequestContext& rc) {
  // The name is passed as given; the repository stores it untrimmed and without lower-casing.
  VANTREL_ASSIGN_OR_RETURN(UUID id, repository_->CreateRole(ctx, name, description, permissions));
  recordAudit(ctx, roleEvent("ROLE_CREATED", actor, id, rc,
                             {{"name", json::Value(std::string(name))}, {"berechtigungen", namesValue(permissions)}}));
  return readBack(repository_->FindRoleByID(ctx, id));
}

Result<Role> Service::UpdateRole(const Context& ctx, const UUID& id, const std::optional<std::string>& description,
                                 const std::optional<std::vector<std::string>>& permissions, const User& actor,
                                 const RequestContext& rc) {
  VANTREL_TRY(repository_->UpdateRole(ctx, id, description, permissions));
  // When the permissions are not changed the detail is JSON null rather than an empty list.
  recordAudit(ctx, roleEvent("ROLE_UPDATED", actor, id, rc,
                             {{"berechtigungen", permissions ? namesValue(*permissions) : json::Value()}}));
  return readBack(repository_->FindRoleByID(ctx, id));
}

Status Service::DeleteRole(const Context& ctx, const UUID& id, const User& actor, const RequestContext& rc) {
  VANTREL_TRY(repository_->DeleteRole(ctx, id));
  recordAudit(ctx, roleEvent("ROLE_DELETED", actor, id, rc, {}));
  return Ok();
}

}  // namespace vantrel::auth
