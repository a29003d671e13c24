// The fixture of the cluster store tests: a migrated database of its own, a secret store, the
// store, and a fake Proxmox VE cluster whose API the registered cluster points at.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "crypto/secret_store.h"
#include "database/pool.h"
#include "hypervisor/store.h"
#include "testing/fake_proxmox.h"
#include "testing/pg_harness.h"

namespace vantrel::hypervisor {

inline constexpr const char* kTokenID = "root@pam!vantrel";
inline constexpr const char* kSecret = "c0ffee-secret";

class HypervisorTest : public vantrel::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = 4});
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    pool_ = *pool;
    secrets_ = *crypto::NewLocalSecretStore({{"v1", std::string(32, 'k')}}, "v1");
    store_ = *NewStore(pool_, secrets_);
    // Retries of the API client wait no real time in tests.
    store_->adjustProviderOptions = [](proxmox::ProviderOptions& o) {
      o.ClientOptions.Wait = [](const Context& ctx, Duration) { return !ctx.Done(); };
    };
    fake_ = std::make_unique<vantrel::testing::FakeProxmox>(kTokenID, kSecret);
  }
  void TearDown() override {
    fake_.reset();
    if (pool_) pool_->Close();
    DatabaseTest::TearDown();
  }

  ClusterInput Input(std::string name = "verbund-a") const {
    ClusterInput in;
    in.Name = std::move(name);
    in.APIEndpoint = fake_->BaseURL();
    in.APITokenID = kTokenID;
    in.APITokenSecret = kSecret;
    in.TLSFingerprint = fake_->Fingerprint();
    in.BackupStorageID = "backup";
    in.ArchiveTransport = "local";
    in.ArchiveMountRoots = {{"backup", "/mnt/pve/backup"}};
    return in;
  }

  // A job with `count` sources that name the cluster.
  void AddJobSources(const UUID& cluster, int count) {
    ASSERT_TRUE(vantrel::testing::ExecSQL(
        conninfo(), "INSERT INTO backup_jobs (id, name, schedule_type) VALUES "
                    "('11111111-1111-1111-1111-111111111111', 'job', 'manual')"));
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(vantrel::testing::ExecSQL(
          conninfo(), fmt::format("INSERT INTO backup_job_sources (job_id, source_type, source_id, cluster_id) VALUES "
                                  "('11111111-1111-1111-1111-111111111111', 'proxmox_vm', 'qemu/{}', '{}')",
                                  100 + i, cluster.String())));
    }
  }

  std::shared_ptr<database::Pool> pool_;
  std::shared_ptr<crypto::LocalSecretStore> secrets_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<vantrel::testing::FakeProxmox> fake_;
};

}  // namespace vantrel::hypervisor
