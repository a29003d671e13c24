// Repository is the one store of the identity component: accounts, roles and permissions,
// sessions, second-factor challenges, TOTP methods and recovery codes. It holds nothing but the
// shared pool; every call takes its own pooled connection, so any number of threads may use one
// Repository at once. Every operation is one statement or one transaction. Points in time that
// the store writes come from the database clock, except the expiries its callers compute.
//
// It never hashes or checks a secret: it stores the digests, Argon2id texts and ciphertexts the
// service hands it. Methods with lower-case names serve the service of this package only.
//
// Changes that can take away an administrator (an account's status, roles or deletion, a role's
// permissions) are serialised by one transaction-scoped advisory lock and refused with
// ErrLastAdministrator when, after the write, no administrator would remain of those there were.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/errors.h"
#include "auth/user.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::database {
class Pool;
class Querier;
}  // namespace vantrel::database

namespace vantrel::auth {

// The row that the login reads; never leaves the component.
struct credentialRecord {
  UUID id;
  std::string username;
  std::string passwordHash;  // empty when the account has none
  UserStatus status;
  bool mfaEnabled = false;
  int64_t failedLoginAttempts = 0;
  std::optional<Time> lockedUntil;
};

// What an access token authenticates; never leaves the component.
struct sessionUser {
  Session session;
  User user;
  bool lastUseDue = false;  // the session's last use was stamped more than a minute ago
};

struct challengeRecord {
  UUID id;
  UUID userID;
  int64_t attempts = 0;
};

struct mfaMethodRecord {
  UUID id;
  std::string secretCiphertext;
  std::string keyVersion;
  bool enabled = false;
  std::optional<int64_t> lastUsedTimeStep;
};

struct recoveryCodeRecord {
  UUID id;
  std::string codeHash;
};

class Repository {
 public:
  explicit Repository(std::shared_ptr<database::Pool> connectionPool);

  // ---- accounts ----
  // ErrUserNotFound for an unknown or deleted account.
  Result<User> FindUserByID(const Context& ctx, const UUID& id);
  // Undeleted accounts whose username or e-mail matches "%search%" without regard to case,
  // ordered by username; page from 1. A page beyond any possible offset is empty.
  Result<UserList> ListUsers(const Context& ctx, std::string_view search, int64_t page, int64_t pageSize);
  // Account and role assignments in one transaction; ErrUsernameTaken, ErrEmailTaken, or
  // ErrRoleNotFound wrapped with the quoted name.
  Result<UUID> CreateUser(const Context& ctx, std::string_view username, std::string_view email,
                          std::string_view passwordHash, const std::vector<std::string>& roleNames);
  // Absent arguments leave their column unchanged; an empty e-mail clears the address.
  Status UpdateUser(const Context& ctx, const UUID& id, const std::optional<std::string>& email,
                    const std::optional<UserStatus>& status, const std::optional<std::string>& passwordHash);
  // Marks the account deleted, disables it, frees its username and revokes its sessions.
  Status SoftDeleteUser(const Context& ctx, const UUID& id);
  Status ReplaceUserRoles(const Context& ctx, const UUID& id, const std::vector<std::string>& roleNames);
  // Active, undeleted accounts holding "users.write", leaving out `except` when given.
  Result<int64_t> CountAdministrators(const Context& ctx, const std::optional<UUID>& except);

  // ---- roles and permissions ----
  Result<std::vector<Role>> ListRoles(const Context& ctx);
  Result<Role> FindRoleByID(const Context& ctx, const UUID& id);
  Result<std::vector<Permission>> ListPermissions(const Context& ctx);
  // A taken name fails with "die rolle konnte nicht angelegt werden: ..." marked ErrRoleNameTaken;
  // an unknown permission with "die berechtigung %q existiert nicht" marked ErrInvalidInput.
  Result<UUID> CreateRole(const Context& ctx, std::string_view name, std::string_view description,
                          const std::vector<std::string>& permissionNames);
  Status UpdateRole(const Context& ctx, const UUID& id, const std::optional<std::string>& description,
                    const std::optional<std::vector<std::string>>& permissionNames);
  Status DeleteRole(const Context& ctx, const UUID& id);

  // ---- sessions ----
  Status RevokeAllSessionsOfUser(const Context& ctx, const UUID& userID);

  // ---- inside the package ----
  Status loadRolesAndPermissions(const Context& ctx, database::Querier& q, User& user);
  Result<credentialRecord> findCredentialsByUsername(const Context& ctx, std::string_view username);
  Result<credentialRecord> findCredentialsByID(const Context& ctx, const UUID& id);
  // Whether the account is locked now.
  Result<bool> recordFailedLogin(const Context& ctx, const UUID& id, int64_t maxFailedAttempts,
                                 Duration lockoutDuration);
  Status recordSuccessfulLogin(const Context& ctx, const UUID& id);

  Result<UUID> createSession(const Context& ctx, const UUID& userID, std::string_view accessTokenHash,
                             std::string_view refreshTokenHash, Time accessExpiresAt, Time refreshExpiresAt,
                             std::string_view ipAddress, std::string_view userAgent);
  // The session of an access token with its account, roles and permissions.
  Result<sessionUser> findSessionUserByAccessTokenHash(const Context& ctx, std::string_view digest);
  Result<Session> findSessionByRefreshTokenHash(const Context& ctx, std::string_view digest);
  // Stamps the session's last use unless it was stamped within the last minute.
  Status touchSession(const Context& ctx, const UUID& sessionID);
  Status rotateSessionTokens(const Context& ctx, const UUID& sessionID, std::string_view accessTokenHash,
                             std::string_view refreshTokenHash, Time accessExpiresAt, Time refreshExpiresAt);
  Status revokeSession(const Context& ctx, const UUID& sessionID);

  Result<UUID> createMFAChallenge(const Context& ctx, const UUID& userID, Time expiresAt,
                                  std::string_view ipAddress);
  // Open means unspent and not expired at now, the service's clock that also set the expiry.
  Result<challengeRecord> findOpenMFAChallenge(const Context& ctx, const UUID& challengeID, Time now);
  Status incrementMFAChallengeAttempts(const Context& ctx, const UUID& challengeID);
  Status consumeMFAChallenge(const Context& ctx, const UUID& challengeID);

  Status upsertTOTPMethod(const Context& ctx, const UUID& userID, std::string_view secretCiphertext,
                          std::string_view keyVersion);
  Result<mfaMethodRecord> findTOTPMethod(const Context& ctx, const UUID& userID);
  Status confirmTOTPMethod(const Context& ctx, const UUID& userID, int64_t timeStep);
  // False when a concurrent login has already recorded this or a later step: the code is spent.
  Result<bool> updateTOTPTimeStep(const Context& ctx, const UUID& methodID, int64_t timeStep);
  Status disableMFA(const Context& ctx, const UUID& userID);

  Status replaceRecoveryCodes(const Context& ctx, const UUID& userID, const std::vector<std::string>& codeHashes);
  Result<std::vector<recoveryCodeRecord>> listUnusedRecoveryCodes(const Context& ctx, const UUID& userID);
  Status consumeRecoveryCode(const Context& ctx, const UUID& codeID);

 private:
  std::shared_ptr<database::Pool> connectionPool_;
};

// Cannot fail.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<database::Pool> connectionPool);

// Free functions of the store, used by its transactions.
Status assignRolesInTransaction(const Context& ctx, database::Querier& tx, const std::vector<std::string>& roleNames,
                                const UUID& userID);
Status setRolePermissionsInTransaction(const Context& ctx, database::Querier& tx,
                                       const std::vector<std::string>& permissionNames, const UUID& roleID);
Error translateUniqueViolation(const Error& err);
// The client address as the INET columns take it: an IPv6 zone ("fe80::1%eth0") is dropped.
std::string withoutZone(std::string_view address);

// The caller's text as it can be stored: PostgreSQL refuses a NUL byte in text, so such input is
// refused up front with ErrInvalidInput, naming the field of the request it came in.
Status ValidateStorableText(std::string_view field, std::string_view value);
Status ValidateStorableText(std::string_view field, const std::vector<std::string>& values);

}  // namespace vantrel::auth
