// The fixture of the identity tests: a migrated database of its own, the real store, audit
// recorder and secret store, and a service whose clock the test moves. Tests of the layers above
// build on it as well.
#pragma once

#include <openssl/hmac.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit/postgres_recorder.h"
#include "auth/repository.h"
#include "auth/service.h"
#include "core/encoding.h"
#include "crypto/password.h"
#include "crypto/secret_store.h"
#include "database/pool.h"
#include "testing/pool_test.h"

namespace vantrel::auth {

inline constexpr std::string_view kTestPassword = "Richtig-Passwort-42";

// The TOTP code of a Base32 secret for one time step (RFC 6238 with SHA-1, 6 digits), computed
// apart from the totp package so that the tests check it.
inline std::string TOTPCode(const std::string& secret, int64_t step) {
  std::string key = Base32Decode(secret).value();
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i, step >>= 8) msg[i] = static_cast<unsigned char>(step & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  int off = mac[len - 1] & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) | (static_cast<uint32_t>(mac[off + 1]) << 16) |
                 (static_cast<uint32_t>(mac[off + 2]) << 8) | mac[off + 3];
  return fmt::format("{:06d}", bin % 1000000);
}

class AuthTest : public vantrel::testing::PoolTest {
 protected:
  int32_t PoolSize() const override { return 8; }
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repo_ = NewRepository(pool_);
    logger_ = logging::New(log_, "vantrel-api", "info", "json");
    recorder_ = audit::NewPostgresRecorder(pool_, logger_);
    auto store = crypto::NewLocalSecretStore({{"v1", std::string(32, 'k')}}, "v1");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    secrets_ = *store;
    clock_ = std::make_shared<FakeClock>(Now());
    cfg_.AccessTokenTTL = std::chrono::minutes(15);
    cfg_.RefreshTokenTTL = std::chrono::hours(12);
    cfg_.MFAChallengeTTL = std::chrono::minutes(5);
    cfg_.MaxFailedLoginAttempts = 5;
    cfg_.LockoutDuration = std::chrono::minutes(15);
    cfg_.MaxMFAAttempts = 5;
    service_ = NewService(repo_, secrets_, recorder_, cfg_, logger_, clock_);
  }
  // One Argon2id hash of kTestPassword for the whole run: hashing costs ~100 ms.
  static const std::string& PasswordHash() {
    static const std::string hash = crypto::HashPassword(kTestPassword).value();
    return hash;
  }

  UUID CreateAccount(const std::string& username, std::vector<std::string> roles,
                     const std::string& email = "") {
    auto id = repo_->CreateUser(ctx_, username, email, PasswordHash(), roles);
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or(UUID());
  }

  User Account(const UUID& id) {
    auto u = repo_->FindUserByID(ctx_, id);
    EXPECT_TRUE(u.has_value()) << u.error().Message();
    return u.value_or(User());
  }

  int64_t CountEvents(std::string_view action) {
    return Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = $1", action);
  }

  int64_t Step() const { return clock_->Now().Unix() / 30; }

  std::ostringstream log_;
  logging::Logger logger_;
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<audit::PostgresRecorder> recorder_;
  std::shared_ptr<crypto::LocalSecretStore> secrets_;
  std::shared_ptr<FakeClock> clock_;
  config::AuthConfig cfg_;
  std::shared_ptr<Service> service_;
  RequestContext rc_{.IPAddress = "192.0.2.10", .UserAgent = "test-client/1.0",
                     .CorrelationID = "7d444840-9dc0-11d1-b245-5ffdce74fad2"};
};

}  // namespace vantrel::auth
