/*
 * Runs Service against the database behind the AuthTest fixture. Each test sets up accounts
 * through helper calls, SQL or the repository, drives the login, session and administration
 * methods, and then checks stored rows, audit event counts and log output. The ServiceTest helpers
 * wrap the two login steps and second-factor enrolment, so a test reaches the state it needs in a
 * few calls. Expiry checks compare against the fixture's clock, which tests advance themselves.
 * Two tests hold row locks in a separate transaction so that concurrent requests interleave at a
 * chosen point.
 */
#include "auth/service.h"

#include <future>

#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "core/text.h"
#include "crypto/token.h"

namespace vantrel::auth {
namespace {

// Every helper passes the fixture's ctx_ and rc_, so all calls in one test share the same request
// context, whose address and user agent end up in the sessions table (see
// LoginIssuesTokensThatAuthenticate).
class ServiceTest : public AuthTest {
 protected:
  Result<LoginResult> Login(std::string_view username, std::string_view password) {
    return service_->Login(ctx_, username, password, rc_);
  }

  // Enrols and confirms a second factor; returns the secret and the recovery codes. The
  // confirming code is the one of the current step.
  MFAEnrollment EnrolMFA(const UUID& id) {
    // The account is read fresh, so the User passed on reflects the stored state rather than a
    // copy held by the test.
    User u = Account(id);
    auto e = service_->BeginMFAEnrollment(ctx_, u);
    EXPECT_TRUE(e.has_value()) << e.error().Message();
    // Confirming with the current step spends that step, so later logins must use the code of
    // Step() + 1, as SecondFactorWithTOTPAndRecoveryCodes shows.
    auto st = service_->ConfirmMFAEnrollment(ctx_, u, TOTPCode(e->Secret, Step()), rc_);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return *e;
  }

  // Only for accounts with a second factor: expects the password step to stop at a challenge and
  // hand out no tokens.
  UUID Challenge(std::string_view username) {
    auto r = Login(username, kTestPassword);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    // On a failed login it returns an empty UUID, so the test fails at its later checks instead of
    // dereferencing an error result.
    if (!r) return UUID();
    EXPECT_TRUE(r->MFARequired);
    EXPECT_FALSE(r->Tokens.has_value());
    return r->ChallengeID.value_or(UUID());
  }

  Result<LoginResult> Verify(const UUID& challenge, std::string_view code) {
    return service_->VerifyMFA(ctx_, challenge, code, rc_);
  }

  // Creates a fresh account named "root" on each call; tests call it at most once.
  User Admin() { return Account(CreateAccount("root", {"super_administrator"})); }
};

// Presets the failure counter to 3 so the check at the end proves that a successful login resets
// it to 0.
TEST_F(ServiceTest, LoginIssuesTokensThatAuthenticate) {
  UUID id = CreateAccount("alice", {"viewer"});
  Exec("UPDATE users SET failed_login_attempts = 3 WHERE id = $1", id);
  auto r = Login("alice", kTestPassword);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->MFARequired);
  ASSERT_TRUE(r->Tokens && r->User);
  EXPECT_EQ(r->Tokens->AccessToken.size(), 43u);
  // The expiry must equal the fixture clock plus the configured TTL exactly, so the Service has to
  // take its time from the injected clock, not the system clock.
  EXPECT_EQ(r->Tokens->AccessExpiresAt, clock_->Now().Add(cfg_.AccessTokenTTL));
  EXPECT_EQ(r->User->ID, id);
  EXPECT_TRUE(r->User->LastLoginAt.has_value());
  EXPECT_EQ(Scalar<int64_t>("SELECT failed_login_attempts FROM users WHERE id = $1", id), 0);
  // Only digests are stored.
  EXPECT_EQ(Scalar<std::string>("SELECT access_token_hash FROM sessions"), crypto::HashToken(r->Tokens->AccessToken));
  // The session keeps the address and user agent from the request context.
  EXPECT_EQ(Scalar<std::string>("SELECT host(ip_address) || ' ' || user_agent FROM sessions"),
            "192.0.2.10 test-client/1.0");

  auto auth = service_->Authenticate(ctx_, r->Tokens->AccessToken);
  ASSERT_TRUE(auth.has_value()) << auth.error().Message();
  EXPECT_EQ(auth->first.Username, "alice");
  EXPECT_EQ(auth->second, Scalar<UUID>("SELECT id FROM sessions"));
  // A refresh token is not accepted where an access token is expected.
  EXPECT_TRUE(service_->Authenticate(ctx_, r->Tokens->RefreshToken).error().Is(ErrInvalidSession));
  EXPECT_EQ(CountEvents("USER_LOGIN_SUCCEEDED"), 1);
}

TEST_F(ServiceTest, RefusedLogins) {
  UUID disabled = CreateAccount("disabled", {"viewer"});
  UUID locked = CreateAccount("locked", {"viewer"});
  UUID nopass = CreateAccount("nopass", {"viewer"});
  CreateAccount("alice", {"viewer"});
  Exec("UPDATE users SET status = 'disabled' WHERE id = $1", disabled);
  Exec("UPDATE users SET status = 'locked' WHERE id = $1", locked);
  Exec("UPDATE users SET password_hash = NULL WHERE id = $1", nopass);

  struct Case {
    std::string username, password;
    const Sentinel* want;
    std::string reason;  // "grund" of the event, empty for none
  };
  // Usernames match exactly: "Alice" and " alice" count as unknown because Login neither folds
  // case nor trims. Both the disabled and the locked status give ErrAccountDisabled. An account
  // without a password hash is refused with no event at all.
  std::vector<Case> cases = {
      {"nobody", std::string(kTestPassword), &ErrInvalidCredentials, "unbekannter benutzer"},
      {"Alice", std::string(kTestPassword), &ErrInvalidCredentials, "unbekannter benutzer"},
      {" alice", std::string(kTestPassword), &ErrInvalidCredentials, "unbekannter benutzer"},
      {"alice", "falsch-falsch-1", &ErrInvalidCredentials, "falsches passwort"},
      {"disabled", std::string(kTestPassword), &ErrAccountDisabled, "konto deaktiviert"},
      {"locked", std::string(kTestPassword), &ErrAccountDisabled, "konto deaktiviert"},
      {"nopass", std::string(kTestPassword), &ErrInvalidCredentials, ""},
  };
  for (const auto& c : cases) {
    int64_t before = CountEvents("USER_LOGIN_FAILED");
    auto r = Login(c.username, c.password);
    ASSERT_FALSE(r.has_value()) << c.username;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.username << ": " << r.error().Message();
    // An empty reason means no failure event may be written, so the count before and after must
    // match.
    if (c.reason.empty()) {
      EXPECT_EQ(CountEvents("USER_LOGIN_FAILED"), before) << c.username;
    } else {
      // The id tiebreak picks the newest event even when two events share a created_at value.
      EXPECT_EQ(Scalar<std::string>("SELECT actor_username || '|' || (details->>'grund') FROM audit_events "
                                    "WHERE action = 'USER_LOGIN_FAILED' ORDER BY created_at DESC, id DESC LIMIT 1"),
                c.username + "|" + c.reason);
    }
  }
  // A NUL in the name (which no stored name can hold) fails like an unknown name; the event keeps
  // the name with U+FFFD in its place.
  auto nul = Login(std::string("ali\0ce", 6), kTestPassword);
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().Is(ErrInvalidCredentials)) << nul.error().Message();
  EXPECT_EQ(Scalar<std::string>("SELECT actor_username || '|' || (details->>'grund') FROM audit_events "
                                "WHERE action = 'USER_LOGIN_FAILED' ORDER BY created_at DESC, id DESC LIMIT 1"),
            "ali\uFFFDce|unbekannter benutzer");
  // A failed audit write would log this message, so its absence shows the NUL-bearing name was
  // stored, not dropped.
  EXPECT_EQ(log_.str().find("auditereignis konnte nicht geschrieben werden"), std::string::npos) << log_.str();

  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM sessions"), 0);
  // Four events have no user_id: "nobody", "Alice", " alice" and the NUL name. The wrong-password,
  // disabled and locked refusals name an existing account.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'USER_LOGIN_FAILED' AND user_id IS NULL"), 4);
  // The refusal of an account without a password leaves its counter untouched.
  EXPECT_EQ(Scalar<int64_t>("SELECT failed_login_attempts FROM users WHERE id = $1", nopass), 0);
}

// Four wrong passwords are refused as bad credentials. The fifth sets the lock and is itself
// answered with ErrAccountLocked, writing both a failure event and ACCOUNT_LOCKED.
TEST_F(ServiceTest, LockoutAfterFailedLoginsAndItsEnd) {
  UUID id = CreateAccount("alice", {"viewer"});
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(Login("alice", "falsch-falsch-1").error().Is(ErrInvalidCredentials)) << i;
  EXPECT_TRUE(Login("alice", "falsch-falsch-1").error().Is(ErrAccountLocked));
  EXPECT_EQ(CountEvents("ACCOUNT_LOCKED"), 1);
  EXPECT_EQ(CountEvents("USER_LOGIN_FAILED"), 5);

  // The right password is refused while the lock holds, and the counter does not grow.
  EXPECT_TRUE(Login("alice", kTestPassword).error().Is(ErrAccountLocked));
  // The counter stays at 5 while the lock holds, although the right password was tried.
  EXPECT_EQ(Scalar<int64_t>("SELECT failed_login_attempts FROM users WHERE id = $1", id), 5);
  // So far, exactly one failure event carries the reason "konto gesperrt".
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE details->>'grund' = 'konto gesperrt'"), 1);

  // After the lock has lapsed (against the service's clock, which stands at the start of the
  // test) one wrong password locks again at once ...
  Exec("UPDATE users SET locked_until = now() - interval '1 hour' WHERE id = $1", id);
  // When the lock lapsed, the counter was left at 5, so this single failure reaches the locking
  // count again.
  EXPECT_TRUE(Login("alice", "falsch-falsch-1").error().Is(ErrAccountLocked));
  // ... and the right one logs in and clears the counter.
  Exec("UPDATE users SET locked_until = now() - interval '1 hour' WHERE id = $1", id);
  auto r = Login("alice", kTestPassword);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Success clears both the counter and the lock time.
  EXPECT_TRUE(Scalar<bool>("SELECT failed_login_attempts = 0 AND locked_until IS NULL FROM users WHERE id = $1", id));
}

TEST_F(ServiceTest, SecondFactorWithTOTPAndRecoveryCodes) {
  UUID id = CreateAccount("alice", {"viewer"});
  MFAEnrollment e = EnrolMFA(id);
  ASSERT_EQ(e.RecoveryCodes.size(), 10u);
  EXPECT_EQ(e.Secret.size(), 32u);
  EXPECT_TRUE(e.ProvisioningURI.starts_with("otpauth://totp/Vantrel:alice?")) << e.ProvisioningURI;
  // After confirmation the account is marked as having a second factor, and one MFA_ENROLLED event
  // is written.
  EXPECT_TRUE(Account(id).MFAEnabled);
  EXPECT_EQ(CountEvents("MFA_ENROLLED"), 1);
  // Neither the seed nor a code is stored in clear.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM user_mfa_methods WHERE position(convert_to($1, 'UTF8') IN secret_ciphertext) > 0",
                            e.Secret), 0);
  // All ten recovery codes are stored as Argon2id digests.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM user_recovery_codes WHERE code_hash LIKE '$argon2id$%'"), 10);

  // The confirming code cannot log in; it is tried as a recovery code and refused.
  UUID c1 = Challenge("alice");
  // Enrolment already used this step. The code falls through to the recovery code check, fails
  // there too, and counts as one MFA_FAILED.
  EXPECT_TRUE(Verify(c1, TOTPCode(e.Secret, Step())).error().Is(ErrInvalidMFACode));
  EXPECT_EQ(CountEvents("MFA_FAILED"), 1);

  // The code of the next step has not been used, so it completes the login.
  std::string next = TOTPCode(e.Secret, Step() + 1);
  auto ok = Verify(c1, next);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_FALSE(ok->MFARequired);
  ASSERT_TRUE(ok->Tokens && ok->User);
  EXPECT_EQ(CountEvents("MFA_SUCCEEDED"), 1);
  // The challenge is spent, and so is the code.
  EXPECT_TRUE(Verify(c1, next).error().Is(ErrMFAChallengeExpired));
  UUID c2 = Challenge("alice");
  // A new challenge does not help: the step of this code is recorded as used for the account.
  EXPECT_TRUE(Verify(c2, next).error().Is(ErrInvalidMFACode));

  // A recovery code works once, exactly as issued.
  std::string code = e.RecoveryCodes.at(3);
  // Recovery codes are compared byte for byte, so a lowercased copy is refused.
  EXPECT_TRUE(Verify(c2, AsciiToLower(code)).error().Is(ErrInvalidMFACode));
  auto rec = Verify(c2, code);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_EQ(CountEvents("RECOVERY_CODE_USED"), 1);
  UUID c3 = Challenge("alice");
  // Once used, the recovery code is refused on a later challenge.
  EXPECT_TRUE(Verify(c3, code).error().Is(ErrInvalidMFACode));
}

TEST_F(ServiceTest, EnrolmentRules) {
  UUID id = CreateAccount("alice", {"viewer"});
  User u = Account(id);
  // Without a begun enrolment there is nothing to confirm.
  EXPECT_TRUE(service_->ConfirmMFAEnrollment(ctx_, u, "123456", rc_).error().Is(ErrMFANotEnrolled));

  auto first = service_->BeginMFAEnrollment(ctx_, u);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // A second begin while still unconfirmed is allowed; from then on only its secret confirms, as
  // the loop below shows.
  auto second = service_->BeginMFAEnrollment(ctx_, u);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(Account(id).MFAEnabled);
  // Both the current code of the replaced secret and an empty code are refused.
  for (const std::string& wrong : {TOTPCode(first->Secret, Step()), std::string()}) {
    EXPECT_TRUE(service_->ConfirmMFAEnrollment(ctx_, u, wrong, rc_).error().Is(ErrInvalidMFACode)) << wrong;
  }
  ASSERT_TRUE(service_->ConfirmMFAEnrollment(ctx_, u, TOTPCode(second->Secret, Step()), rc_));
  EXPECT_TRUE(service_->BeginMFAEnrollment(ctx_, u).error().Is(ErrMFAAlreadyEnabled));
  // Confirming again after the factor is enabled is refused before any code check.
  EXPECT_TRUE(service_->ConfirmMFAEnrollment(ctx_, u, TOTPCode(second->Secret, Step() + 1), rc_)
                  .error()
                  .Is(ErrMFAAlreadyEnabled));
  // The refused confirmations issued no new codes; the ten from the successful one remain unused.
  EXPECT_EQ(repo_->listUnusedRecoveryCodes(ctx_, id)->size(), 10u);

  User admin = Admin();
  // An administrator turns the factor off, and the next password login gets tokens directly.
  ASSERT_TRUE(service_->DisableMFA(ctx_, id, admin, rc_));
  EXPECT_FALSE(Account(id).MFAEnabled);
  auto r = Login("alice", kTestPassword);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Tokens.has_value());
  // Disabling for an unknown id succeeds and still records MFA_DISABLED, hence the count of 2.
  ASSERT_TRUE(service_->DisableMFA(ctx_, UUID::MustNewRandom(), admin, rc_));
  EXPECT_EQ(CountEvents("MFA_DISABLED"), 2);
}

TEST_F(ServiceTest, TooManyWrongCodesEndTheChallenge) {
  UUID id = CreateAccount("alice", {"viewer"});
  MFAEnrollment e = EnrolMFA(id);
  Exec("DELETE FROM user_recovery_codes");  // spares ten Argon2id checks per wrong code
  UUID c = Challenge("alice");
  // Each of the five wrong codes is refused and counted as MFA_FAILED.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(Verify(c, "000000").error().Is(ErrInvalidMFACode)) << i;
  EXPECT_EQ(CountEvents("MFA_FAILED"), 5);
  // After five failures, even the right code gets ErrTooManyMFAAttempts, and the challenge ends.
  EXPECT_TRUE(Verify(c, TOTPCode(e.Secret, Step() + 1)).error().Is(ErrTooManyMFAAttempts));
  EXPECT_TRUE(Verify(c, TOTPCode(e.Secret, Step() + 1)).error().Is(ErrMFAChallengeExpired));
  // Wrong second-factor codes never touch the password failure counter.
  EXPECT_EQ(Scalar<int64_t>("SELECT failed_login_attempts FROM users WHERE id = $1", id), 0);

  // Expiry follows the service's clock, however long the run took in real time.
  UUID late = Challenge("alice");
  // Advancing by exactly the TTL is enough: a challenge is already expired at its TTL boundary.
  clock_->Advance(cfg_.MFAChallengeTTL);
  EXPECT_TRUE(Verify(late, TOTPCode(e.Secret, Step() + 1)).error().Is(ErrMFAChallengeExpired));
}

// Of two logins with one TOTP code, the one whose step update changes no row must not get in.
TEST_F(ServiceTest, ATOTPCodeUsedByAParallelLoginIsRefused) {
  UUID id = CreateAccount("alice", {"viewer"});
  MFAEnrollment e = EnrolMFA(id);
  Exec("DELETE FROM user_recovery_codes");
  UUID c = Challenge("alice");
  int64_t step = Step() + 1;

  // The parallel login: it has recorded the step but not yet committed.
  auto blocker = pool_->Begin(ctx_);
  ASSERT_TRUE(blocker.has_value()) << blocker.error().Message();
  // The uncommitted step update holds the row lock of the account's factor, standing in for a
  // parallel login that used the same code.
  ASSERT_TRUE(blocker->Exec(ctx_, "UPDATE user_mfa_methods SET last_used_time_step = $2 WHERE user_id = $1", id, step));
  // Runs the second step on its own thread, so it can block on that row lock.
  auto verdict = std::async(std::launch::async, [&] { return Verify(c, TOTPCode(e.Secret, step)); });
  // Commits only once the verify is waiting on the lock. Its own step update then finds the step
  // already recorded, changes no row, and is refused.
  WaitForLockWaiters(1);
  ASSERT_TRUE(blocker->Commit(ctx_));
  auto r = verdict.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrInvalidMFACode)) << r.error().Message();
  // The refused verify created no session.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM sessions"), 0);
}

// An account disabled or locked between the password step and the code gets no tokens.
TEST_F(ServiceTest, TheSecondStepChecksTheAccountAgain) {
  struct Case {
    std::string sql;
    const Sentinel* want;
  };
  std::vector<Case> cases = {
      {"UPDATE users SET status = 'disabled' WHERE id = $1", &ErrAccountDisabled},
      {"UPDATE users SET status = 'locked' WHERE id = $1", &ErrAccountDisabled},
      {"UPDATE users SET locked_until = now() + interval '10 minutes' WHERE id = $1", &ErrAccountLocked},
  };
  int n = 0;
  // Each case uses a fresh account, because the previous one was disabled or locked.
  for (const auto& c : cases) {
    std::string name = fmt::format("user{}", n++);
    UUID id = CreateAccount(name, {"viewer"});
    MFAEnrollment e = EnrolMFA(id);
    UUID challenge = Challenge(name);
    // The account change lands after the password step and before the code.
    Exec(c.sql, id);
    auto r = Verify(challenge, TOTPCode(e.Secret, Step() + 1));
    ASSERT_FALSE(r.has_value()) << c.sql;
    // Disabled and locked status give ErrAccountDisabled, while a pending lock time gives
    // ErrAccountLocked, just as in the password step.
    EXPECT_TRUE(r.error().Is(*c.want)) << c.sql << ": " << r.error().Message();
  }
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM sessions"), 0);
}

TEST_F(ServiceTest, RefreshRotatesAndLogoutEndsOneSession) {
  UUID id = CreateAccount("alice", {"viewer"});
  auto first = Login("alice", kTestPassword).value();
  auto second = Login("alice", kTestPassword).value();
  // Two logins give two sessions; sid is the first one's.
  UUID sid = service_->Authenticate(ctx_, first.Tokens->AccessToken).value().second;

  // Moving the clock one minute proves that Refresh computes fresh expiry times. Expected refresh
  // expiry: start + 1 minute + RefreshTokenTTL.
  clock_->Advance(std::chrono::minutes(1));
  auto pair = service_->Refresh(ctx_, first.Tokens->RefreshToken, rc_);
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(pair->RefreshExpiresAt, clock_->Now().Add(cfg_.RefreshTokenTTL));
  // Rotation kills both old tokens at once.
  EXPECT_TRUE(service_->Authenticate(ctx_, first.Tokens->AccessToken).error().Is(ErrInvalidSession));
  EXPECT_TRUE(service_->Refresh(ctx_, first.Tokens->RefreshToken, rc_).error().Is(ErrInvalidSession));
  auto now = service_->Authenticate(ctx_, pair->AccessToken);
  ASSERT_TRUE(now.has_value());
  // Rotation keeps the session id; only the tokens change.
  EXPECT_EQ(now->second, sid);
  EXPECT_EQ(CountEvents("SESSION_REFRESHED"), 1);

  // An expired access token is refused while its refresh token still works.
  Exec("UPDATE sessions SET access_expires_at = now() - interval '1 second' WHERE id = $1", sid);
  // Access and refresh expiry are checked separately: the expired access token fails, while its
  // refresh token below still rotates.
  EXPECT_TRUE(service_->Authenticate(ctx_, pair->AccessToken).error().Is(ErrInvalidSession));
  pair = service_->Refresh(ctx_, pair->RefreshToken, rc_);
  ASSERT_TRUE(pair.has_value());

  // Logout revokes only the session given by sid.
  ASSERT_TRUE(service_->Logout(ctx_, sid, Account(id), rc_));
  EXPECT_TRUE(service_->Authenticate(ctx_, pair->AccessToken).error().Is(ErrInvalidSession));
  EXPECT_TRUE(service_->Refresh(ctx_, pair->RefreshToken, rc_).error().Is(ErrInvalidSession));
  // The second login's session is untouched by the logout.
  EXPECT_TRUE(service_->Authenticate(ctx_, second.Tokens->AccessToken).has_value());
  EXPECT_EQ(CountEvents("USER_LOGOUT"), 1);

  Exec("UPDATE users SET status = 'disabled' WHERE id = $1", id);
  // A disabled account is reported as such by both Authenticate and Refresh, not as an invalid
  // session.
  EXPECT_TRUE(service_->Authenticate(ctx_, second.Tokens->AccessToken).error().Is(ErrAccountDisabled));
  EXPECT_TRUE(service_->Refresh(ctx_, second.Tokens->RefreshToken, rc_).error().Is(ErrAccountDisabled));
}

// A zone in the client address never fails a login: sessions, challenges and events drop it.
TEST_F(ServiceTest, LoginFromAnIPv6AddressWithAZone) {
  UUID id = CreateAccount("alice", {"viewer"});
  // A zoned link-local address; the zone suffix must be dropped wherever the address is stored.
  rc_.IPAddress = "fe80::1%eth0";
  auto r = Login("alice", kTestPassword);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Enrolment and the challenge also run with the zoned address, so the challenge row is written
  // with it.
  EnrolMFA(id);
  ASSERT_TRUE(Challenge("alice") != UUID());
  EXPECT_EQ(Scalar<std::string>("SELECT host(ip_address) FROM sessions"), "fe80::1");
  EXPECT_EQ(Scalar<std::string>("SELECT host(ip_address) FROM mfa_challenges"), "fe80::1");
  EXPECT_EQ(Scalar<std::string>("SELECT host(ip_address) FROM audit_events WHERE action = 'USER_LOGIN_SUCCEEDED'"),
            "fe80::1");
}

TEST_F(ServiceTest, CreateUserNormalisesAndValidates) {
  User admin = Admin();
  // Username and email are trimmed, and only the username is lowercased. Roles come back sorted,
  // while the USER_CREATED details keep the order of the request.
  auto u = service_->CreateUser(ctx_, {" Alice ", " Alice@Example.com ", "Sicheres-Passwort-1", {"viewer", "auditor"}},
                                admin, rc_);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->Username, "alice");
  EXPECT_EQ(u->Email, "Alice@Example.com");
  EXPECT_EQ(u->Roles, (std::vector<std::string>{"auditor", "viewer"}));
  EXPECT_TRUE(Scalar<std::string>("SELECT password_hash FROM users WHERE id = $1", u->ID).starts_with("$argon2id$"));
  EXPECT_EQ(Scalar<std::string>("SELECT details::text FROM audit_events WHERE action = 'USER_CREATED'"),
            R"({"rollen": ["viewer", "auditor"], "username": "alice"})");

  struct Case {
    CreateUserInput in;
    std::string text;
    const Sentinel* want;
  };
  // Each case checks the exact message and the sentinel. "ALICE" is taken because it normalises to
  // the existing "alice". NUL is refused per field with the field's name in the message.
  std::vector<Case> cases = {
      {{"   ", "", "Sicheres-Passwort-1", {"viewer"}}, "der benutzername darf nicht leer sein", &ErrInvalidInput},
      {{"bob", "", "kurz", {"viewer"}}, "das passwort erfüllt die mindestanforderungen nicht: mindestens 12 zeichen erforderlich", &ErrWeakPassword},
      {{"bob", "", "Sicheres-Passwort-1", {}}, "es muss mindestens eine rolle zugewiesen werden", &ErrInvalidInput},
      {{"ALICE", "", "Sicheres-Passwort-1", {"viewer"}}, "der benutzername ist bereits vergeben", &ErrUsernameTaken},
      {{"bob", "", "Sicheres-Passwort-1", {"nope"}}, R"(die rolle existiert nicht: "nope")", &ErrRoleNotFound},
      {{std::string("b\0ob", 4), "", "Sicheres-Passwort-1", {"viewer"}},
       R"(das feld "username" darf kein NUL-zeichen enthalten)", &ErrInvalidInput},
      {{"bob", std::string("b\0@x", 4), "Sicheres-Passwort-1", {"viewer"}},
       R"(das feld "email" darf kein NUL-zeichen enthalten)", &ErrInvalidInput},
      {{"bob", "", "Sicheres-Passwort-1", {"viewer", std::string("v\0", 2)}},
       R"(das feld "roles" darf kein NUL-zeichen enthalten)", &ErrInvalidInput},
  };
  // Every case reuses the same administrator.
  for (const auto& c : cases) {
    auto r = service_->CreateUser(ctx_, c.in, admin, rc_);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_TRUE(r.error().Is(*c.want)) << c.text;
  }
}

TEST_F(ServiceTest, PasswordPolicy) {
  struct Case {
    std::string password;
    std::string reason;  // empty: accepted
  };
  // Length counts characters, not bytes. "äöüßabcdef1" is 15 bytes but 11 characters, so too
  // short. "äöüäöüäöüäö1" has 12 characters but only four distinct ones (ä, ö, ü, 1). The
  // invalid-byte case is 12 characters only if each of the 3 bytes counts as one, and it is
  // accepted.
  std::vector<Case> cases = {
      {"abcdefghij1", "mindestens 12 zeichen erforderlich"},
      {"aaaabbbbccc1", "das passwort besteht aus zu wenigen verschiedenen zeichen"},
      {"abcdefghijkl", "das passwort muss buchstaben und mindestens ein weiteres zeichen enthalten"},
      {"1234567890!?", "das passwort muss buchstaben und mindestens ein weiteres zeichen enthalten"},
      {"äöüßabcdef1", "mindestens 12 zeichen erforderlich"},  // 15 bytes, 11 characters
      {"äöüäöüäöüäö1", "das passwort besteht aus zu wenigen verschiedenen zeichen"},
      {"äöüßabcdefg1", ""},
      {"Пароль-надёжный", ""},
      {std::string("\xff\xfe\xfd") + "abcdefghi", ""},  // invalid bytes count as non-letters
  };
  // Each refusal wraps ErrWeakPassword, with the common prefix before the specific reason.
  for (const auto& c : cases) {
    auto st = ValidatePasswordStrength(c.password);
    if (c.reason.empty()) {
      EXPECT_TRUE(st.has_value()) << c.password << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.password;
    EXPECT_TRUE(st.error().Is(ErrWeakPassword));
    EXPECT_EQ(st.error().Message(), "das passwort erfüllt die mindestanforderungen nicht: " + c.reason);
  }
}

TEST_F(ServiceTest, UpdateUserAppliesEachPartAndSignsOutOnPasswordOrStatus) {
  User admin = Admin();
  UUID id = CreateAccount("alice", {"viewer"}, "alice@example.com");
  // This session tells which updates sign the account out.
  auto session = Login("alice", kTestPassword).value();

  UpdateUserInput in;
  in.Email = " neu@example.com ";
  in.Roles = std::vector<std::string>{"auditor"};
  auto u = service_->UpdateUser(ctx_, id, in, admin, rc_);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  // Unlike CreateUser, UpdateUser stores the email untrimmed.
  EXPECT_EQ(u->Email, " neu@example.com ");
  EXPECT_EQ(u->Roles, std::vector<std::string>{"auditor"});
  // Changing the email and the roles leaves the open session valid.
  EXPECT_TRUE(service_->Authenticate(ctx_, session.Tokens->AccessToken).has_value());

  in = {};
  in.Password = "Neues-Passwort-77";
  ASSERT_TRUE(service_->UpdateUser(ctx_, id, in, admin, rc_));
  // A password change revokes the open session, and the new password works at once.
  EXPECT_TRUE(service_->Authenticate(ctx_, session.Tokens->AccessToken).error().Is(ErrInvalidSession));
  EXPECT_TRUE(Login("alice", "Neues-Passwort-77").has_value());
  in.Password = "schwach";
  // The policy applies to updates as well.
  EXPECT_TRUE(service_->UpdateUser(ctx_, id, in, admin, rc_).error().Is(ErrWeakPassword));

  session = Login("alice", "Neues-Passwort-77").value();
  in = {};
  in.Status = "disabled";
  ASSERT_TRUE(service_->UpdateUser(ctx_, id, in, admin, rc_));
  // Setting the status to disabled revokes every open session of the account.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM sessions WHERE user_id = $1 AND revoked_at IS NULL", id), 0);

  // An unknown id is reported even when the input changes nothing.
  EXPECT_TRUE(service_->UpdateUser(ctx_, UUID::MustNewRandom(), {}, admin, rc_).error().Is(ErrUserNotFound));

  // A refused field leaves every other part of the change undone.
  in = {};
  in.Email = "ok@example.com";
  in.Roles = std::vector<std::string>{"viewer", std::string("a\0", 2)};
  auto refused = service_->UpdateUser(ctx_, id, in, admin, rc_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrInvalidInput));
  // The NUL in the role list refuses the whole update, so the email change in the same input is
  // not stored either.
  EXPECT_EQ(refused.error().Message(), R"(das feld "roles" darf kein NUL-zeichen enthalten)");
  EXPECT_EQ(Account(id).Email, " neu@example.com ");
  EXPECT_EQ(Account(id).Roles, std::vector<std::string>{"auditor"});

  // Three updates succeeded: email and roles, password, and status. The weak password, unknown id
  // and NUL refusals add no events.
  EXPECT_EQ(CountEvents("ROLE_ASSIGNED"), 1);
  EXPECT_EQ(CountEvents("PASSWORD_CHANGED"), 1);
  EXPECT_EQ(CountEvents("USER_UPDATED"), 3);
}

TEST_F(ServiceTest, DeleteUser) {
  User admin = Admin();
  UUID id = CreateAccount("alice", {"viewer"});
  // Deleting one's own account is refused with a fixed message.
  auto own = service_->DeleteUser(ctx_, admin.ID, admin, rc_);
  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(own.error().Is(ErrOwnAccount));
  EXPECT_EQ(own.error().Message(), "das eigene konto kann nicht gelöscht werden");

  ASSERT_TRUE(service_->DeleteUser(ctx_, id, admin, rc_));
  // The deletion event keeps the username, which can no longer be read from the account.
  EXPECT_EQ(Scalar<std::string>("SELECT details->>'username' FROM audit_events WHERE action = 'USER_DELETED'"), "alice");
  // A second delete finds no account.
  EXPECT_TRUE(service_->DeleteUser(ctx_, id, admin, rc_).error().Is(ErrUserNotFound));
}

TEST_F(ServiceTest, TheLastAdministratorIsKept) {
  User root = Admin();
  UUID other = CreateAccount("other", {"viewer"});
  // The actor is only a viewer. The refusals are all ErrLastAdministrator, and the demotion later
  // goes through, so these calls do not check the actor's permissions.
  User actor = Account(other);

  // Disabling, locking, demoting and deleting the only administrator are all refused.
  auto refused = [](const auto& r) { return !r.has_value() && r.error().Is(ErrLastAdministrator); };
  UpdateUserInput disable{.Status = "disabled"};
  UpdateUserInput lock{.Status = "locked"};
  UpdateUserInput demote{.Roles = std::vector<std::string>{"viewer"}};
  EXPECT_TRUE(refused(service_->UpdateUser(ctx_, root.ID, disable, actor, rc_)));
  EXPECT_TRUE(refused(service_->UpdateUser(ctx_, root.ID, lock, actor, rc_)));
  EXPECT_TRUE(refused(service_->UpdateUser(ctx_, root.ID, demote, actor, rc_)));
  EXPECT_TRUE(refused(service_->DeleteUser(ctx_, root.ID, actor, rc_)));
  // The refused demotion left the roles as they were.
  EXPECT_EQ(Account(root.ID).Roles, std::vector<std::string>{"super_administrator"});

  // With a second administrator the same changes go through.
  CreateAccount("second", {"security_administrator"});
  // A security_administrator counts as an administrator, so the demotion goes through. Afterwards
  // the second account is the only administrator.
  EXPECT_TRUE(service_->UpdateUser(ctx_, root.ID, demote, actor, rc_).has_value());
  EXPECT_EQ(repo_->CountAdministrators(ctx_, std::nullopt).value(), 1);
}

// The only administrator holds "users.write" through a created role; taking the permission
// from the role would leave the installation without one.
TEST_F(ServiceTest, ARoleThatLosesUsersWriteKeepsTheLastAdministrator) {
  // Calls go straight to the repository, so the repository itself enforces the administrator rule
  // for role changes.
  UUID role = repo_->CreateRole(ctx_, "kontenpflege", "", {"users.read", "users.write"}).value();
  CreateAccount("keeper", {"kontenpflege"});
  auto st = repo_->UpdateRole(ctx_, role, std::nullopt, std::vector<std::string>{"users.read"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrLastAdministrator));
  // The refused change left the role's permissions intact.
  EXPECT_EQ(repo_->FindRoleByID(ctx_, role)->Permissions, (std::vector<std::string>{"users.read", "users.write"}));

  // A role nobody holds is changed freely, also where no administrator exists at all.
  UUID spare = repo_->CreateRole(ctx_, "reserve", "", {"users.write"}).value();
  // This role has no holders, so dropping "users.write" from it affects no administrator count.
  ASSERT_TRUE(repo_->UpdateRole(ctx_, spare, std::nullopt, std::vector<std::string>{"jobs.read"}));
  CreateAccount("admin2", {"super_administrator"});
  // With a second administrator present, the earlier refused change now succeeds.
  ASSERT_TRUE(repo_->UpdateRole(ctx_, role, std::nullopt, std::vector<std::string>{"users.read"}));
}

// Two administrators disable each other at the same moment: both pass the checks made before
// the write, and only the serialised check after the write keeps one of them.
TEST_F(ServiceTest, ConcurrentChangesKeepOneAdministrator) {
  UUID a = CreateAccount("admin-a", {"super_administrator"});
  UUID b = CreateAccount("admin-b", {"super_administrator"});
  User actor = Account(CreateAccount("actor", {"viewer"}));

  // Holding both rows makes the two writes wait until both requests are past their checks.
  auto blocker = pool_->Begin(ctx_);
  ASSERT_TRUE(blocker.has_value());
  // Locks both administrator rows, so each update blocks at its write after passing its own
  // checks.
  ASSERT_TRUE(blocker->Query(ctx_, "SELECT id FROM users WHERE id IN ($1, $2) FOR UPDATE", a, b));
  UpdateUserInput disable{.Status = "disabled"};
  auto first = std::async(std::launch::async, [&] { return service_->UpdateUser(ctx_, a, disable, actor, rc_); });
  auto second = std::async(std::launch::async, [&] { return service_->UpdateUser(ctx_, b, disable, actor, rc_); });
  // Commits only after both updates are waiting, so each one's earlier check saw two
  // administrators.
  WaitForLockWaiters(2);
  ASSERT_TRUE(blocker->Commit(ctx_));
  auto r1 = first.get();
  auto r2 = second.get();

  // Exactly one of the two updates succeeds, and any failure must be ErrLastAdministrator.
  EXPECT_EQ(r1.has_value() + r2.has_value(), 1);
  for (const auto& r : {r1, r2}) {
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrLastAdministrator)) << r.error().Message();
    }
  }
  // One administrator remains, whichever update won.
  EXPECT_EQ(repo_->CountAdministrators(ctx_, std::nullopt).value(), 1);
}

// Both methods always fail, to show that audit failures do not reach the caller.
class FailingRecorder final : public audit::Recorder {
 public:
  vantrel::Result<std::pair<std::vector<audit::StoredEvent>, int64_t>> Query(const Context&,
                                                                             const audit::Filter&) override {
    return Fail(Error("nicht verfügbar"));
  }
  Status Record(const Context&, const audit::Event&) override { return Fail(Error("auditspeicher voll")); }
};

TEST_F(ServiceTest, ALostAuditEventIsLoggedAndTheLoginGoesOn) {
  CreateAccount("alice", {"viewer"});
  // A separate service with the failing recorder; the other dependencies are the fixture's.
  auto service = NewService(repo_, secrets_, std::make_shared<FailingRecorder>(), cfg_, logger_, clock_);
  auto r = service->Login(ctx_, "alice", kTestPassword, rc_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::string log = log_.str();
  // The failed write is logged with the auth component, the action and the recorder's error text.
  EXPECT_NE(log.find(R"("msg":"auditereignis konnte nicht geschrieben werden")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("component":"auth","action":"USER_LOGIN_SUCCEEDED","error":"auditspeicher voll")"),
            std::string::npos)
      << log;
}

// An unreachable database is reported as such, so that the HTTP layer can answer 503 instead
// of sending the caller to log in again.
TEST_F(ServiceTest, AuthenticationPassesAnUnreachableDatabaseThrough) {
  // Nothing listens on port 1. Creating the pool still succeeds, so the failure appears only when
  // Authenticate first queries.
  auto pool = database::NewPool(database::PoolConfig{.conninfo = "host=127.0.0.1 port=1 user=x dbname=x",
                                                     .connect_timeout = std::chrono::seconds(2)});
  ASSERT_TRUE(pool.has_value());
  auto service = NewService(NewRepository(*pool), secrets_, recorder_, cfg_, logger_, clock_);
  auto r = service->Authenticate(ctx_, "irgendein-token");
  ASSERT_FALSE(r.has_value());
  // The error must be recognisable as database unavailability, and must not be mapped to an
  // invalid session.
  EXPECT_TRUE(database::IsDatabaseUnavailable(r.error())) << r.error().Message();
  EXPECT_FALSE(r.error().Is(ErrInvalidSession));
  (*pool)->Close();
}

}  // namespace
}  // namespace vantrel::auth
