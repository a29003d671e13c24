// SHA-256 and HMAC helpers over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex characters

// Incremental SHA-256 (one per thread; not thread-safe).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  Sha256Digest Final();  // resets the hasher for reuse
  std::string FinalHex();

 private:
  void* ctx_;
};

}  // namespace vantrel::crypto
