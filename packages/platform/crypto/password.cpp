/*
 * Creates and checks Argon2id password hashes in PHC text form. HashPassword draws a random salt,
 * derives a key with the fixed parameters through DeriveKey and writes both in unpadded Base64.
 * VerifyPassword reads the stored text with decodePasswordHash: it splits on '$', reads the
 * version and the m, t, p fields in that order, decodes salt and key, and bounds every value. It
 * then derives again with those parameters and compares in constant time. Every derivation waits
 * for a slot of a process-wide semaphore, and the running and peak counters record the highest
 * concurrency seen.
 */
#include "crypto/password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <semaphore>
#include <vector>

#include "core/encoding.h"
#include "core/random.h"

namespace vantrel::crypto {
namespace {

constexpr uint32_t kVersion = ARGON2_VERSION_13;  // 19
// 64 * 1024 KiB is 64 MiB per derivation.
constexpr uint32_t kMemoryKiB = 64 * 1024;
constexpr uint32_t kTime = 3;
constexpr uint8_t kThreads = 4;
constexpr size_t kSaltLength = 16;
constexpr size_t kKeyLength = 32;

// Bounds for stored texts. Memory is capped at what HashPassword writes, so the slots below bound
// the process's Argon2 memory; the time cap keeps a single check from running for minutes.
constexpr uint32_t kMaxMemoryKiB = kMemoryKiB;
constexpr uint32_t kMaxTime = 16;
constexpr size_t kMinSaltLength = ARGON2_MIN_SALT_LENGTH;
constexpr size_t kMaxSaltLength = 64;
constexpr size_t kMinKeyLength = ARGON2_MIN_OUTLEN;
constexpr size_t kMaxKeyLength = 64;
// Checked before any splitting, so an oversized stored text is refused without being parsed.
constexpr size_t kMaxEncodedLength = 512;

struct Argon2Parameters {
  uint32_t memory = 0;
  uint32_t time = 0;
  uint8_t threads = 0;
};

// Shared by all threads. SlotGuard takes a slot in its constructor and gives it back in its
// destructor, so the slot is freed on every return path of DeriveKey.
std::counting_semaphore<kMaxConcurrentArgon2> slots(kMaxConcurrentArgon2);
std::atomic<int> running{0};
std::atomic<int> peak{0};

class SlotGuard {
 public:
  SlotGuard() { slots.acquire(); }
  ~SlotGuard() { slots.release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

Result<std::string> DeriveKey(std::string_view password, std::string_view salt, const Argon2Parameters& p,
                              size_t keyLength) {
  std::string key(keyLength, '\0');
  SlotGuard slot;
  // Incremented only after a slot is held, so running, and with it peak, cannot exceed
  // kMaxConcurrentArgon2.
  int now = running.fetch_add(1) + 1;
  // On failure compare_exchange_weak reloads seen, so the loop ends once peak holds a value at
  // least as high as now, whether set here or by another thread.
  int seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  // For verification keyLength is the stored hash's length, so a 24-byte hash written by another
  // tool is derived at 24 bytes.
  int rc = argon2id_hash_raw(p.time, p.memory, p.threads, password.data(), password.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  running.fetch_sub(1);
  if (rc != ARGON2_OK) {
    return Fail(Errorf("argon2id fehlgeschlagen: {}", argon2_error_message(rc)));
  }
  return key;
}

std::string EncodeRaw(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Unpadded standard Base64; padding, other alphabets and impossible lengths are refused.
std::optional<std::string> DecodeRaw(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/';
    if (!ok) return std::nullopt;
  }
  // An unpadded length of 4k+1 is impossible, since one leftover character carries only 6 bits.
  // Otherwise the text is padded back: 22 characters get (4 - 2) % 4 = 2 '='. Padding in the input
  // is refused by the character check above.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  padded.append((4 - text.size() % 4) % 4, '=');
  auto decoded = Base64Decode(padded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// A decimal number without sign or blanks that fits below max.
std::optional<uint32_t> ParseNumber(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  // from_chars rejects a sign or a leading blank, and the end check rejects trailing text, so "-1"
  // and "1x" both fail; values beyond uint64_t fail with an error code.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Consumes the field name, value and following comma from text, so the fields must come in the
// order m, t, p. A non-last field without a comma fails, and the last takes the rest of the text:
// after m, "m=4096,t=2,p=1" leaves "t=2,p=1".
std::optional<uint32_t> ParseField(std::string_view& text, std::string_view name, uint32_t max, bool last) {
  if (!text.starts_with(name)) return std::nullopt;
  text.remove_prefix(name.size());
  size_t end = last ? text.size() : text.find(',');
  if (end == std::string_view::npos) return std::nullopt;
  auto v = ParseNumber(text.substr(0, end), max);
  text.remove_prefix(last ? end : end + 1);
  return v;
}

// Empty pieces are kept, so a leading '$' gives an empty first field and a trailing '$' a seventh.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

struct DecodedHash {
  Argon2Parameters params;
  std::string salt;
  std::string key;
};

std::optional<DecodedHash> decodePasswordHash(std::string_view encoded) {
  if (encoded.size() > kMaxEncodedLength) return std::nullopt;
  auto fields = Split(encoded, '$');
  if (fields.size() != 6 || !fields[0].empty() || fields[1] != "argon2id") return std::nullopt;
  std::string_view v = fields[2];
  // A nullopt from ParseNumber compares unequal to kVersion, so an unreadable version is refused
  // too.
  if (!v.starts_with("v=") || ParseNumber(v.substr(2), UINT32_MAX) != kVersion) return std::nullopt;

  std::string_view params = fields[3];
  auto m = ParseField(params, "m=", UINT32_MAX, false);
  auto t = ParseField(params, "t=", UINT32_MAX, false);
  // Capping p at UINT8_MAX keeps the cast below lossless; "p=256" is refused.
  auto p = ParseField(params, "p=", UINT8_MAX, true);
  if (!m || !t || !p) return std::nullopt;

  DecodedHash d;
  d.params = {*m, *t, static_cast<uint8_t>(*p)};
  auto salt = DecodeRaw(fields[4]);
  auto key = DecodeRaw(fields[5]);
  if (!salt || !key) return std::nullopt;
  d.salt = std::move(*salt);
  d.key = std::move(*key);

  // Values that Argon2 cannot derive, or that would take unbounded memory or time.
  const auto& a = d.params;
  // Argon2 needs at least 8 KiB per thread, so m=8 with p=4 is refused (8 < 32); memory, time,
  // salt and key length are capped so a stored text cannot demand unbounded work.
  if (a.time < 1 || a.time > kMaxTime || a.threads < 1 || a.memory > kMaxMemoryKiB ||
      a.memory < 8u * a.threads)
    return std::nullopt;
  if (d.salt.size() < kMinSaltLength || d.salt.size() > kMaxSaltLength) return std::nullopt;
  if (d.key.size() < kMinKeyLength || d.key.size() > kMaxKeyLength) return std::nullopt;
  return d;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.empty()) return Fail(Error("das passwort darf nicht leer sein"));
  auto salt = RandomString(kSaltLength);
  if (!salt) return Fail(Errorf("es konnte kein sicheres salz erzeugt werden: {}", salt.error()));
  Argon2Parameters p{kMemoryKiB, kTime, kThreads};
  VANTREL_ASSIGN_OR_RETURN(std::string key, DeriveKey(password, *salt, p, kKeyLength));
  // With a 16-byte salt (22 characters) and a 32-byte key (43 characters) the text is 31 + 22 + 1
  // + 43 = 97 characters.
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, p.memory, p.time, p.threads,
                     EncodeRaw(*salt), EncodeRaw(key));
}

Status VerifyPassword(std::string_view password, std::string_view encoded) {
  auto decoded = decodePasswordHash(encoded);
  // Every parse or bound failure maps to the one error ErrInvalidPasswordHash.
  if (!decoded) return Fail(ErrInvalidPasswordHash);
  auto key = DeriveKey(password, decoded->salt, decoded->params, decoded->key.size());
  // A derivation error is passed on as it is, not reported as a mismatch.
  if (!key) return Fail(key.error());
  // Equal lengths by construction; CRYPTO_memcmp visits every byte.
  if (key->size() != decoded->key.size() || CRYPTO_memcmp(key->data(), decoded->key.data(), key->size()) != 0)
    return Fail(ErrPasswordMismatch);
  return Ok();
}

namespace internal {
// peak is never lowered, so this is the maximum since process start.
int Argon2PeakConcurrency() { return peak.load(); }
}  // namespace internal

}  // namespace vantrel::crypto
