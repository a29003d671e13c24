// Time-based one-time passwords (RFC 6238 over the HOTP of RFC 4226) for the second factor.
// Stateless: the caller keeps the secret and the last accepted time step and passes them in.
// Every function may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace vantrel::totp {

inline const Sentinel ErrInvalidCode{"der code ist ungültig"};
inline const Sentinel ErrCodeAlreadyUsed{"dieser code wurde bereits verwendet"};

// "SHA1", "SHA256" or "SHA512", matched exactly.
using Algorithm = std::string;

// The defaults are the values the identity service uses.
struct Options {
  totp::Algorithm Algorithm = "SHA1";
  int Digits = 6;        // 1..9
  Duration Period = 30s;  // at least one second; whole seconds count
  int Skew = 1;          // steps accepted on each side of the current one
};

// 20 random bytes as 32 characters of unpadded Base32.
Result<std::string> GenerateSecret();

// Checks a typed code against the secret at `now` and returns the matched time step, which the
// caller stores as the new lastUsedStep (0 when none yet). ErrInvalidCode when no step of the
// window matches, ErrCodeAlreadyUsed when the match is not after lastUsedStep; other errors mean
// the check itself failed (unreadable secret, unknown algorithm, unusable options).
Result<int64_t> Validate(std::string_view secret, std::string_view code, Time now, int64_t lastUsedStep,
                         const Options& opts);

// otpauth://totp/<issuer>:<account>?algorithm=..&digits=..&issuer=..&period=..&secret=..
std::string ProvisioningURI(std::string_view secret, std::string_view accountName, std::string_view issuer,
                            const Options& opts);

}  // namespace vantrel::totp
