// The secret store: encrypts secrets at rest with AES-256-GCM under versioned keys.
//
// Ciphertext = 12-byte nonce || encrypted bytes || 16-byte tag (28 bytes longer than the
// plaintext, no associated data). The key version is not part of it: callers store the version
// that Encrypt returns beside the ciphertext and pass it back to Decrypt.
//
// LocalSecretStore is built once from the configured keys and never changes; any number of
// threads may call it at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/errors.h"

namespace vantrel::crypto {

struct EncryptedSecret {
  std::string Ciphertext;
  std::string KeyVersion;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The version that Encrypt uses.
  virtual std::string CurrentKeyVersion() const = 0;
  // ErrKeyUnavailable (wrapped with the version) for an unknown version; ErrCiphertextCorrupted
  // for data that fails authentication, including data sealed under another key.
  virtual Result<std::string> Decrypt(std::string_view ciphertext, std::string_view keyVersion) const = 0;
  virtual Result<EncryptedSecret> Encrypt(std::string_view plaintext) const = 0;
};

// Version name -> raw key bytes, exactly as the configuration decoded them (each must be 32 bytes).
using KeysByVersion = std::map<std::string, std::string>;

class LocalSecretStore final : public SecretStore {
 public:
  ~LocalSecretStore() override;
  std::string CurrentKeyVersion() const override;
  Result<std::string> Decrypt(std::string_view ciphertext, std::string_view keyVersion) const override;
  Result<EncryptedSecret> Encrypt(std::string_view plaintext) const override;

 private:
  friend Result<std::shared_ptr<LocalSecretStore>> NewLocalSecretStore(const KeysByVersion&, std::string);
  LocalSecretStore() = default;
  KeysByVersion keysByVersion_;
  std::string currentKeyVersion_;
};

// Checks that there is at least one key, that currentVersion names one of them and that every key
// is a usable 32-byte AES-256-GCM key.
Result<std::shared_ptr<LocalSecretStore>> NewLocalSecretStore(const KeysByVersion& keys,
                                                              std::string currentVersion);

}  // namespace vantrel::crypto
