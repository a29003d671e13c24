/*
 * Implements the identity component's PostgreSQL storage for accounts with their roles and
 * permissions, roles, sessions, second-factor challenges, TOTP methods and recovery codes, all
 * through the pool held by Repository. Reads scan rows in the column orders fixed by the SQL
 * constants at the top; database failures are wrapped in German sentences, while expected misses
 * become the sentinels of auth/errors.h. Multi-step writes run in one transaction through
 * Pool::InTx, and every change that could remove the last administrator goes through
 * guardedChange, which takes a transaction-scoped advisory lock and compares the administrator
 * count before and after. Single use of challenges, recovery codes and TOTP time steps is enforced
 * by conditions inside the UPDATE itself.
 */
#include "auth/repository.h"

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/field_refusal.h"
#include "core/text.h"
#include "database/errors.h"
#include "database/nulls.h"
#include "database/paging.h"
#include "database/pool.h"

namespace vantrel::auth {

using database::Querier;
using database::Row;
using database::Rows;

namespace {

// Serialises every change that can take away an administrator, for the length of its transaction.
constexpr int64_t kAdministratorLockKey = 0x76746c2d61646d31;  // "vtl-adm1"

// Email is coalesced to '' so an account without an address scans into an empty string; scanUser
// and the session read depend on this exact column order.
constexpr std::string_view kUserColumns =
    "id, username, coalesce(email, ''), status, mfa_enabled, created_at, updated_at, last_login_at";

// Counts active, undeleted accounts holding "users.write" through any role; DISTINCT counts a user
// with two such roles once. A NULL $1 counts everyone, a UUID leaves that one account out.
constexpr std::string_view kCountAdministrators = R"sql(
SELECT count(DISTINCT u.id)
  FROM users u
  JOIN user_roles ur ON ur.user_id = u.id
  JOIN role_permissions rp ON rp.role_id = ur.role_id
  JOIN permissions p ON p.id = rp.permission_id
 WHERE p.name = 'users.write'
   AND u.status = 'active'
   AND u.deleted_at IS NULL
   AND ($1::uuid IS NULL OR u.id <> $1::uuid))sql";

// The LEFT JOINs keep roles without any permission; FILTER drops the NULL name such a role yields,
// and coalesce turns the resulting NULL aggregate into an empty array. Callers append WHERE, GROUP
// BY and ORDER BY.
constexpr std::string_view kRoleSelect = R"sql(
SELECT r.id, r.name, coalesce(r.description, ''), r.is_system,
       coalesce(array_agg(p.name ORDER BY p.name) FILTER (WHERE p.name IS NOT NULL), '{}')
  FROM roles r
  LEFT JOIN role_permissions rp ON rp.role_id = r.id
  LEFT JOIN permissions p ON p.id = rp.permission_id)sql";

// A session's last use is kept to the minute: a stamp on every request would queue concurrent
// requests of one session behind each other's row lock.
constexpr std::string_view kSessionLastUseDue = "s.last_used_at < now() - interval '1 minute'";

// Field order must match kUserColumns.
Status scanUser(const Row& row, User& u) {
  return row.Scan(u.ID, u.Username, u.Email, u.Status, u.MFAEnabled, u.CreatedAt, u.UpdatedAt, u.LastLoginAt);
}

// Field order must match the five columns of kRoleSelect.
Status scanRole(const Row& row, Role& r) {
  return row.Scan(r.ID, r.Name, r.Description, r.IsSystem, r.Permissions);
}

// except is the query's only parameter; std::nullopt binds NULL and so counts every administrator.
Result<int64_t> countAdministrators(const Context& ctx, Querier& q, const std::optional<UUID>& except) {
  auto row = q.QueryRow(ctx, kCountAdministrators, except);
  int64_t n = 0;
  if (row) {
    if (auto st = row->Scan(n); !st) return Fail(Errorf("die anzahl der administratoren konnte nicht ermittelt werden: {}", st.error()));
    return n;
  }
  return Fail(Errorf("die anzahl der administratoren konnte nicht ermittelt werden: {}", row.error()));
}

// Runs change inside a transaction that holds the administrator lock, and refuses it when the
// change leaves no administrator where there was one. The check runs after the write, so a
// concurrent change (serialised behind the lock) or a role that lost "users.write" is seen.
Status guardedChange(const Context& ctx, database::Pool& pool, const std::function<Status(database::Tx&)>& change) {
  return pool.InTx(ctx, [&](database::Tx& tx) -> Status {
    // The advisory lock is held until the transaction ends, so two guarded changes never
    // interleave their counts; without it two administrators disabling each other could each see
    // one left and both commit.
    if (auto locked = tx.Exec(ctx, "SELECT pg_advisory_xact_lock($1)", kAdministratorLockKey); !locked) {
      return Fail(Errorf("die verwaltung der administratoren konnte nicht gesperrt werden: {}", locked.error()));
    }
    // Example: before is 1, the change disables that account, after is 0, so ErrLastAdministrator
    // is returned. When before is already 0 nothing is refused, so a system without administrators
    // can still be changed.
    VANTREL_ASSIGN_OR_RETURN(int64_t before, countAdministrators(ctx, tx, std::nullopt));
    VANTREL_TRY(change(tx));
    VANTREL_ASSIGN_OR_RETURN(int64_t after, countAdministrators(ctx, tx, std::nullopt));
    if (before > 0 && after == 0) return Fail(ErrLastAdministrator);
    return Ok();
  });
}

}  // namespace

// INET refuses a zone, and the zone means nothing beyond this host.
Status ValidateStorableText(std::string_view field, std::string_view value) {
  // Only a NUL byte is refused; any other text, empty included, passes. The error is marked
  // ErrInvalidInput and carries a field refusal "nul_character" for the HTTP layer.
  if (value.find('\0') == std::string_view::npos) return Ok();
  return Fail(RefusingField(
      Error(fmt::format("das feld {} darf kein NUL-zeichen enthalten", Quote(field))).Mark(ErrInvalidInput),
      FieldRefusal{.Field = std::string(field), .Problem = "nul_character"}));
}

Status ValidateStorableText(std::string_view field, const std::vector<std::string>& values) {
  // Stops at the first element holding a NUL; an empty list passes.
  for (const auto& v : values) VANTREL_TRY(ValidateStorableText(field, v));
  return Ok();
}

// Text without ':' (IPv4 or anything else) is returned unchanged. Otherwise everything from the
// first '%' is cut: "fe80::1%eth0" becomes "fe80::1", and an address without '%' stays whole
// because find yields npos and substr then takes the rest.
std::string withoutZone(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, address.find('%')));
}

Repository::Repository(std::shared_ptr<database::Pool> connectionPool) : connectionPool_(std::move(connectionPool)) {}

std::shared_ptr<Repository> NewRepository(std::shared_ptr<database::Pool> connectionPool) {
  return std::make_shared<Repository>(std::move(connectionPool));
}

// Exact, case-sensitive comparison over Permissions, which stays empty until
// loadRolesAndPermissions or the session read fills it.
bool User::HasPermission(std::string_view permission) const {
  for (const auto& p : Permissions) {
    if (p == permission) return true;
  }
  return false;
}

// SQLSTATE 23505 is PostgreSQL's unique violation. The two user constraints map to their bare
// sentinels; any other unique violation, and every other error, is wrapped with its cause.
Error translateUniqueViolation(const Error& err) {
  if (const auto* dbErr = err.As<database::DatabaseError>(); dbErr && dbErr->sqlstate == "23505") {
    if (dbErr->constraint == "users_email_key") return ErrEmailTaken;
    if (dbErr->constraint == "users_username_key") return ErrUsernameTaken;
    return Errorf("der datensatz existiert bereits: {}", err);
  }
  return Errorf("der benutzer konnte nicht gespeichert werden: {}", err);
}

// ---- accounts ----

Status Repository::loadRolesAndPermissions(const Context& ctx, Querier& q, User& user) {
  // Two reads: the names of the user's roles, then the distinct permissions of all those roles,
  // each ordered by name. q may be the pool or a transaction.
  auto roles = q.Query(ctx, R"sql(
SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id
 WHERE ur.user_id = $1 ORDER BY r.name)sql",
                       user.ID);
  if (!roles) return Fail(Errorf("die rollen konnten nicht gelesen werden: {}", roles.error()));
  std::vector<std::string> roleNames;
  for (Row row : *roles) {
    std::string name;
    if (auto st = row.Scan(name); !st) return Fail(Errorf("eine rolle konnte nicht gelesen werden: {}", st.error()));
    roleNames.push_back(std::move(name));
  }
  auto perms = q.Query(ctx, R"sql(
SELECT DISTINCT p.name
  FROM user_roles ur
  JOIN role_permissions rp ON rp.role_id = ur.role_id
  JOIN permissions p ON p.id = rp.permission_id
 WHERE ur.user_id = $1
 ORDER BY p.name)sql",
                       user.ID);
  if (!perms) return Fail(Errorf("die berechtigungen konnten nicht gelesen werden: {}", perms.error()));
  std::vector<std::string> permNames;
  for (Row row : *perms) {
    std::string name;
    if (auto st = row.Scan(name); !st) {
      return Fail(Errorf("eine berechtigung konnte nicht gelesen werden: {}", st.error()));
    }
    permNames.push_back(std::move(name));
  }
  // The user is changed only after both reads succeed, so on any failure it keeps its previous
  // roles and permissions.
  user.Roles = std::move(roleNames);
  user.Permissions = std::move(permNames);
  return Ok();
}

// Soft-deleted accounts count as missing: no row ends in ErrUserNotFound. Roles and permissions
// follow in separate queries on the pool, outside any transaction shared with this read.
Result<User> Repository::FindUserByID(const Context& ctx, const UUID& id) {
  auto row = connectionPool_->QueryRow(
      ctx, fmt::format("SELECT {} FROM users WHERE id = $1 AND deleted_at IS NULL", kUserColumns), id);
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Fail(ErrUserNotFound);
    return Fail(Errorf("der benutzer konnte nicht gelesen werden: {}", row.error()));
  }
  User u;
  if (auto st = scanUser(*row, u); !st) return Fail(Errorf("der benutzer konnte nicht gelesen werden: {}", st.error()));
  VANTREL_TRY(loadRolesAndPermissions(ctx, *connectionPool_, u));
  return u;
}

namespace {

// where is pasted into the SQL and comes from the two fixed fragments of the callers below; the
// key is bound as $1. A missing password hash reads as ''. If more than one row comes back, only
// the first is used.
Result<credentialRecord> findCredentials(const Context& ctx, database::Pool& pool, std::string_view where,
                                         const database::Arg& key) {
  auto rows = pool.Run(ctx,
                       fmt::format("SELECT id, username, coalesce(password_hash, ''), status, mfa_enabled, "
                                   "failed_login_attempts, locked_until FROM users WHERE {} AND deleted_at IS NULL",
                                   where),
                       {key});
  if (!rows) return Fail(Errorf("die anmeldedaten konnten nicht gelesen werden: {}", rows.error()));
  if (rows->empty()) return Fail(ErrUserNotFound);
  credentialRecord c;
  if (auto st = rows->front().Scan(c.id, c.username, c.passwordHash, c.status, c.mfaEnabled, c.failedLoginAttempts,
                                   c.lockedUntil);
      !st) {
    return Fail(Errorf("die anmeldedaten konnten nicht gelesen werden: {}", st.error()));
  }
  return c;
}

}  // namespace

Result<credentialRecord> Repository::findCredentialsByUsername(const Context& ctx, std::string_view username) {
  // No stored name holds a NUL, and the database would refuse to compare one.
  if (username.find('\0') != std::string_view::npos) return Fail(ErrUserNotFound);
  return findCredentials(ctx, *connectionPool_, "username = $1", database::Arg(username));
}

Result<credentialRecord> Repository::findCredentialsByID(const Context& ctx, const UUID& id) {
  return findCredentials(ctx, *connectionPool_, "id = $1", database::Arg(id));
}

Result<UserList> Repository::ListUsers(const Context& ctx, std::string_view search, int64_t page, int64_t pageSize) {
  UserList result;
  // No stored name or address holds a NUL, and the database would refuse to compare one.
  if (search.find('\0') != std::string_view::npos) return result;
  // One parameter serves both comparisons; "%" and "_" in the search text act as patterns.
  std::optional<std::string> pattern;
  // An empty search leaves pattern absent, which binds NULL and matches every undeleted account.
  // Example: "ann" becomes "%ann%" and, through ILIKE, matches "Johanna".
  if (!search.empty()) pattern = fmt::format("%{}%", search);
  constexpr std::string_view filter =
      "deleted_at IS NULL AND ($1::text IS NULL OR username ILIKE $1::text OR email ILIKE $1::text)";

  // The total is counted with the same filter before paging, so it covers every match, not only
  // this page.
  auto count = connectionPool_->QueryRow(ctx, fmt::format("SELECT count(*) FROM users WHERE {}", filter), pattern);
  if (!count) return Fail(Errorf("die anzahl der benutzer konnte nicht ermittelt werden: {}", count.error()));
  if (auto st = count->Scan(result.Total); !st) {
    return Fail(Errorf("die anzahl der benutzer konnte nicht ermittelt werden: {}", st.error()));
  }
  // When PageOffset yields no offset, the total is returned with no users and the page query is
  // not run.
  std::optional<int64_t> offset = database::PageOffset(page, pageSize);
  if (!offset) return result;
  auto rows = connectionPool_->Query(
      ctx, fmt::format("SELECT {} FROM users WHERE {} ORDER BY username LIMIT $2 OFFSET $3", kUserColumns, filter),
      pattern, pageSize, *offset);
  if (!rows) return Fail(Errorf("die benutzer konnten nicht gelesen werden: {}", rows.error()));
  for (Row row : *rows) {
    User u;
    if (auto st = scanUser(row, u); !st) return Fail(Errorf("ein benutzer konnte nicht gelesen werden: {}", st.error()));
    result.Users.push_back(std::move(u));
  }
  // Roles and permissions are loaded only after all rows were read, two further queries per listed
  // user.
  for (User& u : result.Users) VANTREL_TRY(loadRolesAndPermissions(ctx, *connectionPool_, u));
  return result;
}

// The data-modifying CTE runs even though the final SELECT does not read it; ON CONFLICT makes a
// role already held, or a name given twice, a no-op that still counts as found. An unknown name
// stops the loop with a refusal on field "roles", after the earlier names were already inserted in
// tx.
Status assignRolesInTransaction(const Context& ctx, Querier& tx, const std::vector<std::string>& roleNames,
                                const UUID& userID) {
  for (const auto& name : roleNames) {
    // Tells an unknown role (0) from an assignment that already exists (1, nothing inserted).
    auto row = tx.QueryRow(ctx, R"sql(
WITH role AS (SELECT id FROM roles WHERE name = $2),
     assigned AS (INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM role
                  ON CONFLICT (user_id, role_id) DO NOTHING)
SELECT count(*) FROM role)sql",
                           userID, name);
    int64_t found = 0;
    Status st = row ? row->Scan(found) : Status(Fail(row.error()));
    if (!st) return Fail(Errorf("die rolle {} konnte nicht zugewiesen werden: {}", Quote(name), st.error()));
    if (found == 0) {
      return Fail(RefusingField(Errorf("{}: {}", ErrRoleNotFound, Quote(name)),
                                FieldRefusal{.Field = "roles", .Problem = "unknown_value"}));
    }
  }
  return Ok();
}

Result<UUID> Repository::CreateUser(const Context& ctx, std::string_view username, std::string_view email,
                                    std::string_view passwordHash, const std::vector<std::string>& roleNames) {
  // The login looks usernames up through their unique index, which holds names of this length.
  if (!NameWithinLimit(username)) {
    // The refusal names the field "username" and is marked ErrInvalidInput, before any database
    // work starts.
    return Fail(RefusingField(Error(fmt::format("der benutzername darf höchstens {} zeichen lang sein",
                                                kMaximumNameLength))
                                  .Mark(ErrInvalidInput),
                              FieldRefusal{.Field = "username", .Problem = "too_long"}));
  }
  // The insert and the role assignments share one transaction, and an unknown role fails its
  // callback after the insert. Empty email and password hash are stored as NULL; a duplicate name
  // or address comes back as its sentinel through translateUniqueViolation.
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Result<UUID> {
    auto row = tx.QueryRow(ctx, R"sql(
INSERT INTO users (username, email, password_hash, status) VALUES ($1, $2, $3, 'active') RETURNING id)sql",
                            username, database::NullIfEmpty(email), database::NullIfEmpty(passwordHash));
    UUID id;
    Status st = row ? row->Scan(id) : Status(Fail(row.error()));
    if (!st) return Fail(translateUniqueViolation(st.error()));
    VANTREL_TRY(assignRolesInTransaction(ctx, tx, roleNames, id));
    return id;
  });
}

Status Repository::UpdateUser(const Context& ctx, const UUID& id, const std::optional<std::string>& email,
                              const std::optional<UserStatus>& status, const std::optional<std::string>& passwordHash) {
  // An empty address is stored as none, as on creation: two accounts with "" would collide on
  // users_email_key.
  auto change = [&](Querier& q) -> Status {
    // $2 tells "no new address" (keep the old one) from "new address"; a given empty address
    // becomes NULL. coalesce keeps status and password hash when they are absent. Example: email
    // "" with no status sets only email to NULL and updated_at to now.
    auto n = q.Exec(ctx, R"sql(
UPDATE users
   SET email = CASE WHEN $2 THEN $3 ELSE email END,
       status = coalesce($4, status),
       password_hash = coalesce($5, password_hash),
       updated_at = now()
 WHERE id = $1 AND deleted_at IS NULL)sql",
                    id, email.has_value(), email ? database::NullIfEmpty(*email) : std::nullopt, status, passwordHash);
    if (!n) return Fail(translateUniqueViolation(n.error()));
    // A deleted or unknown account updates no row.
    if (*n == 0) return Fail(ErrUserNotFound);
    return Ok();
  };
  // Only a status other than active can take away an administrator, so only then does the update
  // run under guardedChange; otherwise it runs directly on the pool.
  if (status && *status != UserStatusActive) {
    return guardedChange(ctx, *connectionPool_, change);
  }
  return change(*connectionPool_);
}

Status Repository::SoftDeleteUser(const Context& ctx, const UUID& id) {
  return guardedChange(
      ctx, *connectionPool_,
      [&](database::Tx& tx) -> Status {
        // Renaming frees the original name for users_username_key: a name N becomes N.deleted.
        // followed by the current epoch seconds. The account is disabled and, in the same
        // transaction, all its open sessions are revoked.
        auto n = tx.Exec(ctx, R"sql(
UPDATE users
   SET deleted_at = now(),
       status = 'disabled',
       username = username || '.deleted.' || extract(epoch FROM now())::bigint,
       updated_at = now()
 WHERE id = $1 AND deleted_at IS NULL)sql",
                         id);
        if (!n) return Fail(Errorf("der benutzer konnte nicht gelöscht werden: {}", n.error()));
        if (*n == 0) return Fail(ErrUserNotFound);
        auto revoked = tx.Exec(ctx, "UPDATE sessions SET revoked_at = now() WHERE user_id = $1 AND revoked_at IS NULL", id);
        if (!revoked) return Fail(Errorf("die sitzungen konnten nicht widerrufen werden: {}", revoked.error()));
        return Ok();
      });
}

Status Repository::ReplaceUserRoles(const Context& ctx, const UUID& id, const std::vector<std::string>& roleNames) {
  return guardedChange(
      ctx, *connectionPool_,
      [&](database::Tx& tx) -> Status {
        // Removing every assignment first makes the given list the complete new set; an empty list
        // leaves the account without roles, which guardedChange refuses when that takes the last
        // administrator.
        if (auto n = tx.Exec(ctx, "DELETE FROM user_roles WHERE user_id = $1", id); !n) {
          return Fail(Errorf("die bisherigen rollen konnten nicht entfernt werden: {}", n.error()));
        }
        return assignRolesInTransaction(ctx, tx, roleNames, id);
      });
}

// Reads without the administrator lock, so the number can change right after it is returned.
Result<int64_t> Repository::CountAdministrators(const Context& ctx, const std::optional<UUID>& except) {
  return countAdministrators(ctx, *connectionPool_, except);
}

Result<bool> Repository::recordFailedLogin(const Context& ctx, const UUID& id, int64_t maxFailedAttempts,
                                           Duration lockoutDuration) {
  // duration_cast truncates to whole seconds, so 90.5 s locks for 90 s; the count is passed as
  // text and cast to interval in SQL.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lockoutDuration).count();
  // Increment and lock decision are one statement, so concurrent failures lose no count, and
  // RETURNING sees the new count. Example with a limit of 5: attempts 4 becomes 5, locked_until is
  // set to now plus the lockout and true is returned; a sixth failure sets it again from now.
  auto row = connectionPool_->QueryRow(ctx, R"sql(
UPDATE users
   SET failed_login_attempts = failed_login_attempts + 1,
       locked_until = CASE WHEN failed_login_attempts + 1 >= $2 THEN now() + $3::interval ELSE locked_until END,
       updated_at = now()
 WHERE id = $1
RETURNING failed_login_attempts >= $2)sql",
                                       id, maxFailedAttempts, fmt::format("{} seconds", seconds));
  bool locked = false;
  Status st = row ? row->Scan(locked) : Status(Fail(row.error()));
  // An id without a row ends up here too, since QueryRow then has no row to scan.
  if (!st) return Fail(Errorf("der fehlversuch konnte nicht vermerkt werden: {}", st.error()));
  return locked;
}

Status Repository::recordSuccessfulLogin(const Context& ctx, const UUID& id) {
  // Clears the failure count and any lockout along with stamping the login.
  auto n = connectionPool_->Exec(ctx, R"sql(
UPDATE users SET failed_login_attempts = 0, locked_until = NULL, last_login_at = now(), updated_at = now()
 WHERE id = $1)sql",
                                 id);
  if (!n) return Fail(Errorf("die anmeldung konnte nicht vermerkt werden: {}", n.error()));
  return Ok();
}

// ---- roles and permissions ----

Result<std::vector<Role>> Repository::ListRoles(const Context& ctx) {
  // Roles with their permission names, ordered by role name.
  auto rows = connectionPool_->Query(ctx, fmt::format("{} GROUP BY r.id ORDER BY r.name", kRoleSelect));
  if (!rows) return Fail(Errorf("die rollen konnten nicht gelesen werden: {}", rows.error()));
  std::vector<Role> roles;
  for (Row row : *rows) {
    Role r;
    if (auto st = scanRole(row, r); !st) return Fail(Errorf("eine rolle konnte nicht gelesen werden: {}", st.error()));
    roles.push_back(std::move(r));
  }
  return roles;
}

Result<Role> Repository::FindRoleByID(const Context& ctx, const UUID& id) {
  // No row becomes ErrRoleNotFound.
  auto row = connectionPool_->QueryRow(ctx, fmt::format("{} WHERE r.id = $1 GROUP BY r.id", kRoleSelect), id);
  if (!row) {
    if (row.error().Is(database::ErrNoRows)) return Fail(ErrRoleNotFound);
    return Fail(Errorf("die rolle konnte nicht gelesen werden: {}", row.error()));
  }
  Role r;
  if (auto st = scanRole(*row, r); !st) return Fail(Errorf("die rolle konnte nicht gelesen werden: {}", st.error()));
  return r;
}

Result<std::vector<Permission>> Repository::ListPermissions(const Context& ctx) {
  auto rows = connectionPool_->Query(ctx, "SELECT name, description FROM permissions ORDER BY name");
  if (!rows) return Fail(Errorf("die berechtigungen konnten nicht gelesen werden: {}", rows.error()));
  std::vector<Permission> perms;
  for (Row row : *rows) {
    Permission p;
    if (auto st = row.Scan(p.Name, p.Description); !st) {
      return Fail(Errorf("eine berechtigung konnte nicht gelesen werden: {}", st.error()));
    }
    perms.push_back(std::move(p));
  }
  return perms;
}

// Like assignRolesInTransaction, but it first removes every permission of the role, and an unknown
// permission is reported as invalid input on field "permissions" rather than as a not-found
// sentinel.
Status setRolePermissionsInTransaction(const Context& ctx, Querier& tx, const std::vector<std::string>& permissionNames,
                                       const UUID& roleID) {
  if (auto n = tx.Exec(ctx, "DELETE FROM role_permissions WHERE role_id = $1", roleID); !n) {
    return Fail(Errorf("die bisherigen berechtigungen konnten nicht entfernt werden: {}", n.error()));
  }
  for (const auto& name : permissionNames) {
    auto row = tx.QueryRow(ctx, R"sql(
WITH permission AS (SELECT id FROM permissions WHERE name = $2),
     granted AS (INSERT INTO role_permissions (role_id, permission_id) SELECT $1, id FROM permission
                 ON CONFLICT (role_id, permission_id) DO NOTHING)
SELECT count(*) FROM permission)sql",
                           roleID, name);
    int64_t found = 0;
    Status st = row ? row->Scan(found) : Status(Fail(row.error()));
    if (!st) return Fail(Errorf("die berechtigung {} konnte nicht zugewiesen werden: {}", Quote(name), st.error()));
    if (found == 0) {
      return Fail(
          RefusingField(Error(fmt::format("die berechtigung {} existiert nicht", Quote(name))).Mark(ErrInvalidInput),
                        FieldRefusal{.Field = "permissions", .Problem = "unknown_value"}));
    }
  }
  return Ok();
}

Result<UUID> Repository::CreateRole(const Context& ctx, std::string_view name, std::string_view description,
                                    const std::vector<std::string>& permissionNames) {
  // NUL checks run before the transaction, so text the database would refuse never reaches it.
  VANTREL_TRY(ValidateStorableText("name", name));
  VANTREL_TRY(ValidateStorableText("description", description));
  VANTREL_TRY(ValidateStorableText("permissions", permissionNames));
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Result<UUID> {
    auto row = tx.QueryRow(ctx, "INSERT INTO roles (name, description, is_system) VALUES ($1, $2, FALSE) RETURNING id",
                            name, database::NullIfEmpty(description));
    UUID id;
    Status st = row ? row->Scan(id) : Status(Fail(row.error()));
    if (!st) {
      Error err = Errorf("die rolle konnte nicht angelegt werden: {}", st.error());
      const auto* dbErr = st.error().As<database::DatabaseError>();
      // A duplicate name keeps the wrapped text and only gains the ErrRoleNameTaken marker.
      if (dbErr && dbErr->sqlstate == "23505" && dbErr->constraint == "roles_name_key") err = err.Mark(ErrRoleNameTaken);
      return Fail(err);
    }
    VANTREL_TRY(setRolePermissionsInTransaction(ctx, tx, permissionNames, id));
    return id;
  });
}

Status Repository::UpdateRole(const Context& ctx, const UUID& id, const std::optional<std::string>& description,
                              const std::optional<std::vector<std::string>>& permissionNames) {
  if (description) VANTREL_TRY(ValidateStorableText("description", *description));
  if (permissionNames) VANTREL_TRY(ValidateStorableText("permissions", *permissionNames));
  // The role and its system flag are read once, before and outside the transaction of the change.
  VANTREL_ASSIGN_OR_RETURN(Role role, FindRoleByID(ctx, id));
  if (role.IsSystem) return Fail(ErrSystemRoleImmutable);
  // A given empty description is stored as NULL; an absent description or permission list leaves
  // that part untouched.
  auto change = [&](Querier& tx) -> Status {
    if (description) {
      auto n = tx.Exec(ctx, "UPDATE roles SET description = $2, updated_at = now() WHERE id = $1", id,
                       database::NullIfEmpty(*description));
      if (!n) return Fail(Errorf("die rolle konnte nicht geändert werden: {}", n.error()));
    }
    if (permissionNames) VANTREL_TRY(setRolePermissionsInTransaction(ctx, tx, *permissionNames, id));
    return Ok();
  };
  // A changed permission set may take "users.write" from the last administrator.
  if (permissionNames) {
    return guardedChange(ctx, *connectionPool_, change);
  }
  // Without a permission change the administrator count cannot change, so the write runs in a
  // plain transaction.
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Status {
    VANTREL_TRY(change(tx));
    return Ok();
  });
}

Status Repository::DeleteRole(const Context& ctx, const UUID& id) {
  VANTREL_ASSIGN_OR_RETURN(Role role, FindRoleByID(ctx, id));
  if (role.IsSystem) return Fail(ErrSystemRoleImmutable);
  // Assignments are counted before the delete, and the count appears in the refusal, e.g. "(3
  // Zuweisungen)".
  auto count = connectionPool_->QueryRow(ctx, "SELECT count(*) FROM user_roles WHERE role_id = $1", id);
  int64_t assigned = 0;
  Status st = count ? count->Scan(assigned) : Status(Fail(count.error()));
  if (!st) return Fail(Errorf("die zuweisungen konnten nicht geprüft werden: {}", st.error()));
  if (assigned > 0) return Fail(Errorf("{} ({} Zuweisungen)", ErrRoleInUse, assigned));
  auto n = connectionPool_->Exec(ctx, "DELETE FROM roles WHERE id = $1", id);
  if (!n) return Fail(Errorf("die rolle konnte nicht gelöscht werden: {}", n.error()));
  // Zero deleted rows, as after a concurrent delete since the first read, give ErrRoleNotFound.
  if (*n == 0) return Fail(ErrRoleNotFound);
  return Ok();
}

// ---- sessions ----

Result<UUID> Repository::createSession(const Context& ctx, const UUID& userID, std::string_view accessTokenHash,
                                       std::string_view refreshTokenHash, Time accessExpiresAt, Time refreshExpiresAt,
                                       std::string_view ipAddress, std::string_view userAgent) {
  // The client address goes through withoutZone and an empty result is stored as NULL, so $6::inet
  // never sees a zone or an empty string.
  auto row = connectionPool_->QueryRow(ctx, R"sql(
INSERT INTO sessions (user_id, access_token_hash, refresh_token_hash, access_expires_at, refresh_expires_at,
                      ip_address, user_agent)
VALUES ($1, $2, $3, $4, $5, $6::inet, $7)
RETURNING id)sql",
                                       userID, accessTokenHash, refreshTokenHash, accessExpiresAt, refreshExpiresAt,
                                       database::NullIfEmpty(withoutZone(ipAddress)), database::NullIfEmpty(userAgent));
  UUID id;
  Status st = row ? row->Scan(id) : Status(Fail(row.error()));
  if (!st) return Fail(Errorf("die sitzung konnte nicht angelegt werden: {}", st.error()));
  return id;
}

namespace {

// hashColumn and expiryColumn are pasted into the SQL; the caller here passes fixed column names.
// Revoked or expired sessions give ErrInvalidSession, as unknown digests do.
Result<Session> findSession(const Context& ctx, database::Pool& pool, std::string_view hashColumn,
                            std::string_view expiryColumn, std::string_view digest) {
  auto rows = pool.Query(ctx,
                         fmt::format("SELECT id, user_id, access_expires_at, refresh_expires_at FROM sessions "
                                     "WHERE {} = $1 AND revoked_at IS NULL AND {} > now()",
                                     hashColumn, expiryColumn),
                         digest);
  if (!rows) return Fail(Errorf("die sitzung konnte nicht gelesen werden: {}", rows.error()));
  if (rows->empty()) return Fail(ErrInvalidSession);
  Session s;
  if (auto st = rows->front().Scan(s.ID, s.UserID, s.AccessExpiresAt, s.RefreshExpiresAt); !st) {
    return Fail(Errorf("die sitzung konnte nicht gelesen werden: {}", st.error()));
  }
  return s;
}

}  // namespace

Result<sessionUser> Repository::findSessionUserByAccessTokenHash(const Context& ctx, std::string_view digest) {
  // Every authenticated request runs this, so the session, its account and the account's roles
  // and permissions come in one prepared read; the same read says whether the session's last use
  // is due again, so the write follows on at most one request per session and minute.
  static const std::string check = fmt::format(R"sql(
SELECT s.id, s.user_id, s.access_expires_at, s.refresh_expires_at, {},
       u.*,
       ARRAY(SELECT r.name FROM user_roles ur JOIN roles r ON r.id = ur.role_id
              WHERE ur.user_id = s.user_id ORDER BY r.name),
       ARRAY(SELECT DISTINCT p.name FROM user_roles ur
               JOIN role_permissions rp ON rp.role_id = ur.role_id
               JOIN permissions p ON p.id = rp.permission_id
              WHERE ur.user_id = s.user_id ORDER BY p.name)
  FROM sessions s
  JOIN LATERAL (SELECT {} FROM users WHERE id = s.user_id AND deleted_at IS NULL) u ON true
 WHERE s.access_token_hash = $1 AND s.revoked_at IS NULL AND s.access_expires_at > now())sql",
                                               kSessionLastUseDue, kUserColumns);
  // check is a function-local static, built once on first use.
  auto row = connectionPool_->QueryRow(ctx, database::Prepared{check}, digest);
  if (!row) {
    // A session whose account is gone is no session either.
    if (row.error().Is(database::ErrNoRows)) return Fail(ErrInvalidSession);
    return Fail(Errorf("die sitzung konnte nicht gelesen werden: {}", row.error()));
  }
  sessionUser out;
  Session& s = out.session;
  User& u = out.user;
  // Scan order follows the SELECT: four session columns, the due flag, the kUserColumns fields
  // pulled in by u.*, then the role and permission arrays; a column added to kUserColumns needs a
  // field here too. Only deleted accounts are filtered, not disabled ones.
  if (auto st = row->Scan(s.ID, s.UserID, s.AccessExpiresAt, s.RefreshExpiresAt, out.lastUseDue, u.ID, u.Username,
                          u.Email, u.Status, u.MFAEnabled, u.CreatedAt, u.UpdatedAt, u.LastLoginAt, u.Roles,
                          u.Permissions);
      !st) {
    return Fail(Errorf("die sitzung konnte nicht gelesen werden: {}", st.error()));
  }
  return out;
}

Result<Session> Repository::findSessionByRefreshTokenHash(const Context& ctx, std::string_view digest) {
  return findSession(ctx, *connectionPool_, "refresh_token_hash", "refresh_expires_at", digest);
}

Status Repository::touchSession(const Context& ctx, const UUID& sessionID) {
  // Nothing answers from the last use, so its commit does not wait for the log to reach the disk
  // (for this statement's own transaction only). The condition keeps two requests that both saw
  // it due from writing the row twice.
  static const std::string stamp = fmt::format(
      "UPDATE sessions s SET last_used_at = now() "
      "FROM (SELECT set_config('synchronous_commit', 'off', true)) AS bookkeeping WHERE s.id = $1 AND {}",
      kSessionLastUseDue);
  // Zero updated rows, when another request already stamped the session, is not an error.
  auto n = connectionPool_->Exec(ctx, database::Prepared{stamp}, sessionID);
  if (!n) return Fail(Errorf("die sitzung konnte nicht aktualisiert werden: {}", n.error()));
  return Ok();
}

Status Repository::rotateSessionTokens(const Context& ctx, const UUID& sessionID, std::string_view accessTokenHash,
                                       std::string_view refreshTokenHash, Time accessExpiresAt, Time refreshExpiresAt) {
  // Rotation also counts as a use. A revoked session updates no row and gives ErrInvalidSession;
  // expiry is not checked here.
  auto n = connectionPool_->Exec(ctx, R"sql(
UPDATE sessions
   SET access_token_hash = $2, refresh_token_hash = $3, access_expires_at = $4, refresh_expires_at = $5,
       last_used_at = now()
 WHERE id = $1 AND revoked_at IS NULL)sql",
                                 sessionID, accessTokenHash, refreshTokenHash, accessExpiresAt, refreshExpiresAt);
  if (!n) return Fail(Errorf("die sitzung konnte nicht erneuert werden: {}", n.error()));
  if (*n == 0) return Fail(ErrInvalidSession);
  return Ok();
}

Status Repository::revokeSession(const Context& ctx, const UUID& sessionID) {
  // Revoking an already revoked or unknown session changes nothing and still succeeds.
  auto n = connectionPool_->Exec(ctx, "UPDATE sessions SET revoked_at = now() WHERE id = $1 AND revoked_at IS NULL",
                                 sessionID);
  if (!n) return Fail(Errorf("die sitzung konnte nicht widerrufen werden: {}", n.error()));
  return Ok();
}

Status Repository::RevokeAllSessionsOfUser(const Context& ctx, const UUID& userID) {
  // As revokeSession, for every open session of one account; an account without sessions succeeds.
  auto n = connectionPool_->Exec(
      ctx, "UPDATE sessions SET revoked_at = now() WHERE user_id = $1 AND revoked_at IS NULL", userID);
  if (!n) return Fail(Errorf("die sitzungen konnten nicht widerrufen werden: {}", n.error()));
  return Ok();
}

// ---- second-factor challenges ----

Result<UUID> Repository::createMFAChallenge(const Context& ctx, const UUID& userID, Time expiresAt,
                                            std::string_view ipAddress) {
  // Same address handling as createSession: zone cut, empty stored as NULL.
  auto row = connectionPool_->QueryRow(
      ctx, "INSERT INTO mfa_challenges (user_id, expires_at, ip_address) VALUES ($1, $2, $3::inet) RETURNING id",
      userID, expiresAt, database::NullIfEmpty(withoutZone(ipAddress)));
  UUID id;
  Status st = row ? row->Scan(id) : Status(Fail(row.error()));
  if (!st) return Fail(Errorf("die anmeldung konnte nicht fortgesetzt werden: {}", st.error()));
  return id;
}

Result<challengeRecord> Repository::findOpenMFAChallenge(const Context& ctx, const UUID& challengeID, Time now) {
  // Compares against the caller's now, not the database clock. Unknown, consumed and expired
  // challenges all give ErrMFAChallengeExpired.
  auto rows = connectionPool_->Query(ctx, R"sql(
SELECT id, user_id, attempts FROM mfa_challenges
 WHERE id = $1 AND consumed_at IS NULL AND expires_at > $2)sql",
                                     challengeID, now);
  if (!rows) return Fail(Errorf("die anmeldung konnte nicht geprüft werden: {}", rows.error()));
  if (rows->empty()) return Fail(ErrMFAChallengeExpired);
  challengeRecord c;
  if (auto st = rows->front().Scan(c.id, c.userID, c.attempts); !st) {
    return Fail(Errorf("die anmeldung konnte nicht geprüft werden: {}", st.error()));
  }
  return c;
}

Status Repository::incrementMFAChallengeAttempts(const Context& ctx, const UUID& challengeID) {
  // The row count is not checked, so an unknown id succeeds.
  auto n = connectionPool_->Exec(ctx, "UPDATE mfa_challenges SET attempts = attempts + 1 WHERE id = $1", challengeID);
  if (!n) return Fail(Errorf("der fehlversuch konnte nicht vermerkt werden: {}", n.error()));
  return Ok();
}

Status Repository::consumeMFAChallenge(const Context& ctx, const UUID& challengeID) {
  // The consumed_at IS NULL condition lets only one of two concurrent calls update the row; the
  // other gets ErrMFAChallengeExpired. Expiry is not checked again here.
  auto n = connectionPool_->Exec(
      ctx, "UPDATE mfa_challenges SET consumed_at = now() WHERE id = $1 AND consumed_at IS NULL", challengeID);
  if (!n) return Fail(Errorf("die anmeldung konnte nicht abgeschlossen werden: {}", n.error()));
  if (*n == 0) return Fail(ErrMFAChallengeExpired);
  return Ok();
}

// ---- TOTP method ----

Status Repository::upsertTOTPMethod(const Context& ctx, const UUID& userID, std::string_view secretCiphertext,
                                    std::string_view keyVersion) {
  // A confirmed method is never replaced: the conditional update then changes no row.
  auto n = connectionPool_->Exec(ctx, R"sql(
INSERT INTO user_mfa_methods (user_id, type, secret_ciphertext, key_version, enabled)
VALUES ($1, 'totp', decode($2, 'hex'), $3, FALSE)
ON CONFLICT ON CONSTRAINT user_mfa_methods_unique_per_type DO UPDATE
   SET secret_ciphertext = EXCLUDED.secret_ciphertext,
       key_version = EXCLUDED.key_version,
       last_used_time_step = NULL
 WHERE user_mfa_methods.enabled = FALSE)sql",
                                 userID, HexEncode(secretCiphertext), keyVersion);
  if (!n) return Fail(Errorf("der zweite faktor konnte nicht gespeichert werden: {}", n.error()));
  // The ciphertext travels as hex text and decode() turns it back into bytes. An unconfirmed
  // method is overwritten and its used time step cleared; an enabled one changes no row, hence
  // this sentinel.
  if (*n == 0) return Fail(ErrMFAAlreadyEnabled);
  return Ok();
}

Result<mfaMethodRecord> Repository::findTOTPMethod(const Context& ctx, const UUID& userID) {
  // The bytes come back hex-encoded and HexDecode restores them; a failed decode is reported as a
  // read error.
  auto rows = connectionPool_->Query(ctx, R"sql(
SELECT id, encode(secret_ciphertext, 'hex'), key_version, enabled, last_used_time_step
  FROM user_mfa_methods WHERE user_id = $1 AND type = 'totp')sql",
                                     userID);
  if (!rows) return Fail(Errorf("der zweite faktor konnte nicht gelesen werden: {}", rows.error()));
  if (rows->empty()) return Fail(ErrMFANotEnrolled);
  mfaMethodRecord m;
  std::string hex;
  if (auto st = rows->front().Scan(m.id, hex, m.keyVersion, m.enabled, m.lastUsedTimeStep); !st) {
    return Fail(Errorf("der zweite faktor konnte nicht gelesen werden: {}", st.error()));
  }
  auto bytes = HexDecode(hex);
  if (!bytes) return Fail(Errorf("der zweite faktor konnte nicht gelesen werden: {}", bytes.error()));
  m.secretCiphertext = std::move(*bytes);
  return m;
}

Status Repository::confirmTOTPMethod(const Context& ctx, const UUID& userID, int64_t timeStep) {
  // Method and account flag are enabled in one transaction. Storing the confirmation's time step
  // as the last used one means updateTOTPTimeStep refuses that same step later. Zero updated rows
  // are not checked.
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Status {
    if (auto n = tx.Exec(ctx, R"sql(
UPDATE user_mfa_methods SET enabled = TRUE, confirmed_at = now(), last_used_time_step = $2
 WHERE user_id = $1 AND type = 'totp')sql",
                          userID, timeStep);
        !n) {
      return Fail(Errorf("der zweite faktor konnte nicht bestätigt werden: {}", n.error()));
    }
    if (auto n = tx.Exec(ctx, "UPDATE users SET mfa_enabled = TRUE, updated_at = now() WHERE id = $1", userID); !n) {
      return Fail(Errorf("das konto konnte nicht aktualisiert werden: {}", n.error()));
    }
    return Ok();
  });
}

Result<bool> Repository::updateTOTPTimeStep(const Context& ctx, const UUID& methodID, int64_t timeStep) {
  // Accepts only a step strictly greater than the stored one: with 100 stored, 100 returns false
  // and 101 true. Check and write are one statement, so two concurrent uses of one code cannot
  // both get true.
  auto n = connectionPool_->Exec(ctx, R"sql(
UPDATE user_mfa_methods SET last_used_time_step = $2
 WHERE id = $1 AND (last_used_time_step IS NULL OR last_used_time_step < $2))sql",
                                 methodID, timeStep);
  if (!n) return Fail(Errorf("der verwendete code konnte nicht vermerkt werden: {}", n.error()));
  return *n > 0;
}

Status Repository::disableMFA(const Context& ctx, const UUID& userID) {
  // Method, recovery codes and the account flag are removed together in one transaction.
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Status {
    if (auto n = tx.Exec(ctx, "DELETE FROM user_mfa_methods WHERE user_id = $1 AND type = 'totp'", userID); !n) {
      return Fail(Errorf("der zweite faktor konnte nicht entfernt werden: {}", n.error()));
    }
    if (auto n = tx.Exec(ctx, "DELETE FROM user_recovery_codes WHERE user_id = $1", userID); !n) {
      return Fail(Errorf("die wiederherstellungscodes konnten nicht entfernt werden: {}", n.error()));
    }
    if (auto n = tx.Exec(ctx, "UPDATE users SET mfa_enabled = FALSE, updated_at = now() WHERE id = $1", userID); !n) {
      return Fail(Errorf("das konto konnte nicht aktualisiert werden: {}", n.error()));
    }
    return Ok();
  });
}

// ---- recovery codes ----

Status Repository::replaceRecoveryCodes(const Context& ctx, const UUID& userID, const std::vector<std::string>& codeHashes) {
  // Old codes are deleted before the new hashes are inserted, in one transaction; an empty list
  // leaves the account with no codes.
  return connectionPool_->InTx(ctx, [&](database::Tx& tx) -> Status {
    if (auto n = tx.Exec(ctx, "DELETE FROM user_recovery_codes WHERE user_id = $1", userID); !n) {
      return Fail(Errorf("die bisherigen codes konnten nicht entfernt werden: {}", n.error()));
    }
    for (const auto& hash : codeHashes) {
      if (auto n = tx.Exec(ctx, "INSERT INTO user_recovery_codes (user_id, code_hash) VALUES ($1, $2)", userID, hash); !n) {
        return Fail(Errorf("ein wiederherstellungscode konnte nicht gespeichert werden: {}", n.error()));
      }
    }
    return Ok();
  });
}

Result<std::vector<recoveryCodeRecord>> Repository::listUnusedRecoveryCodes(const Context& ctx, const UUID& userID) {
  // Only id and hash of unused codes are returned; matching an entered code against them happens
  // outside this method.
  auto rows = connectionPool_->Query(
      ctx, "SELECT id, code_hash FROM user_recovery_codes WHERE user_id = $1 AND used_at IS NULL", userID);
  if (!rows) return Fail(Errorf("die wiederherstellungscodes konnten nicht gelesen werden: {}", rows.error()));
  std::vector<recoveryCodeRecord> codes;
  for (Row row : *rows) {
    recoveryCodeRecord c;
    if (auto st = row.Scan(c.id, c.codeHash); !st) {
      return Fail(Errorf("ein wiederherstellungscode konnte nicht gelesen werden: {}", st.error()));
    }
    codes.push_back(std::move(c));
  }
  return codes;
}

Status Repository::consumeRecoveryCode(const Context& ctx, const UUID& codeID) {
  // used_at IS NULL makes each code single-use; a used or unknown id gives ErrInvalidMFACode.
  auto n = connectionPool_->Exec(ctx, "UPDATE user_recovery_codes SET used_at = now() WHERE id = $1 AND used_at IS NULL",
                                 codeID);
  if (!n) return Fail(Errorf("der wiederherstellungscode konnte nicht entwertet werden: {}", n.error()));
  if (*n == 0) return Fail(ErrInvalidMFACode);
  return Ok();
}

}  // namespace vantrel::auth
