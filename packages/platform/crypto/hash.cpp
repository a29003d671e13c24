/*
 * Computes SHA-256 through OpenSSL EVP, either in one call (Sha256, Sha256Hex) or incrementally
 * through Sha256Hasher, and turns digests into lower-case hex with ToHex. The one-shot path reuses
 * a per-thread context and the fetched algorithm. The hasher owns its own context and
 * re-initializes it after each Final so it can keep being used. The one-shot path and the hasher's
 * constructor abort the process on any OpenSSL failure.
 */
#include "crypto/hash.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace vantrel::crypto {
namespace {

std::string ToHex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // 32 digest bytes give two hex digits each; byte i fills positions 2i and 2i+1, so 0xa7 becomes
  // "a7".
  std::string out(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0x0f];
  }
  return out;
}

}  // namespace

// The algorithm is fetched once and each thread keeps one context: naming the algorithm and
// setting up a context on every call cost about as much as hashing a small chunk.
Sha256Digest Sha256(std::string_view data) {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Falls back to the built-in EVP_sha256 when the fetch returned null.
  const EVP_MD* md = fetched != nullptr ? fetched : EVP_sha256();
  // Being thread_local, each thread keeps its own context without locking; EVP_DigestInit_ex below
  // resets it on every call, so nothing carries over between calls.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Sha256Digest d{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1) {
    std::abort();
  }
  return d;
}

std::string Sha256Hex(std::string_view data) { return ToHex(Sha256(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest d{};
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  // Re-initializing here means the next Update starts a fresh digest rather than failing on a
  // finalized context.
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256Hasher::FinalHex() { return ToHex(Final()); }

}  // namespace vantrel::crypto
