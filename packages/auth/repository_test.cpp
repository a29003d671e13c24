/*
 * Tests the auth repository against a real database through the AuthTest fixture. The fixture
 * supplies repo_, ctx_, the CreateAccount and Account helpers, and the raw Scalar and Exec queries
 * that read or force table state behind the repository's back. Each test covers one area:
 * accounts, listing, updates, soft deletion, lockout, administrator counting, roles, sessions, MFA
 * challenges, TOTP methods or recovery codes. Each checks both the returned values or sentinel
 * errors and the rows left behind. Exec ages timestamps or changes status so that the expiry and
 * lock paths can be reached without waiting.
 */
#include "auth/repository.h"

#include <limits>

#include <gtest/gtest.h>

#include "auth/test_fixture.h"
#include "auth/user_json.h"
#include "crypto/token.h"

namespace vantrel::auth {
namespace {

using RepositoryTest = AuthTest;

// Keeps the usernames in the order the repository returned them, so that both page contents and
// ordering can be compared with a plain vector.
std::vector<std::string> Names(const std::vector<User>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.Username);
  return out;
}

TEST_F(RepositoryTest, AccountIsStoredWithRolesAndSortedPermissions) {
  // "viewer" is given twice, and the stored roles come back de-duplicated and sorted by name:
  // {"viewer","auditor","viewer"} becomes {"auditor","viewer"}.
  UUID id = CreateAccount("alice", {"viewer", "auditor", "viewer"}, "alice@example.com");
  User u = Account(id);
  EXPECT_EQ(u.Username, "alice");
  EXPECT_EQ(u.Email, "alice@example.com");
  EXPECT_EQ(u.Status, "active");
  EXPECT_FALSE(u.MFAEnabled);
  EXPECT_EQ(u.Roles, (std::vector<std::string>{"auditor", "viewer"}));
  // Sorted with no equal neighbours means each permission appears once, even when two roles grant
  // it.
  EXPECT_TRUE(std::is_sorted(u.Permissions.begin(), u.Permissions.end()));
  EXPECT_EQ(std::adjacent_find(u.Permissions.begin(), u.Permissions.end()), u.Permissions.end());
  // HasPermission matches the whole name exactly and with case, so neither the prefix "audit" nor
  // "Audit.read" counts.
  EXPECT_TRUE(u.HasPermission("audit.read"));
  EXPECT_FALSE(u.HasPermission("audit"));
  EXPECT_FALSE(u.HasPermission("Audit.read"));
  EXPECT_FALSE(u.LastLoginAt.has_value());

  // Without roles both lists are empty arrays, never null.
  UUID bare = CreateAccount("bare", {});
  // The encoded JSON is searched as text, so this depends on the encoder writing roles before
  // permissions with no whitespace between them. An account created without an email has no email
  // key at all.
  std::string text = json::Encode(Account(bare)).value();
  EXPECT_NE(text.find(R"("roles":[],"permissions":[])"), std::string::npos) << text;
  EXPECT_EQ(text.find("email"), std::string::npos) << text;
}

TEST_F(RepositoryTest, CreateUserRefusalsStoreNothing) {
  // This one account holds the username and the address that the first two cases collide with. The
  // third case fails on an unknown role listed after a valid one.
  CreateAccount("alice", {"viewer"}, "alice@example.com");
  struct Case {
    std::string username, email;
    std::vector<std::string> roles;
    // Points at a sentinel so that Is can check the error kind, while text checks the exact
    // message.
    const Sentinel* want;
    std::string text;
  };
  std::vector<Case> cases = {
      {"alice", "", {"viewer"}, &ErrUsernameTaken, "der benutzername ist bereits vergeben"},
      {"bob", "alice@example.com", {"viewer"}, &ErrEmailTaken, "die mailadresse ist bereits vergeben"},
      {"carol", "", {"viewer", "nope"}, &ErrRoleNotFound, R"(die rolle existiert nicht: "nope")"},
  };
  for (const auto& c : cases) {
    auto r = repo_->CreateUser(ctx_, c.username, c.email, PasswordHash(), c.roles);
    ASSERT_FALSE(r.has_value()) << c.username;
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.text);
  }
  // Only the setup account and its single role assignment remain. A refused create leaves no
  // partial users or user_roles row, even when the unknown role is found after a valid one.
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM user_roles"), 1);
}

TEST_F(RepositoryTest, ListUsersMatchesPatternsWithoutCaseAndPages) {
  for (const char* name : {"abc", "alice", "axc", "bob"}) CreateAccount(name, {"viewer"});
  // Soft-deleted so that every case below also proves deleted accounts are neither listed nor
  // counted in Total; "ALI" would otherwise find alina too.
  UUID gone = CreateAccount("alina", {"viewer"});
  ASSERT_TRUE(repo_->SoftDeleteUser(ctx_, gone));

  struct Case {
    std::string search;
    int64_t page, size;
    std::vector<std::string> want;
    int64_t total;
  };
  // Page 2 with size 3 skips three names and leaves bob. Page 3 is past the end: it is empty, yet
  // Total still reports every match.
  std::vector<Case> cases = {
      {"", 1, 50, {"abc", "alice", "axc", "bob"}, 4},
      {"ALI", 1, 50, {"alice"}, 1},
      {"a_c", 1, 50, {"abc", "axc"}, 2},  // "_" acts as a pattern
      {"", 2, 3, {"bob"}, 4},
      {"", 3, 3, {}, 4},
      // The offset does not fit any integer: an empty page, still counted, not a database error.
      {"", std::numeric_limits<int64_t>::max(), 50, {}, 4},
  };
  for (const auto& c : cases) {
    // Total counts all matches independent of paging, which is why it stays 4 on the empty pages.
    auto r = repo_->ListUsers(ctx_, c.search, c.page, c.size);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(Names(r->Users), c.want) << c.search << " page " << c.page;
    EXPECT_EQ(r->Total, c.total) << c.search;
  }
  // Listed users carry their role names, not only the base columns.
  auto listed = repo_->ListUsers(ctx_, "alice", 1, 50);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->Users.at(0).Roles, std::vector<std::string>{"viewer"});
}

TEST_F(RepositoryTest, UpdateUserChangesOnlyWhatIsGiven) {
  UUID id = CreateAccount("alice", {"viewer"}, "alice@example.com");
  // With all three optionals empty the call succeeds and changes nothing, which still proves the
  // account exists.
  ASSERT_TRUE(repo_->UpdateUser(ctx_, id, std::nullopt, std::nullopt, std::nullopt));
  User u = Account(id);
  EXPECT_EQ(u.Email, "alice@example.com");
  EXPECT_EQ(u.Status, "active");

  // The repository stores the email verbatim, without trimming or lower-casing, and writes the
  // password hash as given without checking it.
  ASSERT_TRUE(repo_->UpdateUser(ctx_, id, " Alice@Example.com ", std::string("locked"), std::string("x")));
  u = Account(id);
  EXPECT_EQ(u.Email, " Alice@Example.com ");  // stored as given
  EXPECT_EQ(u.Status, "locked");
  EXPECT_EQ(Scalar<std::string>("SELECT password_hash FROM users WHERE id = $1", id), "x");

  // An unknown status fails the write. The error is the save message with the cause appended, not
  // a sentinel.
  auto bad = repo_->UpdateUser(ctx_, id, std::nullopt, std::string("frozen"), std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("der benutzer konnte nicht gespeichert werden: ")) << bad.error().Message();

  // A random id matches no row, and UpdateUser reports that as ErrUserNotFound rather than as
  // success.
  auto missing = repo_->UpdateUser(ctx_, UUID::MustNewRandom(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrUserNotFound));
}

// Two accounts whose addresses are cleared must not collide on users_email_key.
TEST_F(RepositoryTest, EmptyEmailInUpdateClearsTheAddress) {
  UUID a = CreateAccount("alice", {"viewer"}, "alice@example.com");
  UUID b = CreateAccount("bob", {"viewer"}, "bob@example.com");
  for (const UUID& id : {a, b}) {
    // An empty string clears the address to NULL instead of storing "", so two cleared accounts do
    // not clash. Account then reports the cleared address as "".
    auto r = repo_->UpdateUser(ctx_, id, std::string(""), std::nullopt, std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM users WHERE email IS NULL"), 2);
  EXPECT_EQ(Account(a).Email, "");

  // Uniqueness still holds for real addresses: the first account takes the address and the second
  // is refused.
  auto taken = repo_->UpdateUser(ctx_, a, std::string("carol@example.com"), std::nullopt, std::nullopt);
  ASSERT_TRUE(taken.has_value());
  auto clash = repo_->UpdateUser(ctx_, b, std::string("carol@example.com"), std::nullopt, std::nullopt);
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().Is(ErrEmailTaken));
}

TEST_F(RepositoryTest, SoftDeletionFreesTheUsernameAndRevokesSessions) {
  UUID id = CreateAccount("alice", {"viewer"}, "alice@example.com");
  Time later = Now().Add(std::chrono::hours(1));
  // An open session exists so that the deletion can be seen to revoke it.
  ASSERT_TRUE(repo_->createSession(ctx_, id, "a1", "r1", later, later, "", ""));

  ASSERT_TRUE(repo_->SoftDeleteUser(ctx_, id));
  // A deleted account counts as absent, so a second soft delete is ErrUserNotFound.
  auto again = repo_->SoftDeleteUser(ctx_, id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrUserNotFound));

  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM sessions WHERE revoked_at IS NULL"), 0);
  // The username gets a ".deleted." suffix, which frees the original name for the new account
  // below.
  EXPECT_TRUE(Scalar<std::string>("SELECT username FROM users WHERE id = $1", id).starts_with("alice.deleted."));
  EXPECT_EQ(Scalar<std::string>("SELECT status FROM users WHERE id = $1", id), "disabled");
  EXPECT_TRUE(repo_->FindUserByID(ctx_, id).error().Is(ErrUserNotFound));
  EXPECT_TRUE(repo_->UpdateUser(ctx_, id, std::nullopt, std::nullopt, std::nullopt).error().Is(ErrUserNotFound));

  // The freed username can be reused. The deleted row still holds its address, so reusing that
  // address is refused as ErrEmailTaken.
  CreateAccount("alice", {"viewer"});
  auto email = repo_->CreateUser(ctx_, "alice2", "alice@example.com", PasswordHash(), {"viewer"});
  ASSERT_FALSE(email.has_value());
  EXPECT_TRUE(email.error().Is(ErrEmailTaken));
}

TEST_F(RepositoryTest, FailedLoginsLockAtTheLimitAndAgainAfterTheLockLapsed) {
  UUID id = CreateAccount("alice", {"viewer"});
  // Four failures below the limit of 5 only raise the counter, and none of them sets locked_until.
  for (int i = 1; i <= 4; ++i) {
    // 90700 ms is 90.7 seconds; the stored lock is expected to last 90 seconds.
    auto locked = repo_->recordFailedLogin(ctx_, id, 5, std::chrono::milliseconds(90700));
    ASSERT_TRUE(locked.has_value()) << locked.error().Message();
    EXPECT_FALSE(*locked) << i;
  }
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM users WHERE locked_until IS NOT NULL"), 0);
  // The fifth failure reaches the limit and reports true, meaning this call set the lock.
  EXPECT_TRUE(repo_->recordFailedLogin(ctx_, id, 5, std::chrono::milliseconds(90700)).value());
  // The fraction of the duration is cut off.
  EXPECT_EQ(Scalar<double>("SELECT extract(epoch FROM locked_until - updated_at) FROM users WHERE id = $1", id), 90.0);

  // The lock is forced into the past while the counter stays at the limit. The next failure locks
  // again, this time for the 15 minutes given.
  Exec("UPDATE users SET locked_until = now() - interval '1 second' WHERE id = $1", id);
  EXPECT_TRUE(repo_->recordFailedLogin(ctx_, id, 5, std::chrono::minutes(15)).value());
  EXPECT_TRUE(Scalar<bool>("SELECT locked_until > now() FROM users WHERE id = $1", id));

  // A successful login resets the counter, clears the lock and stamps last_login_at in one write.
  ASSERT_TRUE(repo_->recordSuccessfulLogin(ctx_, id));
  EXPECT_TRUE(Scalar<bool>(
      "SELECT failed_login_attempts = 0 AND locked_until IS NULL AND last_login_at IS NOT NULL FROM users WHERE id = $1",
      id));
  // For recordFailedLogin an unknown id is not ErrUserNotFound but the generic note error with its
  // cause.
  auto missing = repo_->recordFailedLogin(ctx_, UUID::MustNewRandom(), 5, std::chrono::minutes(1));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("der fehlversuch konnte nicht vermerkt werden: "));
}

TEST_F(RepositoryTest, CountAdministratorsCountsOnlyActiveUndeletedHolders) {
  // Only this account stays active and undeleted. Its role is security_administrator, so that role
  // counts as well as super_administrator.
  UUID admin = CreateAccount("admin", {"security_administrator"});
  UUID locked = CreateAccount("locked", {"super_administrator"});
  UUID disabled = CreateAccount("disabled", {"super_administrator"});
  UUID deleted = CreateAccount("deleted", {"super_administrator"});
  CreateAccount("viewer", {"viewer"});
  Exec("UPDATE users SET status = 'locked' WHERE id = $1", locked);
  Exec("UPDATE users SET status = 'disabled' WHERE id = $1", disabled);
  // Status 'locked', status 'disabled' and a set deleted_at each exclude an account, and the
  // viewer holds no administrator role.
  Exec("UPDATE users SET deleted_at = now() WHERE id = $1", deleted);
  // A temporary lock after failed logins does not matter.
  Exec("UPDATE users SET locked_until = now() + interval '1 hour' WHERE id = $1", admin);

  // With no id the count is 1. Passing admin leaves that account out, giving 0: the form the
  // service uses to ask whether anyone else remains.
  EXPECT_EQ(repo_->CountAdministrators(ctx_, std::nullopt).value(), 1);
  EXPECT_EQ(repo_->CountAdministrators(ctx_, admin).value(), 0);
}

TEST_F(RepositoryTest, PermissionCatalogueAndSystemRoles) {
  auto perms = repo_->ListPermissions(ctx_);
  ASSERT_TRUE(perms.has_value()) << perms.error().Message();
  // The seeded catalogue comes back in name order. The comparison with super_administrator's
  // sorted list below depends on that order.
  ASSERT_EQ(perms->size(), 34u);
  EXPECT_EQ(perms->front().Name, "agents.enroll");
  EXPECT_EQ(perms->back().Name, "verification.write");

  auto roles = repo_->ListRoles(ctx_);
  ASSERT_TRUE(roles.has_value()) << roles.error().Message();
  std::map<std::string, Role> byName;
  for (const auto& r : *roles) byName[r.Name] = r;
  ASSERT_EQ(byName.size(), 7u);
  // Roles are listed by name, so auditor comes first.
  EXPECT_EQ(roles->front().Name, "auditor");
  // Expected permission count for each of the seven system roles.
  std::map<std::string, size_t> counts = {{"viewer", 10},  {"backup_operator", 15},
                                          {"restore_operator", 11}, {"security_administrator", 12},
                                          {"infrastructure_administrator", 17}, {"auditor", 11},
                                          {"super_administrator", 34}};
  for (const auto& [name, n] : counts) {
    EXPECT_EQ(byName[name].Permissions.size(), n) << name;
    EXPECT_TRUE(byName[name].IsSystem) << name;
  }
  std::vector<std::string> all;
  for (const auto& p : *perms) all.push_back(p.Name);
  // super_administrator holds the whole catalogue in the same order.
  EXPECT_EQ(byName["super_administrator"].Permissions, all);
  EXPECT_EQ(byName["viewer"].Description, "Nur lesender Zugriff auf den Systemzustand");
}

TEST_F(RepositoryTest, CreatedRolesCanBeChangedAndDeleted) {
  // The name has a trailing space and the description is empty. jobs.read is given twice and is
  // stored once.
  auto id = repo_->CreateRole(ctx_, "Operators ", "", {"jobs.read", "jobs.run", "jobs.read"});
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  Role r = repo_->FindRoleByID(ctx_, *id).value();
  EXPECT_EQ(r.Name, "Operators ");  // neither trimmed nor lower-cased
  EXPECT_EQ(r.Permissions, (std::vector<std::string>{"jobs.read", "jobs.run"}));
  // An empty description is omitted from the JSON, as an absent email is.
  EXPECT_EQ(json::Encode(r).value().find("description"), std::string::npos);

  // Only a description: the permissions stay.
  ASSERT_TRUE(repo_->UpdateRole(ctx_, *id, std::string("Betrieb"), std::nullopt));
  r = repo_->FindRoleByID(ctx_, *id).value();
  EXPECT_EQ(r.Description, "Betrieb");
  EXPECT_EQ(r.Permissions.size(), 2u);
  // Only a list (an empty one): the description and updated_at stay.
  auto stamp = Scalar<Time>("SELECT updated_at FROM roles WHERE id = $1", *id);
  ASSERT_TRUE(repo_->UpdateRole(ctx_, *id, std::nullopt, std::vector<std::string>{}));
  r = repo_->FindRoleByID(ctx_, *id).value();
  EXPECT_EQ(r.Description, "Betrieb");
  EXPECT_TRUE(r.Permissions.empty());
  EXPECT_EQ(Scalar<Time>("SELECT updated_at FROM roles WHERE id = $1", *id), stamp);

  // After deletion the role is gone for both lookup and a second delete, each reporting
  // ErrRoleNotFound.
  ASSERT_TRUE(repo_->DeleteRole(ctx_, *id));
  EXPECT_TRUE(repo_->FindRoleByID(ctx_, *id).error().Is(ErrRoleNotFound));
  EXPECT_TRUE(repo_->DeleteRole(ctx_, *id).error().Is(ErrRoleNotFound));
}

TEST_F(RepositoryTest, RoleRefusals) {
  // The first create succeeds and takes the name for the duplicate below.
  ASSERT_TRUE(repo_->CreateRole(ctx_, "operators", "", {"jobs.read"}));

  // A taken name is a refusal of its own, so that it is not answered as an internal error.
  auto dup = repo_->CreateRole(ctx_, "operators", "", {"jobs.read"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrRoleNameTaken));
  EXPECT_TRUE(dup.error().Message().starts_with("die rolle konnte nicht angelegt werden: ")) << dup.error().Message();

  // An unknown permission is refused before anything is kept: the message names the permission,
  // the error is marked ErrInvalidInput, and no roles row remains for the new name.
  auto unknown = repo_->CreateRole(ctx_, "auditors2", "", {"jobs.read", "jobs.fly"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), R"(die berechtigung "jobs.fly" existiert nicht)");
  EXPECT_TRUE(unknown.error().Is(ErrInvalidInput));
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM roles WHERE name = 'auditors2'"), 0);

  UUID viewer = Scalar<UUID>("SELECT id FROM roles WHERE name = 'viewer'");
  // System roles refuse both update and delete with ErrSystemRoleImmutable, while an unknown id is
  // ErrRoleNotFound.
  EXPECT_TRUE(repo_->UpdateRole(ctx_, viewer, std::string("x"), std::nullopt).error().Is(ErrSystemRoleImmutable));
  EXPECT_TRUE(repo_->DeleteRole(ctx_, viewer).error().Is(ErrSystemRoleImmutable));
  UUID nobody = UUID::MustNewRandom();
  EXPECT_TRUE(repo_->UpdateRole(ctx_, nobody, std::string("x"), std::nullopt).error().Is(ErrRoleNotFound));

  // Assignments of soft-deleted accounts still count.
  UUID ops = Scalar<UUID>("SELECT id FROM roles WHERE name = 'operators'");
  UUID a = CreateAccount("a", {"operators"});
  CreateAccount("b", {"operators"});
  ASSERT_TRUE(repo_->SoftDeleteUser(ctx_, a));
  // Both assignments are counted, including the one of the soft-deleted account a, so the role
  // cannot be deleted and the message reports 2.
  auto inUse = repo_->DeleteRole(ctx_, ops);
  ASSERT_FALSE(inUse.has_value());
  EXPECT_TRUE(inUse.error().Is(ErrRoleInUse));
  EXPECT_EQ(inUse.error().Message(), "die rolle ist noch Benutzern zugewiesen (2 Zuweisungen)");
}

TEST_F(RepositoryTest, ReplaceUserRolesReplacesTheWholeSet) {
  UUID id = CreateAccount("alice", {"viewer", "auditor"});
  // The new set replaces both old roles rather than adding to them.
  ASSERT_TRUE(repo_->ReplaceUserRoles(ctx_, id, {"backup_operator"}));
  EXPECT_EQ(Account(id).Roles, std::vector<std::string>{"backup_operator"});
  // One unknown name refuses the whole replacement and leaves the previous set intact.
  auto bad = repo_->ReplaceUserRoles(ctx_, id, {"viewer", "nope"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrRoleNotFound));
  EXPECT_EQ(Account(id).Roles, std::vector<std::string>{"backup_operator"});
  // An empty set is allowed and removes all roles.
  ASSERT_TRUE(repo_->ReplaceUserRoles(ctx_, id, {}));
  EXPECT_TRUE(Account(id).Roles.empty());
}

TEST_F(RepositoryTest, SessionsExpireRotateAndRevoke) {
  UUID id = CreateAccount("alice", {"viewer"});
  Time later = Now().Add(std::chrono::hours(1));
  // The strings stand for token hashes; the repository finds sessions by exactly the string it was
  // given.
  auto sid = repo_->createSession(ctx_, id, "access-1", "refresh-1", later, later, "192.0.2.1", "curl/8");
  ASSERT_TRUE(sid.has_value()) << sid.error().Message();
  EXPECT_EQ(repo_->findSessionUserByAccessTokenHash(ctx_, "access-1").value().session.ID, *sid);
  EXPECT_EQ(repo_->findSessionByRefreshTokenHash(ctx_, "refresh-1").value().UserID, id);

  // An expired access token is refused while the refresh token still works.
  Exec("UPDATE sessions SET access_expires_at = now() - interval '1 second' WHERE id = $1", *sid);
  EXPECT_TRUE(repo_->findSessionUserByAccessTokenHash(ctx_, "access-1").error().Is(ErrInvalidSession));
  ASSERT_TRUE(repo_->findSessionByRefreshTokenHash(ctx_, "refresh-1"));

  // Rotation replaces both hashes on the same session id. The old refresh hash stops finding the
  // session and the new access hash finds it.
  ASSERT_TRUE(repo_->rotateSessionTokens(ctx_, *sid, "access-2", "refresh-2", later, later));
  EXPECT_TRUE(repo_->findSessionByRefreshTokenHash(ctx_, "refresh-1").error().Is(ErrInvalidSession));
  EXPECT_EQ(repo_->findSessionUserByAccessTokenHash(ctx_, "access-2").value().session.ID, *sid);

  ASSERT_TRUE(repo_->revokeSession(ctx_, *sid));
  // Revoking an already revoked session succeeds again.
  ASSERT_TRUE(repo_->revokeSession(ctx_, *sid));
  EXPECT_TRUE(repo_->findSessionUserByAccessTokenHash(ctx_, "access-2").error().Is(ErrInvalidSession));
  // A revoked session can no longer be rotated, so its refresh chain ends here.
  EXPECT_TRUE(repo_->rotateSessionTokens(ctx_, *sid, "a3", "r3", later, later).error().Is(ErrInvalidSession));

  // Empty IP and user-agent strings are stored as NULL, not as empty text.
  auto other = repo_->createSession(ctx_, id, "access-4", "refresh-4", later, later, "", "");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(Scalar<bool>("SELECT ip_address IS NULL AND user_agent IS NULL FROM sessions WHERE id = $1", *other));
  // Revokes every session of the account, so the newer session is refused as well.
  ASSERT_TRUE(repo_->RevokeAllSessionsOfUser(ctx_, id));
  EXPECT_TRUE(repo_->findSessionByRefreshTokenHash(ctx_, "refresh-4").error().Is(ErrInvalidSession));
}

// The one read behind every authenticated request: the account as FindUserByID gives it, no
// session for a deleted account, and the last use stamped at most once a minute.
TEST_F(RepositoryTest, AnAccessTokenReadsItsAccountAndStampsItsLastUseAtMostOnceAMinute) {
  UUID id = CreateAccount("alice", {"viewer", "auditor"});
  Time later = Now().Add(std::chrono::hours(1));
  auto sid = repo_->createSession(ctx_, id, "access-1", "refresh-1", later, later, "", "");
  ASSERT_TRUE(sid.has_value()) << sid.error().Message();

  auto found = repo_->findSessionUserByAccessTokenHash(ctx_, "access-1");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  User expected = repo_->FindUserByID(ctx_, id).value();
  EXPECT_EQ(found->user.ID, id);
  EXPECT_EQ(found->user.Username, "alice");
  // The session read carries the same sorted roles and permissions as FindUserByID, so callers
  // need no second query per request.
  EXPECT_EQ(found->user.Roles, expected.Roles);
  EXPECT_EQ(found->user.Permissions, expected.Permissions);
  EXPECT_FALSE(found->user.Permissions.empty());
  // A session created just now has a fresh last_used_at, so no stamp is due.
  EXPECT_FALSE(found->lastUseDue);

  auto lastUse = [&] { return Scalar<Time>("SELECT last_used_at FROM sessions WHERE id = $1", *sid); };
  Time fresh = lastUse();
  // Touching a recently used session leaves last_used_at unchanged, so the write itself also keeps
  // the once-a-minute limit.
  ASSERT_TRUE(repo_->touchSession(ctx_, *sid));
  EXPECT_EQ(lastUse(), fresh);

  // Aging the stamp by two minutes makes the read report it due. After the touch it is current
  // again and no longer due.
  Exec("UPDATE sessions SET last_used_at = now() - interval '2 minutes' WHERE id = $1", *sid);
  EXPECT_TRUE(repo_->findSessionUserByAccessTokenHash(ctx_, "access-1").value().lastUseDue);
  Time stale = lastUse();
  ASSERT_TRUE(repo_->touchSession(ctx_, *sid));
  EXPECT_GT(lastUse(), stale);
  EXPECT_FALSE(repo_->findSessionUserByAccessTokenHash(ctx_, "access-1").value().lastUseDue);

  // Setting deleted_at directly, without revoking the session, is enough for the session lookup to
  // refuse.
  Exec("UPDATE users SET deleted_at = now() WHERE id = $1", id);
  EXPECT_TRUE(repo_->findSessionUserByAccessTokenHash(ctx_, "access-1").error().Is(ErrInvalidSession));
}

// The INET column refuses a zone; the address is kept without it.
TEST_F(RepositoryTest, ClientAddressesWithAnIPv6ZoneAreStoredWithoutTheZone) {
  UUID id = CreateAccount("alice", {"viewer"});
  Time later = Now().Add(std::chrono::hours(1));
  // The zone after "%" is removed before the INET column is written.
  auto sid = repo_->createSession(ctx_, id, "a", "r", later, later, "fe80::1%eth0", "");
  ASSERT_TRUE(sid.has_value()) << sid.error().Message();
  EXPECT_EQ(Scalar<std::string>("SELECT host(ip_address) FROM sessions WHERE id = $1", *sid), "fe80::1");
  // Here the zone marker is the percent-encoded form "%25" with nothing after it, and it is
  // removed as well.
  auto cid = repo_->createMFAChallenge(ctx_, id, later, "fe80::2%25");
  ASSERT_TRUE(cid.has_value()) << cid.error().Message();
  EXPECT_EQ(Scalar<std::string>("SELECT host(ip_address) FROM mfa_challenges WHERE id = $1", *cid), "fe80::2");
}

TEST_F(RepositoryTest, ChallengesAreSingleUse) {
  UUID id = CreateAccount("alice", {"viewer"});
  // A fixed caller time far from the database clock shows that expiry is checked against the time
  // passed in.
  const Time t = Time::FromCivil(2024, 1, 1);
  auto cid = repo_->createMFAChallenge(ctx_, id, t.Add(std::chrono::minutes(5)), "192.0.2.1");
  ASSERT_TRUE(cid.has_value()) << cid.error().Message();
  // The attempt counter starts at 0, so one increment shows as 1.
  ASSERT_TRUE(repo_->incrementMFAChallengeAttempts(ctx_, *cid));
  auto open = repo_->findOpenMFAChallenge(ctx_, *cid, t);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->userID, id);
  EXPECT_EQ(open->attempts, 1);

  // Consumption succeeds once. A second consume and any later lookup both report
  // ErrMFAChallengeExpired.
  ASSERT_TRUE(repo_->consumeMFAChallenge(ctx_, *cid));
  EXPECT_TRUE(repo_->consumeMFAChallenge(ctx_, *cid).error().Is(ErrMFAChallengeExpired));
  EXPECT_TRUE(repo_->findOpenMFAChallenge(ctx_, *cid, t).error().Is(ErrMFAChallengeExpired));

  // Expiry is judged by the caller's time, not the database's: open until the instant it expires.
  auto expiring = repo_->createMFAChallenge(ctx_, id, t.Add(std::chrono::minutes(5)), "");
  ASSERT_TRUE(expiring.has_value());
  const Time expiry = t.Add(std::chrono::minutes(5));
  // One microsecond before expiry the challenge is open, and at exactly the expiry it is closed.
  EXPECT_TRUE(repo_->findOpenMFAChallenge(ctx_, *expiring, expiry.Add(-std::chrono::microseconds(1))));
  EXPECT_TRUE(repo_->findOpenMFAChallenge(ctx_, *expiring, expiry).error().Is(ErrMFAChallengeExpired));
}

TEST_F(RepositoryTest, TOTPMethodLifecycle) {
  UUID id = CreateAccount("alice", {"viewer"});
  EXPECT_TRUE(repo_->findTOTPMethod(ctx_, id).error().Is(ErrMFANotEnrolled));

  // The explicit length keeps the bytes after the embedded NUL. The round trip shows the
  // ciphertext is kept as raw bytes.
  std::string binary("\x00\x01\xfe\xff seed", 9);
  ASSERT_TRUE(repo_->upsertTOTPMethod(ctx_, id, "first", "v1"));
  // A used step of 7 is set before the second upsert. Re-enrolling before confirmation replaces
  // secret and key version, clears the step, and leaves the method disabled.
  Exec("UPDATE user_mfa_methods SET last_used_time_step = 7 WHERE user_id = $1", id);
  ASSERT_TRUE(repo_->upsertTOTPMethod(ctx_, id, binary, "v2"));
  auto m = repo_->findTOTPMethod(ctx_, id);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->secretCiphertext, binary);
  EXPECT_EQ(m->keyVersion, "v2");
  EXPECT_FALSE(m->enabled);
  EXPECT_FALSE(m->lastUsedTimeStep.has_value());

  // Confirming with step 100 enables the method and sets the account's MFAEnabled flag.
  ASSERT_TRUE(repo_->confirmTOTPMethod(ctx_, id, 100));
  EXPECT_TRUE(Account(id).MFAEnabled);
  // Once enabled, upsert is refused and the stored secret stays as it was.
  EXPECT_TRUE(repo_->upsertTOTPMethod(ctx_, id, "other", "v1").error().Is(ErrMFAAlreadyEnabled));
  m = repo_->findTOTPMethod(ctx_, id);
  EXPECT_TRUE(m->enabled);
  EXPECT_EQ(m->secretCiphertext, binary);

  // The stored step only moves forward, and the caller learns whether it did.
  EXPECT_FALSE(repo_->updateTOTPTimeStep(ctx_, m->id, 100).value());
  EXPECT_FALSE(repo_->updateTOTPTimeStep(ctx_, m->id, 99).value());
  EXPECT_TRUE(repo_->updateTOTPTimeStep(ctx_, m->id, 101).value());
  EXPECT_EQ(repo_->findTOTPMethod(ctx_, id)->lastUsedTimeStep, 101);

  ASSERT_TRUE(repo_->replaceRecoveryCodes(ctx_, id, {"h1", "h2"}));
  // Disabling removes the method and the recovery codes and clears MFAEnabled.
  ASSERT_TRUE(repo_->disableMFA(ctx_, id));
  EXPECT_TRUE(repo_->findTOTPMethod(ctx_, id).error().Is(ErrMFANotEnrolled));
  EXPECT_TRUE(repo_->listUnusedRecoveryCodes(ctx_, id).value().empty());
  EXPECT_FALSE(Account(id).MFAEnabled);
  ASSERT_TRUE(repo_->disableMFA(ctx_, id));  // nothing left to remove is no error
}

TEST_F(RepositoryTest, RecoveryCodesAreReplacedAndUsedOnce) {
  UUID id = CreateAccount("alice", {"viewer"});
  ASSERT_TRUE(repo_->replaceRecoveryCodes(ctx_, id, {"old"}));
  // The second replacement removes "old", so only the two new codes are listed.
  ASSERT_TRUE(repo_->replaceRecoveryCodes(ctx_, id, {"h1", "h2"}));
  auto codes = repo_->listUnusedRecoveryCodes(ctx_, id);
  ASSERT_TRUE(codes.has_value());
  ASSERT_EQ(codes->size(), 2u);
  ASSERT_TRUE(repo_->consumeRecoveryCode(ctx_, codes->at(0).id));
  // A consumed code cannot be consumed again, and the attempt reports ErrInvalidMFACode.
  EXPECT_TRUE(repo_->consumeRecoveryCode(ctx_, codes->at(0).id).error().Is(ErrInvalidMFACode));
  EXPECT_EQ(repo_->listUnusedRecoveryCodes(ctx_, id)->size(), 1u);
}

}  // namespace
}  // namespace vantrel::auth
