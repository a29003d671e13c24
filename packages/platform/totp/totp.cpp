/*
 * Checks and produces time-based one-time codes without keeping state. Validate normalises the
 * secret and the code and turns the time into a step. It then computes the HMAC-based code of
 * every step in the skew window and compares each in constant time. Finally it rejects a match
 * that is not after the caller's last used step. GenerateSecret and ProvisioningURI make the
 * secret and the enrolment link.
 */
#include "totp/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "core/encoding.h"
#include "core/random.h"
#include "core/text.h"

namespace vantrel::totp {
namespace {

// Only spaces are removed inside the text; tabs and newlines go only where TrimSpace strips them
// at the ends.
std::string RemoveBlanks(std::string_view s) {
  std::string out;
  for (char c : TrimSpace(s)) {
    if (c != ' ') out += c;
  }
  return out;
}

Result<std::string> decodeSecret(std::string_view secret) {
  std::string s = ToUpper(RemoveBlanks(secret));
  if (s.empty()) return Fail(Error("das secret ist leer"));
  // Unpadded only: a "=" is refused like any other foreign character.
  auto raw = Base32Decode(s);
  // The '=' test comes after decoding, so padded input is refused even if the decoder accepted it.
  if (!raw || s.find('=') != std::string::npos) return Fail(Error("das secret ist kein gültiges base32"));
  return std::move(*raw);
}

Result<const EVP_MD*> newHashFunction(std::string_view algorithm) {
  if (algorithm == "SHA1") return EVP_sha1();
  if (algorithm == "SHA256") return EVP_sha256();
  if (algorithm == "SHA512") return EVP_sha512();
  return Fail(Errorf("unbekannter algorithmus {}", Quote(algorithm)));
}

// Digits beyond 9 overflow the 32-bit modulus and a period under one second has no whole seconds
// to divide by; such options are refused before any step is computed.
Status checkOptions(const Options& opts) {
  if (opts.Digits < 1 || opts.Digits > 9) {
    return Fail(Errorf("die anzahl der ziffern muss zwischen 1 und 9 liegen, nicht {}", opts.Digits));
  }
  if (opts.Period < 1s) {
    return Fail(Errorf("die periode muss mindestens eine sekunde betragen, nicht {}", FormatDuration(opts.Period)));
  }
  return Ok();
}

Result<std::string> computeCode(std::string_view key, int64_t step, const Options& opts) {
  VANTREL_ASSIGN_OR_RETURN(const EVP_MD* md, newHashFunction(opts.Algorithm));
  unsigned char msg[8];
  // The step becomes eight bytes, most significant first; step 1 is seven zero bytes, then 0x01.
  uint64_t counter = static_cast<uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &macLen) == nullptr) {
    return Fail(Error("hmac konnte nicht berechnet werden"));
  }
  // The low four bits of the last MAC byte pick an offset of 0 to 15, so the four bytes read stay
  // inside even the 20-byte SHA-1 MAC; masking the top bit leaves a 31-bit value.
  size_t offset = mac[macLen - 1] & 0x0f;
  uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                   (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  uint32_t modulus = 1;
  // 10^9 still fits in 32 bits. With 6 digits the modulus is 1000000, and a remainder of 42 prints
  // as 000042.
  for (int i = 0; i < opts.Digits; ++i) modulus *= 10;
  return fmt::format("{:0{}}", value % modulus, opts.Digits);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<std::string> GenerateSecret() {
  // 160 bits make exactly 32 Base32 characters, so no padding arises.
  auto raw = RandomString(20);
  if (!raw) return Fail(Errorf("es konnte kein sicheres secret erzeugt werden: {}", raw.error()));
  return Base32Encode(*raw, false);
}

Result<int64_t> Validate(std::string_view secret, std::string_view code, Time now, int64_t lastUsedStep,
                         const Options& opts) {
  VANTREL_TRY(checkOptions(opts));
  VANTREL_ASSIGN_OR_RETURN(std::string key, decodeSecret(secret));
  std::string typed = RemoveBlanks(code);
  // Checked before any MAC, so a code of the wrong length costs no hashing.
  if (typed.size() != static_cast<size_t>(opts.Digits)) return Fail(ErrInvalidCode);

  // Sub-second parts are dropped, so a 1500ms period counts as 1 second; at 1111111109 with 30s,
  // current is 37037036.
  const int64_t period = std::chrono::duration_cast<std::chrono::seconds>(opts.Period).count();
  const int64_t current = now.Unix() / period;
  // Every step of the window is computed and compared; the highest match wins.
  bool matched = false;
  int64_t matchedStep = 0;
  // There is no early exit, so every step of the window is hashed and compared; a negative Skew
  // runs no step and ends in ErrInvalidCode.
  for (int64_t step = current - opts.Skew; step <= current + opts.Skew; ++step) {
    VANTREL_ASSIGN_OR_RETURN(std::string expected, computeCode(key, step, opts));
    if (ConstantTimeEqual(expected, typed)) {
      matched = true;
      matchedStep = step;
    }
  }
  if (!matched) return Fail(ErrInvalidCode);
  if (matchedStep <= lastUsedStep) return Fail(ErrCodeAlreadyUsed);
  return matchedStep;
}

std::string ProvisioningURI(std::string_view secret, std::string_view accountName, std::string_view issuer,
                            const Options& opts) {
  std::string label = fmt::format("{}:{}", issuer, accountName);
  const int64_t period = std::chrono::duration_cast<std::chrono::seconds>(opts.Period).count();
  // Query values write a space as '+' and '&' as %26, while the label keeps '$&+,/:;=@' and writes
  // a space as %20.
  auto q = [](std::string_view v) { return PercentEncode(v, "", true); };
  return fmt::format("otpauth://totp/{}?algorithm={}&digits={}&issuer={}&period={}&secret={}",
                     PercentEncode(label, "$&+,/:;=@"), q(opts.Algorithm), opts.Digits, q(issuer), period, q(secret));
}

}  // namespace vantrel::totp
