// The identity routes of the real vantrel-api, walked over HTTP against a harness database whose
// first administrator vantrel-admin created.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "core/json.h"
#include "core/time.h"
#include "database/pool.h"
#include "testing/api_process.h"
#include "testing/pg_harness.h"
#include "totp/totp.h"

namespace vantrel::httpapi {
namespace {

using vantrel::testing::ApiProcess;
using vantrel::testing::HttpRequest;
using vantrel::testing::HttpResponse;

// The admin password is piped to the admin tool in SetUp; kUserPassword is given to every account
// made through CreateUser.
constexpr std::string_view kAdminPassword = "Erstes-Admin-Passwort-7";
constexpr std::string_view kUserPassword = "Benutzer-Passwort-2024";
// Wrong passwords that lock an account, as the process is configured.
constexpr int kMaxFailedLogins = 3;

// Walks a dotted path one key at a time with Find and stops at the first missing key. It returns a
// scalar as text, "<absent>" when a key is missing and "<composite>" for an object or array.
// Numbers come back as their text, so meta.total is compared with "4".
std::string Str(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (cur) {
    size_t dot = path.find('.', start);
    // Takes the key up to the next dot, or the rest of the path. Example: "data.id" gives start 0,
    // dot 4, key "data"; then start 5, dot npos, key "id".
    cur = cur->Find(path.substr(start, dot == std::string_view::npos ? path.size() - start : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The sentinels let a test assert that a field is missing, as the MFA challenge check does for
  // tokens.
  if (!cur) return "<absent>";
  if (cur->kind() == json::Value::Kind::kString) return cur->AsString();
  if (cur->kind() == json::Value::Kind::kNumber) return cur->NumberText();
  if (cur->kind() == json::Value::Kind::kBool) return cur->AsBool() ? "true" : "false";
  if (cur->kind() == json::Value::Kind::kNull) return "null";
  return "<composite>";
}

// Returns a static empty array when the key is missing or not an array, so size checks fail as
// assertions instead of dereferencing null. The reference otherwise points into v, so v must
// outlive its use; the tests bind Json() results to locals where an array is read across
// statements.
const json::Value::Array& Arr(const json::Value& v, std::string_view key) {
  static const json::Value::Array empty;
  const json::Value* a = v.Find(key);
  return a && a->kind() == json::Value::Kind::kArray ? a->AsArray() : empty;
}

// Each test gets a harness database, a first administrator made by the admin tool, and a newly
// started API process configured for lockout.
class IdentityApiTest : public vantrel::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Stops here when the harness skipped the test or setup already failed, so nothing below
    // touches a missing database.
    if (IsSkipped() || HasFatalFailure()) return;
    // Direct pool, used for test-side queries such as audit counts and state changes.
    auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = 2});
    ASSERT_TRUE(pool) << pool.error().Message();
    pool_ = *pool;
    // The name is kept for the 503 test, which blocks connections to this database by name.
    auto name = pool_->QueryRow(Context::Background(), "SELECT current_database()::text");
    ASSERT_TRUE(name) << name.error().Message();
    dbname_ = name->Get<std::string>(0).value_or("");

    // create-admin reads the password from standard input, hence the trailing newline.
    auto admin = vantrel::testing::RunTool("vantrel-admin", {"create-admin", "--username", "admin"},
                                           std::string(kAdminPassword) + "\n",
                                           vantrel::testing::DatabaseVariables(conninfo()));
    ASSERT_TRUE(admin) << admin.error().Message();
    ASSERT_EQ(admin->exitStatus, 0) << admin->out << admin->err;

    // Lockout after kMaxFailedLogins wrong passwords for 15 minutes; the lockout test moves
    // locked_until into the past instead of waiting.
    auto api = ApiProcess::Start(conninfo(), {{"VANTREL_AUTH_MAX_FAILED_LOGIN_ATTEMPTS",
                                               std::to_string(kMaxFailedLogins)},
                                              {"VANTREL_AUTH_LOCKOUT_DURATION", "15m"}});
    ASSERT_TRUE(api) << api.error().Message();
    api_ = std::move(*api);
  }

  void TearDown() override {
    // The process must exit with status 0; otherwise its log and stderr are printed with the
    // failure.
    if (api_) {
      int status = api_->Stop();
      EXPECT_EQ(status, 0) << api_->Log() << api_->Stderr();
    }
    // pool_ is null when setup stopped early or when the 503 test already closed and reset it.
    if (pool_) pool_->Close();
    DatabaseTest::TearDown();
  }

  // One request; `from` picks the local address, so that each part of a test has its own login
  // budget.
  HttpResponse Call(std::string method, std::string target, std::string body = "", std::string token = "",
                    std::string from = "127.0.0.1") {
    // An empty token sends no Authorization header. from becomes the source address that the
    // per-address login budget counts.
    HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.sourceAddress = std::move(from);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.headers.emplace_back("User-Agent", "identity-test/1.0");
    // A transport failure is recorded as a non-fatal expectation, and a default HttpResponse is
    // returned so later checks fail instead of crashing.
    auto resp = api_->Call(req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp.value_or(HttpResponse{});
  }

  HttpResponse Login(std::string_view user, std::string_view password, std::string from = "127.0.0.1") {
    // Values are inserted without JSON escaping, so a caller can pass an escape sequence that the
    // server's JSON decoder then interprets.
    return Call("POST", "/api/v1/auth/login", fmt::format(R"({{"username":"{}","password":"{}"}})", user, password),
                "", std::move(from));
  }

  // Logs in an account without a second factor and returns its access token.
  std::string AccessToken(std::string_view user, std::string_view password, std::string from = "127.0.0.1") {
    HttpResponse r = Login(user, password, std::move(from));
    EXPECT_EQ(r.status, 200) << r.body;
    // Yields "<absent>" when the account needs a second factor, since that login returns no
    // tokens.
    return Str(r.Json(), "data.tokens.access_token");
  }

  // Creates an account through the API and returns its id.
  std::string CreateUser(const std::string& token, std::string_view username, std::string_view role) {
    // The email is derived from the username, and exactly one role is given.
    HttpResponse r = Call("POST", "/api/v1/users",
                          fmt::format(R"({{"username":"{}","email":"{}@example.org","password":"{}","roles":["{}"]}})",
                                      username, username, kUserPassword, role),
                          token);
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(r.Json(), "data.id");
  }

  // Returns -1 when the query fails or the value is null, after recording the failure.
  int64_t Count(std::string_view sql, std::string_view arg) {
    auto row = pool_->QueryRow(Context::Background(), sql, arg);
    EXPECT_TRUE(row) << row.error().Message();
    if (!row) return -1;
    return row->Get<int64_t>(0).value_or(-1);
  }

  void Exec(std::string_view sql, std::string_view arg) {
    auto r = pool_->Exec(Context::Background(), sql, arg);
    // An ASSERT in a helper only leaves the helper; the calling test continues.
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::shared_ptr<database::Pool> pool_;
  std::string dbname_;
  std::unique_ptr<ApiProcess> api_;
};

TEST_F(IdentityApiTest, LoginWithSecondFactorRecoveryCodeRefreshAndLogout) {
  // Its own address, so this test's logins and verifications count against a separate budget.
  const std::string from = "127.0.0.2";
  HttpResponse login = Login("admin", kAdminPassword, from);
  ASSERT_EQ(login.status, 200) << login.body;
  json::Value body = login.Json();
  EXPECT_EQ(Str(body, "data.mfa_required"), "false");
  EXPECT_EQ(Str(body, "data.user.username"), "admin");
  std::string token = Str(body, "data.tokens.access_token");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(Str(body, "data.tokens.refresh_token").size(), 43u);

  HttpResponse me = Call("GET", "/api/v1/me", "", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Str(me.Json(), "data.username"), "admin");
  EXPECT_EQ(Str(me.Json(), "data.mfa_enabled"), "false");

  HttpResponse enroll = Call("POST", "/api/v1/me/mfa/enroll", "", token);
  ASSERT_EQ(enroll.status, 200) << enroll.body;
  const json::Value enrolled = enroll.Json();
  const json::Value* data = enrolled.Find("data");
  ASSERT_NE(data, nullptr);
  std::string secret = Str(*data, "secret");
  // The secret is expected to be 32 characters, with 10 recovery codes; the first code is kept for
  // the recovery steps.
  ASSERT_EQ(secret.size(), 32u);
  const auto& recovery = Arr(*data, "recovery_codes");
  ASSERT_EQ(recovery.size(), 10u);
  const std::string recoveryCode = recovery[0].AsString();

  // Two consecutive steps: the window of one step on each side accepts both now, and still
  // accepts both when the clock passes one step boundary during the test.
  const int64_t step = Now().Unix() / 30;
  const std::string confirmCode = auth::TOTPCode(secret, step), loginCode = auth::TOTPCode(secret, step + 1);
  // Validate with a window of 0 must return the current step, showing that auth::TOTPCode and totp
  // agree.
  ASSERT_EQ(totp::Validate(secret, confirmCode, Now(), 0, totp::Options{}).value_or(-1), step);

  HttpResponse confirm = Call("POST", "/api/v1/me/mfa/confirm", fmt::format(R"({{"code":"{}"}})", confirmCode), token);
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  // The first 27 characters equal the whole literal, so mfa_enabled must be the first field of
  // data and be true.
  EXPECT_EQ(confirm.body.substr(0, 27), R"({"data":{"mfa_enabled":true)");

  // Once MFA is on, a correct password yields only a challenge id, with neither tokens nor user.
  auto challenge = [&] {
    HttpResponse r = Login("admin", kAdminPassword, from);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Str(r.Json(), "data.mfa_required"), "true");
    EXPECT_EQ(Str(r.Json(), "data.tokens"), "<absent>");
    EXPECT_EQ(Str(r.Json(), "data.user"), "<absent>");
    return Str(r.Json(), "data.challenge_id");
  };
  auto verify = [&](const std::string& id, const std::string& code) {
    return Call("POST", "/api/v1/auth/mfa/verify", fmt::format(R"({{"challenge_id":"{}","code":"{}"}})", id, code),
                "", from);
  };

  // The code for step + 1 completes the first challenge.
  HttpResponse verified = verify(challenge(), loginCode);
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(Str(verified.Json(), "data.user.mfa_enabled"), "true");
  EXPECT_EQ(Str(verified.Json(), "data.tokens.access_token").size(), 43u);

  // The same code again is refused; the challenge stays open for another try.
  std::string second = challenge();
  HttpResponse reused = verify(second, loginCode);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(Str(reused.Json(), "error.code"), "MFA_CODE_INVALID");
  // After the refused attempt, a recovery code completes the same challenge and writes one
  // RECOVERY_CODE_USED event.
  HttpResponse byRecovery = verify(second, recoveryCode);
  ASSERT_EQ(byRecovery.status, 200) << byRecovery.body;
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = $1", "RECOVERY_CODE_USED"), 1);

  // A recovery code works once.
  HttpResponse recoveryAgain = verify(challenge(), recoveryCode);
  EXPECT_EQ(recoveryAgain.status, 401);
  EXPECT_EQ(Str(recoveryAgain.Json(), "error.code"), "MFA_CODE_INVALID");

  // Refresh rotates both tokens and ends the old pair (from another address: the login budget
  // of the first one is nearly spent).
  const std::string other = "127.0.0.3";
  const std::string oldRefresh = Str(byRecovery.Json(), "data.tokens.refresh_token");
  const std::string oldAccess = Str(byRecovery.Json(), "data.tokens.access_token");
  HttpResponse refreshed =
      Call("POST", "/api/v1/auth/refresh", fmt::format(R"({{"refresh_token":"{}"}})", oldRefresh), "", other);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  std::string newAccess = Str(refreshed.Json(), "data.access_token");
  std::string newRefresh = Str(refreshed.Json(), "data.refresh_token");
  EXPECT_EQ(newAccess.size(), 43u);
  // Refresh rotates both tokens: each new token differs from its predecessor.
  EXPECT_NE(newAccess, oldAccess);
  EXPECT_NE(newRefresh, oldRefresh);
  HttpResponse stale =
      Call("POST", "/api/v1/auth/refresh", fmt::format(R"({{"refresh_token":"{}"}})", oldRefresh), "", other);
  // The replaced refresh token is refused, and the old access token no longer authenticates.
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(Str(stale.Json(), "error.message"), "Die Sitzung ist ungültig oder abgelaufen. Bitte erneut anmelden.");
  EXPECT_EQ(Call("GET", "/api/v1/me", "", oldAccess).status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/me", "", newAccess).status, 200);

  // Logout revokes the session behind the token.
  HttpResponse logout = Call("POST", "/api/v1/auth/logout", "", newAccess);
  ASSERT_EQ(logout.status, 200) << logout.body;
  // Logout answers with status "abgemeldet".
  EXPECT_EQ(Str(logout.Json(), "data.status"), "abgemeldet");
  HttpResponse after = Call("GET", "/api/v1/me", "", newAccess);
  EXPECT_EQ(after.status, 401);
  // The message after logout differs from the one for a stale refresh token.
  EXPECT_EQ(Str(after.Json(), "error.message"), "Die Sitzung ist abgelaufen. Bitte erneut anmelden.");
  // Its refresh token died with it.
  EXPECT_EQ(Call("POST", "/api/v1/auth/refresh", fmt::format(R"({{"refresh_token":"{}"}})", newRefresh), "", other)
                .status,
            401);
}

// Each row gives a target, a body and the expected status, code, message and, when the refusal
// concerns one field, that field.
TEST_F(IdentityApiTest, LoginRefusals) {
  struct Case {
    std::string target, body;
    int status;
    std::string code, message;
    std::string field = {};  // the field a refusal of one field names
  };
  // The rows cover an unknown field "extra", an empty body, an empty password, a blank username
  // (treated as wrong credentials, not as a validation error), a malformed challenge id, an empty
  // code on a well-formed but unknown challenge (refused as validation before the challenge), an
  // unknown challenge with a code, and empty or unknown refresh tokens.
  const std::vector<Case> cases = {
      {"/api/v1/auth/login", R"({"username":"admin","password":"x","extra":1})", 400, "BAD_REQUEST",
       "Die Anfrage konnte nicht gelesen werden. Erwartet wird gültiges JSON.", "extra"},
      {"/api/v1/auth/login", "", 400, "BAD_REQUEST", "Die Anfrage enthält keinen Inhalt."},
      {"/api/v1/auth/login", R"({"username":"admin","password":""})", 422, "VALIDATION_FAILED",
       "Benutzername und Passwort sind erforderlich.", "password"},
      {"/api/v1/auth/login", R"({"username":"   ","password":"irgendwas"})", 401, "UNAUTHENTICATED",
       "Benutzername oder Passwort ist falsch."},
      {"/api/v1/auth/mfa/verify", R"({"challenge_id":"keine-uuid","code":""})", 401, "UNAUTHENTICATED",
       "die anmeldung ist abgelaufen, bitte erneut anmelden"},
      {"/api/v1/auth/mfa/verify", R"({"challenge_id":"5f0c8a4e-6a43-4b6f-9a57-0d9a3c1b2e11","code":""})", 422,
       "VALIDATION_FAILED", "Der Code ist erforderlich.", "code"},
      {"/api/v1/auth/mfa/verify", R"({"challenge_id":"5f0c8a4e-6a43-4b6f-9a57-0d9a3c1b2e11","code":"123456"})", 401,
       "MFA_CHALLENGE_EXPIRED", "Die Anmeldung ist abgelaufen. Bitte erneut anmelden."},
      {"/api/v1/auth/refresh", R"({"refresh_token":""})", 422, "VALIDATION_FAILED",
       "Das Erneuerungstoken ist erforderlich.", "refresh_token"},
      {"/api/v1/auth/refresh", R"({"refresh_token":"unbekannt"})", 401, "UNAUTHENTICATED",
       "Die Sitzung ist ungültig oder abgelaufen. Bitte erneut anmelden."},
  };
  ASSERT_LE(cases.size(), 10u);  // one address's login budget
  for (const auto& c : cases) {
    HttpResponse r = Call("POST", c.target, c.body, "", "127.0.0.4");
    EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body;
    EXPECT_EQ(Str(r.Json(), "error.code"), c.code) << c.body;
    EXPECT_EQ(Str(r.Json(), "error.message"), c.message) << c.body;
    // The field is only checked for rows that name one.
    if (!c.field.empty()) EXPECT_EQ(Str(r.Json(), "error.details.field"), c.field) << c.body;
  }
}

TEST_F(IdentityApiTest, TextWithANulNeverReachesTheDatabase) {
  // Refused as anywhere else, naming the field.
  HttpResponse nul = Login("ad\\u0000min", kAdminPassword, "127.0.0.5");
  EXPECT_EQ(nul.status, 400) << nul.body;
  EXPECT_EQ(Str(nul.Json(), "error.message"), "Die Eingabe enthält ein NUL-Zeichen.");
  EXPECT_EQ(Str(nul.Json(), "error.details.field"), "username");

  // A different address from the NUL login above, with its own budget.
  const std::string admin = AccessToken("admin", kAdminPassword, "127.0.0.6");
  // The user id and the "leser" role id are the targets of the PATCH rows below.
  const std::string user = CreateUser(admin, "frieda", "viewer");
  HttpResponse role = Call("POST", "/api/v1/roles", R"({"name":"leser","permissions":["users.read"]})", admin);
  ASSERT_EQ(role.status, 201) << role.body;
  const std::string roleID = Str(role.Json(), "data.id");

  const std::string pw = std::string(kUserPassword);
  struct Case {
    std::string method, target, body, field;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/users", R"({"username":"a\u0000b","password":")" + pw + R"(","roles":["viewer"]})", "username"},
      {"POST", "/api/v1/users", R"({"username":"ab","email":"a\u0000@x","password":")" + pw + R"(","roles":["viewer"]})",
       "email"},
      {"POST", "/api/v1/users", R"({"username":"ab","password":")" + pw + R"(","roles":["viewer\u0000"]})",
       "roles[0]"},
      {"POST", "/api/v1/users", R"({"username":"ab","password":"x\u0000)" + pw + R"(","roles":["viewer"]})",
       "password"},
      {"PATCH", "/api/v1/users/" + user, R"({"email":"f\u0000@x"})", "email"},
      {"PATCH", "/api/v1/users/" + user, R"({"roles":["\u0000"]})", "roles[0]"},
      {"POST", "/api/v1/roles", R"({"name":"a\u0000","permissions":["users.read"]})", "name"},
      {"POST", "/api/v1/roles", R"({"name":"b","description":"\u0000","permissions":["users.read"]})", "description"},
      {"POST", "/api/v1/roles", R"({"name":"c","permissions":["users.read\u0000"]})", "permissions[0]"},
      {"PATCH", "/api/v1/roles/" + roleID, R"({"description":"x\u0000"})", "description"},
      {"PATCH", "/api/v1/roles/" + roleID, R"({"permissions":["\u0000"]})", "permissions[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    HttpResponse r = Call(c.method, c.target, c.body, admin);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Str(r.Json(), "error.code"), "BAD_REQUEST");
    EXPECT_EQ(Str(r.Json(), "error.message"), "Die Eingabe enthält ein NUL-Zeichen.");
    EXPECT_EQ(Str(r.Json(), "error.details.field"), c.field);
    EXPECT_EQ(Str(r.Json(), "error.details.problem"), "nul_character");
  }
  // After all refusals, the only account besides admin is the one created above, and no non-system
  // role other than "leser" exists, so none of the refused writes was stored.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE username <> $1", "admin"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM roles WHERE NOT is_system AND name <> $1", "leser"), 0);

  // A search for it is refused like the filter of every other list.
  HttpResponse search = Call("GET", "/api/v1/users?search=%00", "", admin);
  EXPECT_EQ(search.status, 400) << search.body;
  EXPECT_EQ(Str(search.Json(), "error.details.field"), "search");
  // None of these refusals put that failure text into the process log.
  EXPECT_EQ(api_->Log().find("request fehlgeschlagen"), std::string::npos) << api_->Log();
}

TEST_F(IdentityApiTest, LockoutEndsAfterItsDurationAndLoginCallsAreLimitedPerAddress) {
  std::string admin = AccessToken("admin", kAdminPassword);
  CreateUser(admin, "erika", "backup_operator");

  const std::string from = "127.0.0.5";
  // With kMaxFailedLogins 3 the loop makes two wrong attempts, each a plain UNAUTHENTICATED; the
  // third, below, locks the account.
  for (int i = 1; i < kMaxFailedLogins; ++i) {
    HttpResponse r = Login("erika", "falsches-passwort", from);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Str(r.Json(), "error.code"), "UNAUTHENTICATED") << "attempt " << i;
  }
  HttpResponse locking = Login("erika", "falsches-passwort", from);
  EXPECT_EQ(locking.status, 401);
  EXPECT_EQ(Str(locking.Json(), "error.code"), "ACCOUNT_LOCKED");
  // Once locked, even the correct password is refused, and exactly one ACCOUNT_LOCKED audit event
  // exists.
  HttpResponse locked = Login("erika", kUserPassword, from);
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(Str(locked.Json(), "error.code"), "ACCOUNT_LOCKED");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = $1", "ACCOUNT_LOCKED"), 1);

  // The lock's end, moved into the past instead of waited for.
  Exec("UPDATE users SET locked_until = now() - interval '1 second' WHERE username = $1", "erika");
  HttpResponse unlocked = Login("erika", kUserPassword, from);
  EXPECT_EQ(unlocked.status, 200) << unlocked.body;

  // The three login routes share one budget of 10 calls per address, refusals included; the
  // 11th is refused before it reaches the handler, and another address is not affected.
  const std::string busy = "127.0.0.6";
  for (int i = 0; i < 10; ++i) {
    // Even calls hit mfa/verify and odd calls hit refresh, 5 each; all are refusals, yet all count
    // toward the 10, and none may be 429.
    HttpResponse r = i % 2 ? Call("POST", "/api/v1/auth/refresh", R"({"refresh_token":""})", "", busy)
                           : Call("POST", "/api/v1/auth/mfa/verify", R"({"challenge_id":"x","code":"1"})", "", busy);
    EXPECT_NE(r.status, 429) << "call " << i + 1;
  }
  HttpResponse limited = Login("erika", kUserPassword, busy);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Str(limited.Json(), "error.code"), "RATE_LIMITED");
  // The same login from an unused address succeeds.
  EXPECT_EQ(Login("erika", kUserPassword, "127.0.0.7").status, 200);
  // Authenticated routes are not part of that budget.
  EXPECT_EQ(Call("GET", "/api/v1/me", "", admin, busy).status, 200);
}

TEST_F(IdentityApiTest, AuthenticationAndPermissionRefusals) {
  std::string admin = AccessToken("admin", kAdminPassword);
  CreateUser(admin, "vera", "viewer");
  std::string viewer = AccessToken("vera", kUserPassword);

  // The viewer lacks users.write: 403, and one audit event with the path and the source address
  // 127.0.0.1.
  HttpResponse denied = Call("POST", "/api/v1/users",
                             R"({"username":"x","password":"Ein-langes-Passwort-1","roles":["viewer"]})", viewer);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(Str(denied.Json(), "error.code"), "PERMISSION_DENIED");
  EXPECT_EQ(Str(denied.Json(), "error.message"), "Für diese Aktion fehlt die erforderliche Berechtigung.");
  EXPECT_EQ(Str(denied.Json(), "error.details.required_permission"), "users.write");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = 'PERMISSION_DENIED' AND result = 'denied' "
                  "AND actor_username = $1 AND details->>'pfad' = '/api/v1/users' "
                  "AND host(ip_address) = '127.0.0.1'",
                  "vera"),
            1);
  // Each route demands its own permission.
  EXPECT_EQ(Str(Call("GET", "/api/v1/audit-events", "", viewer).Json(), "error.details.required_permission"),
            "audit.read");

  struct Case {
    std::string authorization;
    int status;
    std::string message;
  };
  const std::string kLoginRequired = "Für diesen Zugriff ist eine Anmeldung erforderlich.";
  // Absent header, Basic scheme, empty token and a tab separator all count as not logged in. An
  // unknown token gives the expired-session message. A mixed-case scheme with extra spaces and
  // trailing spaces is accepted.
  const std::vector<Case> cases = {
      {"", 401, kLoginRequired},
      {"Basic " + viewer, 401, kLoginRequired},
      {"Bearer ", 401, kLoginRequired},
      {"Bearer\t" + viewer, 401, kLoginRequired},
      {"Bearer ungültig", 401, "Die Sitzung ist abgelaufen. Bitte erneut anmelden."},
      {"bEARER   " + viewer + "  ", 200, ""},
  };
  // Of the six rows only the last reaches the permission check; with the two earlier denials that
  // makes the three PERMISSION_DENIED events counted after the loop.
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.target = "/api/v1/users";
    req.body = "{}";
    if (!c.authorization.empty()) req.headers.emplace_back("Authorization", c.authorization);
    auto r = api_->Call(req);
    ASSERT_TRUE(r) << r.error().Message();
    // The authenticated viewer still lacks the permission: 403 shows the token was accepted.
    int expected = c.status == 200 ? 403 : c.status;
    EXPECT_EQ(r->status, expected) << "\"" << c.authorization << "\": " << r->body;
    if (!c.message.empty()) {
      EXPECT_EQ(Str(r->Json(), "error.message"), c.message) << c.authorization;
    }
  }
  // Only the one refusal with a valid token was recorded; the unauthenticated ones were not.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = $1", "PERMISSION_DENIED"), 3);

  // A session of an account that is no longer active.
  Exec("UPDATE users SET status = 'disabled' WHERE username = $1", "vera");
  // Disabling the account makes its existing session answer 401 with the inactive-account message.
  HttpResponse inactive = Call("GET", "/api/v1/me", "", viewer);
  EXPECT_EQ(inactive.status, 401);
  EXPECT_EQ(Str(inactive.Json(), "error.message"), "Das Konto ist nicht mehr aktiv. Bitte an die Administration wenden.");
}

TEST_F(IdentityApiTest, UnreachableDatabaseAnswers503OnAuthentication) {
  std::string admin = AccessToken("admin", kAdminPassword);
  // Closed and reset before the database goes away, so TearDown finds no pool to close.
  pool_->Close();
  pool_.reset();

  // The database refuses new connections and loses the ones it has.
  auto adminPool =
      database::NewPool(database::PoolConfig{.conninfo = vantrel::testing::AdminConninfo(), .max_conns = 1});
  ASSERT_TRUE(adminPool) << adminPool.error().Message();
  auto run = [&](const std::string& sql) {
    auto r = (*adminPool)->Exec(Context::Background(), sql, dbname_);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  };
  // ALTER DATABASE cannot take the name as a bind parameter, so it is spliced into a quoted
  // identifier; a name without a double quote keeps that quoting intact.
  ASSERT_EQ(dbname_.find('"'), std::string::npos);
  auto plain = [&](const std::string& sql) {
    auto r = (*adminPool)->Exec(Context::Background(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  };
  // First new connections are refused, then every existing backend of the database, including the
  // API process's connections, is terminated.
  plain(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS false", dbname_));
  run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1");

  // Checking the token needs the database, so /me answers 503 with a message saying the session
  // itself is fine, and the process logs the failed check.
  HttpResponse r = Call("GET", "/api/v1/me", "", admin);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Str(r.Json(), "error.code"), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(Str(r.Json(), "error.message"),
            "Die Anmeldung lässt sich derzeit nicht prüfen: Die Datenbank ist nicht erreichbar. Das ist kein Problem "
            "Ihrer Sitzung.");
  EXPECT_NE(api_->Log().find("die anmeldung liess sich nicht pruefen"), std::string::npos);

  // Connections are allowed again before the test ends.
  plain(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS true", dbname_));
  (*adminPool)->Close();
}

TEST_F(IdentityApiTest, UsersAreCreatedListedChangedAndDeleted) {
  std::string admin = AccessToken("admin", kAdminPassword);
  std::string adminID = Str(Call("GET", "/api/v1/me", "", admin).Json(), "data.id");

  // Create: the username is normalised.
  HttpResponse created = Call("POST", "/api/v1/users",
                              fmt::format(R"({{"username":"  Bernd ","email":"bernd@example.org","password":"{}",)"
                                          R"("roles":["viewer"]}})",
                                          kUserPassword),
                              admin);
  // The username "  Bernd " is trimmed and lower-cased to "bernd".
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Str(created.Json(), "data.username"), "bernd");
  std::string bernd = Str(created.Json(), "data.id");
  std::string carla = CreateUser(admin, "carla", "viewer");
  CreateUser(admin, "dora", "auditor");

  struct Refusal {
    std::string body;
    int status;
    std::string code, messagePrefix;
    std::string field = {};  // the field a refusal of one field names
  };
  // Only the start of each message is compared. "BERND" collides with "bernd" after normalisation
  // and gives 409; the other rows give 422 naming the field.
  const std::vector<Refusal> refusals = {
      {R"({"username":"emil","password":"kurz","roles":["viewer"]})", 422, "VALIDATION_FAILED",
       "das passwort erfüllt die mindestanforderungen nicht", "password"},
      {R"({"username":"emil","password":"Ein-langes-Passwort-1","roles":[]})", 422, "VALIDATION_FAILED",
       "es muss mindestens eine rolle zugewiesen werden", "roles"},
      {R"({"username":"   ","password":"Ein-langes-Passwort-1","roles":["viewer"]})", 422, "VALIDATION_FAILED",
       "der benutzername darf nicht leer sein", "username"},
      {R"({"username":"emil","password":"Ein-langes-Passwort-1","roles":["gibt_es_nicht"]})", 422,
       "VALIDATION_FAILED", "die rolle existiert nicht", "roles"},
      {R"({"username":"BERND","password":"Ein-langes-Passwort-1","roles":["viewer"]})", 409, "CONFLICT",
       "Dieser Benutzername ist bereits vergeben."},
  };
  for (const auto& c : refusals) {
    HttpResponse r = Call("POST", "/api/v1/users", c.body, admin);
    EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body;
    EXPECT_EQ(Str(r.Json(), "error.code"), c.code) << c.body;
    EXPECT_TRUE(Str(r.Json(), "error.message").starts_with(c.messagePrefix)) << r.body;
    if (!c.field.empty()) EXPECT_EQ(Str(r.Json(), "error.details.field"), c.field) << r.body;
  }

  // List with paging: admin, bernd, carla, dora by username.
  HttpResponse page2 = Call("GET", "/api/v1/users?page=2&page_size=3", "", admin);
  ASSERT_EQ(page2.status, 200) << page2.body;
  const json::Value page2Body = page2.Json();
  ASSERT_EQ(Arr(page2Body, "data").size(), 1u);
  EXPECT_EQ(Str(Arr(page2Body, "data")[0], "username"), "dora");
  EXPECT_EQ(Str(page2.Json(), "meta.total"), "4");
  EXPECT_EQ(Str(page2.Json(), "meta.page"), "2");
  EXPECT_EQ(Str(page2.Json(), "meta.page_size"), "3");
  // "ARL" matches carla regardless of case, and a page_size of 1000 is capped at 200.
  HttpResponse searched = Call("GET", "/api/v1/users?search=ARL&page_size=1000", "", admin);
  EXPECT_EQ(Str(searched.Json(), "meta.total"), "1");
  EXPECT_EQ(Str(searched.Json(), "meta.page_size"), "200");

  // Read, update, delete.
  EXPECT_EQ(Str(Call("GET", "/api/v1/users/" + bernd, "", admin).Json(), "data.email"), "bernd@example.org");
  // A path id that is not a UUID gives 400.
  EXPECT_EQ(Call("GET", "/api/v1/users/keine-uuid", "", admin).status, 400);
  // The roles in a PATCH replace the old ones: one role afterwards.
  HttpResponse updated =
      Call("PATCH", "/api/v1/users/" + bernd, R"({"email":"b@example.org","roles":["backup_operator"]})", admin);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Str(updated.Json(), "data.email"), "b@example.org");
  EXPECT_EQ(Arr(*updated.Json().Find("data"), "roles").size(), 1u);
  // Status values are case-sensitive: "Disabled" is refused.
  EXPECT_EQ(Str(Call("PATCH", "/api/v1/users/" + bernd, R"({"status":"Disabled"})", admin).Json(), "error.message"),
            "Der Status muss active, disabled oder locked sein.");
  // A delete answers 204; afterwards both reading and deleting again give 404.
  EXPECT_EQ(Call("DELETE", "/api/v1/users/" + carla, "", admin).status, 204);
  EXPECT_EQ(Call("GET", "/api/v1/users/" + carla, "", admin).status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/users/" + carla, "", admin).status, 404);

  // The administrator rules.
  for (const std::string change : {R"({"status":"disabled"})", R"({"roles":["viewer"]})"}) {
    // The only administrator can neither disable itself nor drop its role: 409 LAST_ADMINISTRATOR.
    HttpResponse r = Call("PATCH", "/api/v1/users/" + adminID, change, admin);
    EXPECT_EQ(r.status, 409) << change;
    EXPECT_EQ(Str(r.Json(), "error.code"), "LAST_ADMINISTRATOR") << change;
  }
  // Deleting one's own account is a plain CONFLICT with its own message.
  HttpResponse own = Call("DELETE", "/api/v1/users/" + adminID, "", admin);
  EXPECT_EQ(own.status, 409);
  EXPECT_EQ(Str(own.Json(), "error.code"), "CONFLICT");
  EXPECT_EQ(Str(own.Json(), "error.message"), "Das eigene Konto kann nicht gelöscht werden.");
}

TEST_F(IdentityApiTest, SeededRolesAreImmutableAndARoleGoesOnceNobodyHoldsIt) {
  std::string admin = AccessToken("admin", kAdminPassword);
  std::string dora = CreateUser(admin, "dora", "auditor");

  // Roles: the seeded ones are immutable.
  HttpResponse roles = Call("GET", "/api/v1/roles", "", admin);
  ASSERT_EQ(roles.status, 200);
  std::string superID;
  const json::Value roleList = roles.Json();
  // Looks up the seeded super_administrator role by name to get its id.
  for (const auto& role : Arr(roleList, "data")) {
    if (Str(role, "name") == "super_administrator") superID = Str(role, "id");
  }
  ASSERT_FALSE(superID.empty()) << roles.body;
  for (const std::string method : {"PATCH", "DELETE"}) {
    // Both methods send the same body; a seeded role refuses change and deletion with
    // SYSTEM_ROLE_IMMUTABLE.
    HttpResponse r = Call(method, "/api/v1/roles/" + superID, R"({"permissions":["users.read"]})", admin);
    EXPECT_EQ(r.status, 409) << method;
    EXPECT_EQ(Str(r.Json(), "error.code"), "SYSTEM_ROLE_IMMUTABLE") << method;
  }
  EXPECT_EQ(Arr(Call("GET", "/api/v1/permissions", "", admin).Json(), "data").size(), 34u);

  const std::string roleBody = R"({"name":"berichte","description":"Nur Berichte","permissions":["reports.read"]})";
  HttpResponse role = Call("POST", "/api/v1/roles", roleBody, admin);
  ASSERT_EQ(role.status, 201) << role.body;
  std::string roleID = Str(role.Json(), "data.id");
  EXPECT_EQ(Str(role.Json(), "data.is_system"), "false");
  // Sending the same body again is a 409 conflict on the name, and only one ROLE_CREATED event was
  // written.
  HttpResponse duplicate = Call("POST", "/api/v1/roles", roleBody, admin);
  EXPECT_EQ(duplicate.status, 409) << duplicate.body;
  EXPECT_EQ(Str(duplicate.Json(), "error.code"), "CONFLICT");
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action = $1", "ROLE_CREATED"), 1);
  HttpResponse unknownPermission =
      Call("POST", "/api/v1/roles", R"({"name":"andere","permissions":["gibt.es.nicht"]})", admin);
  EXPECT_EQ(unknownPermission.status, 422);
  // The refusal quotes the unknown permission name.
  EXPECT_NE(Str(unknownPermission.Json(), "error.message").find("\"gibt.es.nicht\""), std::string::npos);
  EXPECT_EQ(Str(Call("GET", "/api/v1/roles/" + std::string("5f0c8a4e-6a43-4b6f-9a57-0d9a3c1b2e11"), "", admin).Json(),
                "error.message"),
            "die rolle existiert nicht");

  // An update without permissions keeps them and records null.
  HttpResponse described = Call("PATCH", "/api/v1/roles/" + roleID, R"({"description":"Berichte lesen"})", admin);
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_EQ(Str(described.Json(), "data.description"), "Berichte lesen");
  EXPECT_EQ(Arr(*described.Json().Find("data"), "permissions").size(), 1u);
  HttpResponse updatedEvents = Call("GET", "/api/v1/audit-events?action=ROLE_UPDATED", "", admin);
  ASSERT_EQ(Arr(updatedEvents.Json(), "data").size(), 1u);
  EXPECT_EQ(Str(Arr(updatedEvents.Json(), "data")[0], "details.berechtigungen"), "null");

  // A role still held cannot go; a free one can.
  ASSERT_EQ(Call("PATCH", "/api/v1/users/" + dora, R"({"roles":["berichte"]})", admin).status, 200);
  // A role still assigned to a user cannot be deleted (ROLE_IN_USE); once that user is moved back,
  // deletion gives 204 and reading the role gives 422.
  HttpResponse inUse = Call("DELETE", "/api/v1/roles/" + roleID, "", admin);
  EXPECT_EQ(inUse.status, 409);
  EXPECT_EQ(Str(inUse.Json(), "error.code"), "ROLE_IN_USE");
  ASSERT_EQ(Call("PATCH", "/api/v1/users/" + dora, R"({"roles":["auditor"]})", admin).status, 200);
  EXPECT_EQ(Call("DELETE", "/api/v1/roles/" + roleID, "", admin).status, 204);
  EXPECT_EQ(Call("GET", "/api/v1/roles/" + roleID, "", admin).status, 422);
}

TEST_F(IdentityApiTest, AuditEventsAreFilteredByActionResultAndTimeNewestFirst) {
  // The time filter's bound, set one second before the test's first request.
  const std::string startedAt = FormatRFC3339Nano(Now().Add(-std::chrono::seconds(1))).value();
  std::string admin = AccessToken("admin", kAdminPassword);
  CreateUser(admin, "bernd", "viewer");
  std::string carla = CreateUser(admin, "carla", "viewer");
  CreateUser(admin, "dora", "auditor");
  ASSERT_EQ(Call("DELETE", "/api/v1/users/" + carla, "", admin).status, 204);
  // The second delete of the same user fails with 404.
  ASSERT_EQ(Call("DELETE", "/api/v1/users/" + carla, "", admin).status, 404);

  // The audit log, filtered by action and time, newest first, paged.
  HttpResponse createdEvents =
      Call("GET", "/api/v1/audit-events?action=USER_CREATED&page_size=2&from=" + startedAt, "", admin);
  ASSERT_EQ(createdEvents.status, 200) << createdEvents.body;
  EXPECT_EQ(Str(createdEvents.Json(), "meta.total"), "3");
  ASSERT_EQ(Arr(createdEvents.Json(), "data").size(), 2u);
  EXPECT_EQ(Str(Arr(createdEvents.Json(), "data")[0], "details.username"), "dora");
  EXPECT_EQ(Str(Arr(createdEvents.Json(), "data")[0], "actor_username"), "admin");
  // With to=startedAt no USER_CREATED event is found.
  EXPECT_EQ(Str(Call("GET", "/api/v1/audit-events?action=USER_CREATED&to=" + startedAt, "", admin).Json(),
                "meta.total"),
            "0");
  // Only the successful delete counts under result=success, so the total is 1.
  EXPECT_EQ(Str(Call("GET", "/api/v1/audit-events?action=USER_DELETED&result=success", "", admin).Json(),
                "meta.total"),
            "1");

  struct QueryRefusal {
    std::string query, message;
  };
  // A date without a time and a word both fail the RFC 3339 check; with a valid from, user_id
  // "123" is refused as not a UUID.
  const std::vector<QueryRefusal> queryRefusals = {
      {"from=2024-01-01", "Der Parameter from muss im Format RFC 3339 angegeben werden."},
      {"to=gestern", "Der Parameter to muss im Format RFC 3339 angegeben werden."},
      {"from=" + startedAt + "&user_id=123", "Der Parameter user_id ist keine gültige UUID."},
  };
  for (const auto& q : queryRefusals) {
    HttpResponse r = Call("GET", "/api/v1/audit-events?" + q.query, "", admin);
    EXPECT_EQ(r.status, 400) << q.query;
    EXPECT_EQ(Str(r.Json(), "error.message"), q.message) << q.query;
  }
}

}  // namespace
}  // namespace vantrel::httpapi
