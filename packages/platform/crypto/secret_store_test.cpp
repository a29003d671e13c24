/*
 * Tests LocalSecretStore: round trips across a key rotation, an unknown version, altered,
 * truncated or foreign ciphertext, and the checks made when a store is built. Store builds a store
 * from a key map and records a failed build in the test.
 */
#include "crypto/secret_store.h"

#include <gtest/gtest.h>

namespace vantrel::crypto {
namespace {

const std::string kRawKey1(32, '\x01');
const std::string kRawKey2(32, '\x02');

std::shared_ptr<LocalSecretStore> Store(KeysByVersion keys, std::string current) {
  auto s = NewLocalSecretStore(keys, current);
  EXPECT_TRUE(s) << s.error().Message();
  return *s;
}

TEST(SecretStoreTest, RoundTripAcrossKeyRotation) {
  auto old = Store({{"v1", kRawKey1}}, "v1");
  auto rotated = Store({{"v1", kRawKey1}, {"v2", kRawKey2}}, "v2");
  EXPECT_EQ(rotated->CurrentKeyVersion(), "v2");

  // Covers an empty plaintext, text, and bytes with an embedded NUL; the explicit length 3 keeps
  // the NUL.
  for (std::string plain : {std::string(), std::string("geheim"), std::string("\0\xff\0", 3)}) {
    auto sealed = old->Encrypt(plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->KeyVersion, "v1");
    // 28 = 12 nonce bytes + 16 tag bytes.
    EXPECT_EQ(sealed->Ciphertext.size(), plain.size() + 28);
    // Written under the old key, still readable after rotation.
    auto opened = rotated->Decrypt(sealed->Ciphertext, sealed->KeyVersion);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);

    auto fresh = rotated->Encrypt(plain);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->KeyVersion, "v2");
    EXPECT_EQ(*rotated->Decrypt(fresh->Ciphertext, "v2"), plain);
  }
  // A fresh nonce each time.
  EXPECT_NE(old->Encrypt("x")->Ciphertext, old->Encrypt("x")->Ciphertext);
}

TEST(SecretStoreTest, UnknownVersionIsKeyUnavailable) {
  auto store = Store({{"v1", kRawKey1}}, "v1");
  auto sealed = store->Encrypt("geheim");
  auto r = store->Decrypt(sealed->Ciphertext, "v9");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKeyUnavailable));
  // ErrKeyUnavailable's text followed by the quoted version in parentheses.
  EXPECT_EQ(r.error().Message(), "der zur entschlüsselung nötige schlüssel ist nicht verfügbar (version \"v9\")");
}

TEST(SecretStoreTest, AlteredOrForeignCiphertextIsCorrupted) {
  auto store = Store({{"v1", kRawKey1}}, "v1");
  // Same version name, different key bytes: another installation's data.
  auto foreign = Store({{"v1", kRawKey2}}, "v1");
  std::string sealed = store->Encrypt("geheimer text")->Ciphertext;

  // "geheimer text" seals to 41 bytes. The cases: empty, 11 bytes (shorter than the nonce), 27
  // bytes (one below the 28 minimum), 42 bytes (the tag is read from a shifted position) and a
  // ciphertext sealed under another key with the same version name.
  std::vector<std::string> cases = {"", sealed.substr(0, 11), sealed.substr(0, 27), sealed + "x",
                                    foreign->Encrypt("geheimer text")->Ciphertext};
  // Offset 0 lies in the nonce, 12 is the first body byte, and the last byte is in the tag.
  for (size_t pos : {size_t{0}, size_t{12}, sealed.size() - 1}) {  // nonce, body, tag
    std::string altered = sealed;
    // One flipped bit must be enough to fail authentication.
    altered[pos] ^= 0x01;
    cases.push_back(altered);
  }
  for (const auto& c : cases) {
    auto r = store->Decrypt(c, "v1");
    ASSERT_FALSE(r) << c.size();
    EXPECT_TRUE(r.error().Is(ErrCiphertextCorrupted)) << r.error().Message();
  }
}

TEST(SecretStoreTest, ConstructionChecksTheKeys) {
  struct Case {
    KeysByVersion keys;
    std::string current;
    std::string message;
  };
  // The last case has a valid v1 before the 33-byte v2, so the check must go on past good keys.
  const std::vector<Case> cases = {
      {{}, "v1", "es wurde kein verschlüsselungsschlüssel übergeben"},
      {{{"v1", kRawKey1}}, "v2", "der aktuelle schlüssel \"v2\" ist nicht in der schlüsselliste enthalten"},
      {{{"v1", std::string(31, 'k')}}, "v1", "der schlüssel \"v1\" hat 31 byte, erforderlich sind 32"},
      {{{"v1", kRawKey1}, {"v2", std::string(33, 'k')}}, "v1", "der schlüssel \"v2\" hat 33 byte, erforderlich sind 32"},
  };
  for (const auto& c : cases) {
    auto s = NewLocalSecretStore(c.keys, c.current);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace vantrel::crypto
