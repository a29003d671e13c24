// The records of the identity component that travel beyond it: the account as the rest of the
// system sees it, roles, permissions, tokens and login answers, and the request data that audit
// events carry. Plain values; JSON keys are declared next to each record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::auth {

// "active", "disabled" or "locked". The temporary lock after failed logins is not a status.
using UserStatus = std::string;
inline constexpr std::string_view UserStatusActive = "active";
inline constexpr std::string_view UserStatusDisabled = "disabled";
inline constexpr std::string_view UserStatusLocked = "locked";

// An account. Never carries the password hash, the lock columns or the deletion mark.
struct User {
  UUID ID;
  std::string Username;
  std::string Email;  // empty when none
  UserStatus Status;
  bool MFAEnabled = false;
  std::vector<std::string> Roles;        // sorted by name
  std::vector<std::string> Permissions;  // each once, sorted by name
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> LastLoginAt;

  // Exact, case-sensitive equality with one of Permissions; no wildcards or prefixes.
  bool HasPermission(std::string_view permission) const;
};

struct Role {
  UUID ID;
  std::string Name;
  std::string Description;  // empty when none
  bool IsSystem = false;
  std::vector<std::string> Permissions;  // sorted by name
};

struct Permission {
  std::string Name;
  std::string Description;
};

// What the HTTP layer takes from each request for audit events.
struct RequestContext {
  std::string IPAddress{};  // host part of the peer address
  std::string UserAgent{};
  std::string CorrelationID{};
};

// The tokens of one session as the client receives them; only their digests are stored.
struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  Time AccessExpiresAt;
  Time RefreshExpiresAt;
};

// The answer of Login and VerifyMFA: either the second step is due (ChallengeID) or the login is
// complete (Tokens and User).
struct LoginResult {
  bool MFARequired = false;
  std::optional<UUID> ChallengeID;
  std::optional<TokenPair> Tokens;
  std::optional<auth::User> User;
};

// A session as the store reads it.
struct Session {
  UUID ID;
  UUID UserID;
  Time AccessExpiresAt;
  Time RefreshExpiresAt;
};

// A started second-factor enrolment; the secret and the codes exist in clear only here.
struct MFAEnrollment {
  std::string Secret;
  std::string ProvisioningURI;
  std::vector<std::string> RecoveryCodes;
};

struct CreateUserInput {
  std::string Username{};
  std::string Email{};
  std::string Password{};
  std::vector<std::string> Roles{};
};

// A partial change: an absent field stays as it is; a present empty Roles list removes every role.
struct UpdateUserInput {
  std::optional<std::string> Email{};
  std::optional<UserStatus> Status{};
  std::optional<std::string> Password{};
  std::optional<std::vector<std::string>> Roles{};
};

// A page of accounts and the number of all accounts under the filter.
struct UserList {
  std::vector<User> Users;
  int64_t Total = 0;
};

}  // namespace vantrel::auth
