/*
 * Implements the AES-256-GCM secret store over OpenSSL EVP. NewLocalSecretStore tries each key by
 * setting up a GCM context with it before building a store that never changes afterwards. Encrypt
 * seals under the current version's key with a fresh random nonce, laying out nonce, encrypted
 * bytes and tag in one buffer. Decrypt looks up the named version, splits that layout apart and
 * returns plaintext only once the tag verifies. Both feed data through UpdateInPieces so inputs
 * too long for EVP's int lengths go in chunks, and each call builds its own cipher context, so
 * calls share only the read-only key map.
 */
#include "crypto/secret_store.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "core/random.h"
#include "core/text.h"

namespace vantrel::crypto {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// EVP takes int lengths; longer inputs go through in pieces.
constexpr size_t kMaxPiece = 1 << 30;

// ERR_get_error takes the earliest queued error; clearing the rest keeps stale errors out of later
// messages on this thread.
std::string OpenSSLMessage() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unbekannter OpenSSL-Fehler";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Owns one EVP cipher context for the length of a call; ctx is null when allocation fails, which
// callers check before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

auto Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
auto Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Runs `in` through EVP_EncryptUpdate or EVP_DecryptUpdate in pieces, appending at out + written.
bool UpdateInPieces(EVP_CIPHER_CTX* ctx, decltype(&EVP_EncryptUpdate) update, std::string_view in,
                    unsigned char* out, size_t& written) {
  for (size_t pos = 0; pos < in.size();) {
    // Pieces of at most 1 GiB keep the int cast below in range; 3 GiB of input goes through in
    // three calls.
    size_t n = std::min(kMaxPiece, in.size() - pos);
    int len = 0;
    if (update(ctx, out + written, &len, Bytes(in) + pos, static_cast<int>(n)) != 1) return false;
    written += static_cast<size_t>(len);
    pos += n;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<LocalSecretStore>> NewLocalSecretStore(const KeysByVersion& keys, std::string currentVersion) {
  // Checking every key here lets Encrypt and Decrypt assume 32-byte keys and a present current
  // version.
  if (keys.empty()) return Fail(Error("es wurde kein verschlüsselungsschlüssel übergeben"));
  if (!keys.contains(currentVersion)) {
    return Fail(Errorf("der aktuelle schlüssel {} ist nicht in der schlüsselliste enthalten", Quote(currentVersion)));
  }
  for (const auto& [version, key] : keys) {
    if (key.size() != kKeySize) {
      return Fail(Errorf("der schlüssel {} hat {} byte, erforderlich sind {}", Quote(version), key.size(), kKeySize));
    }
    CipherCtx c;
    if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, Bytes(key), nullptr) != 1) {
      return Fail(Errorf("der schlüssel {} konnte nicht verwendet werden: {}", Quote(version), OpenSSLMessage()));
    }
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
      return Fail(
          Errorf("der schlüssel {} konnte nicht für GCM verwendet werden: {}", Quote(version), OpenSSLMessage()));
    }
  }
  // Built with new because the constructor is private and reachable only from this friend
  // function.
  std::shared_ptr<LocalSecretStore> store(new LocalSecretStore());
  // The map is copied, so the destructor wipes only the store's own copy of the keys.
  store->keysByVersion_ = keys;
  store->currentKeyVersion_ = std::move(currentVersion);
  return store;
}

LocalSecretStore::~LocalSecretStore() {
  // Overwrites the key bytes before the map releases their memory.
  for (auto& [version, key] : keysByVersion_) OPENSSL_cleanse(key.data(), key.size());
}

std::string LocalSecretStore::CurrentKeyVersion() const { return currentKeyVersion_; }

Result<EncryptedSecret> LocalSecretStore::Encrypt(std::string_view plaintext) const {
  // at() cannot throw: the factory checked that the current version is present and the map never
  // changes.
  const std::string& key = keysByVersion_.at(currentKeyVersion_);
  // Layout: bytes 0-11 nonce, then the body, then a 16-byte tag; a 6-byte plaintext gives 34
  // bytes, with the tag at 18-33.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  // The nonce is written straight into the output and then passed as the IV, so it travels with
  // the ciphertext.
  if (auto st = RandomBytes(out.data(), kNonceSize); !st) {
    return Fail(Errorf("es konnte keine sichere nonce erzeugt werden: {}", st.error()));
  }
  CipherCtx c;
  auto failed = [] { return Fail(Errorf("verschlüsselung fehlgeschlagen: {}", OpenSSLMessage())); };
  // The cipher is set first and the IV length next; key and IV follow in a second init, since the
  // IV length must be known before the IV is set.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, Bytes(key), Bytes(out)) != 1) {
    return failed();
  }
  // Encrypted bytes start after the nonce, at offset 12.
  size_t written = kNonceSize;
  if (!UpdateInPieces(c.ctx, EVP_EncryptUpdate, plaintext, Bytes(out), written)) return failed();
  int len = 0;
  if (EVP_EncryptFinal_ex(c.ctx, Bytes(out) + written, &len) != 1) return failed();
  written += static_cast<size_t>(len);
  // The body must be exactly as long as the plaintext for the tag to land in the last 16 bytes at
  // offset 12 + n.
  if (written != kNonceSize + plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, Bytes(out) + written) != 1) {
    return failed();
  }
  return EncryptedSecret{std::move(out), currentKeyVersion_};
}

Result<std::string> LocalSecretStore::Decrypt(std::string_view ciphertext, std::string_view keyVersion) const {
  auto it = keysByVersion_.find(std::string(keyVersion));
  // Wrapped with the quoted version, as in "… (version "v9")".
  if (it == keysByVersion_.end()) return Fail(Errorf("{} (version {})", ErrKeyUnavailable, Quote(keyVersion)));
  // Fewer than 28 bytes cannot hold nonce and tag; an empty plaintext seals to exactly 28.
  if (ciphertext.size() < kNonceSize + kTagSize) return Fail(ErrCiphertextCorrupted);

  std::string_view nonce = ciphertext.substr(0, kNonceSize);
  std::string_view sealed = ciphertext.substr(kNonceSize, ciphertext.size() - kNonceSize - kTagSize);
  // Copied into a string so Bytes yields the mutable pointer that EVP_CIPHER_CTX_ctrl takes.
  std::string tag(ciphertext.substr(ciphertext.size() - kTagSize));
  std::string plain(sealed.size(), '\0');

  CipherCtx c;
  auto failed = [] { return Fail(Errorf("entschlüsselung fehlgeschlagen: {}", OpenSSLMessage())); };
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, Bytes(it->second), Bytes(nonce)) != 1) {
    return failed();
  }
  size_t written = 0;
  if (!UpdateInPieces(c.ctx, EVP_DecryptUpdate, sealed, Bytes(plain), written)) return failed();
  // The expected tag has to be set before EVP_DecryptFinal_ex, which is where it is checked.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) != 1) return failed();
  int len = 0;
  if (EVP_DecryptFinal_ex(c.ctx, Bytes(plain) + written, &len) != 1) {
    // Authentication failed: altered data or a different key. Nothing of it is returned.
    ERR_clear_error();
    // The buffer is overwritten before it is freed; ERR_clear_error above keeps this expected
    // failure out of the thread's OpenSSL error queue.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(ErrCiphertextCorrupted);
  }
  return plain;
}

}  // namespace vantrel::crypto
