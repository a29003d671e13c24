// Argon2id password hashes in PHC text form, for account passwords and recovery codes.
//
//   $argon2id$v=19$m=65536,t=3,p=4$<salt>$<hash>   (salt 16 bytes, hash 32 bytes, unpadded Base64)
//
// A stored hash is verified with the parameters it names, within fixed bounds: texts whose
// parameters could not be derived or would take unbounded memory or time are refused as
// ErrInvalidPasswordHash. At most kMaxConcurrentArgon2 derivations run at once in the process
// (each fills up to 64 MiB); further callers wait for a slot. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/errors.h"

namespace vantrel::crypto {

inline constexpr int kMaxConcurrentArgon2 = 4;

// Refuses an empty password with "das passwort darf nicht leer sein".
Result<std::string> HashPassword(std::string_view password);

// Ok when the password matches; ErrPasswordMismatch when not; ErrInvalidPasswordHash when the
// stored text cannot be read or its parameters are out of bounds.
Status VerifyPassword(std::string_view password, std::string_view encoded);

namespace internal {
// The highest number of derivations seen running at once since the process started.
int Argon2PeakConcurrency();
}  // namespace internal

}  // namespace vantrel::crypto
