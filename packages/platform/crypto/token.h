// Bearer tokens and recovery codes. A token is handed out once; only HashToken's digest is stored.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::crypto {

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
Result<std::string> GenerateToken();

// The SHA-256 of the token text as 64 lower-case hex digits.
std::string HashToken(std::string_view token);

// "XXXXX-XXXXX" from the alphabet ABCDEFGHJKLMNPQRSTUVWXYZ23456789.
Result<std::string> GenerateRecoveryCode();

}  // namespace vantrel::crypto
