// The JSON codec of the records of "auth/user.h": their keys, in order, and which are left out when
// empty, spelled only here. Include it where those records are encoded or decoded; without it such
// a use does not compile.
#pragma once

#include <tuple>

#include "auth/user.h"
#include "core/json.h"

namespace vantrel::auth {

// Each overload gives a record's JSON keys as a tuple of key-to-member fields, in output order;
// the unnamed pointer argument only selects the overload by type. Email and LastLoginAt carry
// OmitEmpty, so an account with no email or no recorded login lacks those keys, while an empty
// Roles or Permissions list is still written.
inline auto JsonFields(const User*) {
  return std::make_tuple(json::Field("id", &User::ID), json::Field("username", &User::Username),
                         json::Field("email", &User::Email, json::OmitEmpty),
                         json::Field("status", &User::Status), json::Field("mfa_enabled", &User::MFAEnabled),
                         json::Field("roles", &User::Roles), json::Field("permissions", &User::Permissions),
                         json::Field("created_at", &User::CreatedAt), json::Field("updated_at", &User::UpdatedAt),
                         json::Field("last_login_at", &User::LastLoginAt, json::OmitEmpty));
}

// The description key is dropped when the description is empty; is_system is written for every
// role.
inline auto JsonFields(const Role*) {
  return std::make_tuple(json::Field("id", &Role::ID), json::Field("name", &Role::Name),
                         json::Field("description", &Role::Description, json::OmitEmpty),
                         json::Field("is_system", &Role::IsSystem), json::Field("permissions", &Role::Permissions));
}

// Neither key has OmitEmpty, so a permission with an empty description still carries the
// description key.
inline auto JsonFields(const Permission*) {
  return std::make_tuple(json::Field("name", &Permission::Name), json::Field("description", &Permission::Description));
}

// All four fields are always written; this is the one place the client-side token strings are
// encoded.
inline auto JsonFields(const TokenPair*) {
  return std::make_tuple(json::Field("access_token", &TokenPair::AccessToken),
                         json::Field("refresh_token", &TokenPair::RefreshToken),
                         json::Field("access_expires_at", &TokenPair::AccessExpiresAt),
                         json::Field("refresh_expires_at", &TokenPair::RefreshExpiresAt));
}

// ChallengeID, Tokens and User are omitted when unset, so an answer awaiting the second factor
// carries mfa_required and challenge_id, and a completed login carries mfa_required, tokens and
// user.
inline auto JsonFields(const LoginResult*) {
  return std::make_tuple(json::Field("mfa_required", &LoginResult::MFARequired),
                         json::Field("challenge_id", &LoginResult::ChallengeID, json::OmitEmpty),
                         json::Field("tokens", &LoginResult::Tokens, json::OmitEmpty),
                         json::Field("user", &LoginResult::User, json::OmitEmpty));
}

// Secret and recovery codes are encoded as plain strings with no omission, so the whole enrolment
// reaches the client in one answer.
inline auto JsonFields(const MFAEnrollment*) {
  return std::make_tuple(json::Field("secret", &MFAEnrollment::Secret),
                         json::Field("provisioning_uri", &MFAEnrollment::ProvisioningURI),
                         json::Field("recovery_codes", &MFAEnrollment::RecoveryCodes));
}

}  // namespace vantrel::auth
