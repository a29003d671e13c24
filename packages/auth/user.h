// The records of the identity component that travel beyond it: the account as the rest of the
// system sees it, roles, permissions, tokens and login answers, and the request data that audit
// events carry. Plain values; JSON keys are declared next to each record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.h"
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

inline auto JsonFields(const User*) {
  return std::make_tuple(json::Field("id", &User::ID), json::Field("username", &User::Username),
                         json::Field("email", &User::Email, json::OmitEmpty),
                         json::Field("status", &User::Status), json::Field("mfa_enabled", &User::MFAEnabled),
                         json::Field("roles", &User::Roles), json::Field("permissions", &User::Permissions),
                         json::Field("created_at", &User::CreatedAt), json::Field("updated_at", &User::UpdatedAt),
                         json::Field("last_login_at", &User::LastLoginAt, json::OmitEmpty));
}

struct Role {
  UUID ID;
  std::string Name;
  std::string Description;  // empty when none
  bool IsSystem = false;
  std::vector<std::string> Permissions;  // sorted by name
};

inline auto JsonFields(const Role*) {
  return std::make_tuple(json::Field("id", &Role::ID), json::Field("name", &Role::Name),
                         json::Field("description", &Role::Description, json::OmitEmpty),
                         json::Field("is_system", &Role::IsSystem), json::Field("permissions", &Role::Permissions));
}

struct Permission {
  std::string Name;
  std::string Description;
};

inline auto JsonFields(const Permission*) {
  return std::make_tuple(json::Field("name", &Permission::Name), json::Field("description", &Permission::Description));
}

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

inline auto JsonFields(const TokenPair*) {
  return std::make_tuple(json::Field("access_token", &TokenPair::AccessToken),
                         json::Field("refresh_token", &TokenPair::RefreshToken),
                         json::Field("access_expires_at", &TokenPair::AccessExpiresAt),
                         json::Field("refresh_expires_at", &TokenPair::RefreshExpiresAt));
}

// The answer of Login and VerifyMFA: either the second step is due (ChallengeID) or the login is
// complete (Tokens and User).
struct LoginResult {
  bool MFARequired = false;
  std::optional<UUID> ChallengeID;
  std::optional<TokenPair> Tokens;
  std::optional<auth::User> User;
};

inline auto JsonFields(const LoginResult*) {
  return std::make_tuple(json::Field("mfa_required", &LoginResult::MFARequired),
                         json::Field("challenge_id", &LoginResult::ChallengeID, json::OmitEmpty),
                         json::Field("tokens", &LoginResult::Tokens, json::OmitEmpty),
                         json::Field("user", &LoginResult::User, json::OmitEmpty));
}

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

inline auto JsonFields(const MFAEnrollment*) {
  return std::make_tuple(json::Field("secret", &MFAEnrollment::Secret),
                         json::Field("provisioning_uri", &MFAEnrollment::ProvisioningURI),
                         json::Field("recovery_codes", &MFAEnrollment::RecoveryCodes));
}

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
