// The fixture of the alerting tests: a migrated database of its own, the real Store and
// Evaluator on a pool, a secret store, and helpers that seed the causes the rules look for.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "alerting/delivery.h"
#include "alerting/evaluator.h"
#include "alerting/store.h"
#include "crypto/secret_store.h"
#include "database/pool.h"
#include "logging/logger.h"
#include "netguard/guard.h"
#include "testing/log_capture.h"
#include "testing/pool_test.h"

namespace vantrel::alerting {

// The names the tests use for their peers on 127.0.0.1. The system resolver knows none of them,
// so a delivery reaches a peer only by connecting to the address the check handed out.
inline const std::vector<std::string> kPeerNames = {"mail.vantrel.test", "hook.vantrel.test", "other.vantrel.test"};

// The outbound check of the tests: the peer names stand for public hosts and give 127.0.0.1;
// every other host goes through a real guard (internal targets refused), whose resolver gives
// 10.0.0.7 for "intern.vantrel.test".
inline AddressCheck TestAddressCheck() {
  auto guard = std::make_shared<const netguard::Guard>(
      false, [](const Context&, std::string_view host) -> Result<std::vector<netguard::IPAddress>> {
        if (host == "intern.vantrel.test") return std::vector<netguard::IPAddress>{netguard::IPv4(10, 0, 0, 7)};
        return Fail(Errorf("unbekannter rechner {}", host));
      });
  return [guard](const Context& ctx, std::string_view host) -> Result<std::vector<netguard::IPAddress>> {
    for (const auto& name : kPeerNames) {
      if (host == name) return std::vector<netguard::IPAddress>{netguard::IPv4(127, 0, 0, 1)};
    }
    return guard->ConnectAddresses(ctx, host);
  };
}

// The webhook client of the tests: the start-up's time-out, trusting the test authority.
inline std::shared_ptr<httpclient::Client> TestClient(const std::string& caFile) {
  httpclient::Options o;
  o.RequestTimeout = kDeliveryWait;
  o.CAFile = caFile;
  return httpclient::NewClient(o).value();
}

class AlertingTest : public vantrel::testing::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<Store>(pool_);
    evaluator_ = std::make_shared<Evaluator>(pool_);
    auto secrets = crypto::NewLocalSecretStore({{"v1", std::string(32, 's')}}, "v1");
    ASSERT_TRUE(secrets.has_value());
    secrets_ = *secrets;
    logger_ = vantrel::testing::CapturingLogger(log_, "vantrel-api");
  }
  template <class... A>
  std::string Insert(std::string_view sql, const A&... args) {
    return Scalar<UUID>(sql, args...).String();
  }

  std::string Repository(const std::string& name, const std::string& status = "active") {
    return Insert("INSERT INTO repositories (name, location, status) VALUES ($1, $2, $3) RETURNING id", name,
                  "/srv/" + name, status);
  }
  std::string Job(const std::string& name, std::optional<int64_t> rpo = std::nullopt,
                  const std::string& status = "active") {
    return Insert("INSERT INTO backup_jobs (name, schedule_type, rpo_seconds, status) VALUES ($1, 'daily', $2, $3) "
                  "RETURNING id",
                  name, rpo, status);
  }
  // A finished run, completed `agoSeconds` before now.
  void Run(const std::string& job, const std::string& status, int64_t agoSeconds, int64_t skipped = 0,
           std::optional<std::string> code = std::nullopt, std::optional<std::string> message = std::nullopt) {
    Exec("INSERT INTO backup_job_runs (job_id, status, correlation_id, started_at, completed_at, files_skipped, "
         "error_code, error_message) VALUES ($1, $2, gen_random_uuid(), now() - ($3 + 60) * interval '1 second', "
         "now() - $3 * interval '1 second', $4, $5, $6)",
         UUID::Parse(job).value(), status, agoSeconds, skipped, code, message);
  }
  std::string Agent(const std::string& name, const std::string& status, std::optional<int64_t> heartbeatAgo) {
    return Insert("INSERT INTO agents (name, platform, status, last_heartbeat_at) VALUES ($1, 'linux', $2, "
                  "CASE WHEN $3::bigint IS NULL THEN NULL ELSE now() - $3::bigint * interval '1 second' END) "
                  "RETURNING id",
                  name, status, heartbeatAgo);
  }
  std::string Backup(const std::string& repo, const std::string& identifier) {
    return Insert("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
                  "completed_at) VALUES ($1, $2, 'full', 'complete', $2, now()) RETURNING id",
                  UUID::Parse(repo).value(), identifier);
  }
  void Sample(const std::string& repo, double percent, int64_t agoSeconds = 0) {
    Exec("INSERT INTO metric_samples (metric_name, subject_type, subject_id, value, unit, measured_at) "
         "VALUES ('repository_used_percent', 'repository', $1, $2, 'percent', now() - $3 * interval '1 second')",
         UUID::Parse(repo).value(), percent, agoSeconds);
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Evaluator> evaluator_;
  std::shared_ptr<crypto::LocalSecretStore> secrets_;
  std::shared_ptr<vantrel::testing::LogCapture> log_ = std::make_shared<vantrel::testing::LogCapture>();
  logging::Logger logger_;
};

}  // namespace vantrel::alerting
