/*
 * Creates random secrets: tokens from 32 random bytes in unpadded URL-safe Base64, a SHA-256 hex
 * digest of a token, and recovery codes. A recovery code is 10 characters from a 32-character
 * alphabet with a dash after the fifth, for example "ABCDE-FGHJK".
 */
#include "crypto/token.h"

#include "core/encoding.h"
#include "core/random.h"
#include "crypto/hash.h"

namespace vantrel::crypto {
namespace {
constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
}  // namespace

Result<std::string> GenerateToken() {
  auto bytes = RandomString(32);
  if (!bytes) return Fail(Errorf("es konnte kein sicheres token erzeugt werden: {}", bytes.error()));
  return Base64URLEncodeRaw(*bytes);
}

// Always 64 lower-case hex characters, whatever the token's length.
std::string HashToken(std::string_view token) { return Sha256Hex(token); }

Result<std::string> GenerateRecoveryCode() {
  auto bytes = RandomString(10);
  if (!bytes) {
    return Fail(Errorf("es konnte kein sicherer wiederherstellungscode erzeugt werden: {}", bytes.error()));
  }
  // 256 is a multiple of 32, so the low five bits pick every character equally often.
  std::string code;
  for (size_t i = 0; i < bytes->size(); ++i) {
    if (i == 5) code += '-';
    // The cast avoids a negative char; masking keeps 0-31, so byte 0xC5 (197) gives 197 & 31 = 5,
    // which is 'F'.
    code += kRecoveryAlphabet[static_cast<unsigned char>((*bytes)[i]) & 31];
  }
  return code;
}

}  // namespace vantrel::crypto
