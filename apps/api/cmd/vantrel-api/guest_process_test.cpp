// The program backs up a Proxmox VE guest that no agent serves: the cluster store reaches the
// backup executor through the start-up, and each archive transport brings the archive over.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/store.h"
#include "crypto/secret_store.h"
#include "database/pool.h"
#include "hypervisor/store.h"
#include "jobs/store.h"
#include "repository/create.h"
#include "testing/api_process.h"
#include "testing/fake_proxmox.h"
#include "testing/pg_harness.h"
#include "testing/sshd_fixture.h"
#include "testing/wait.h"

namespace vantrel::api {
namespace {

namespace fs = std::filesystem;

class GuestProcessTest : public vantrel::testing::DatabaseTest {};

// One run per archive transport: the node's directory read where it is mounted, and the same
// directory read over SSH from a real sshd.
TEST_F(GuestProcessTest, ManualRunsOfAGuestSourceStoreItsArchiveOverEachTransport) {
  auto ctx = Context::Background();
  auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = 2});
  ASSERT_TRUE(pool) << pool.error().Message();
  // The program's test key (see ServiceVariables), so that it can open the cluster's secrets.
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  auto secrets = crypto::NewLocalSecretStore({{"v1", key}}, "v1");
  ASSERT_TRUE(secrets) << secrets.error().Message();
  auto clusters = hypervisor::NewStore(*pool, *secrets);
  ASSERT_TRUE(clusters) << clusters.error().Message();

  vantrel::testing::SshdFixture sshd;
  if (!sshd.error().empty()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << sshd.error();
    GTEST_SKIP() << sshd.error();
  }
  // Beneath the sshd's scratch directory, so that its user can read what vzdump writes.
  fs::path root = fs::path(sshd.Dir()) / ("guest-process-" + UUID::MustNewRandom().String());
  jobs::PostgresStore store(*pool);
  catalog::PostgresStore registrations(*pool);

  struct Case {
    std::string transport;
    std::unique_ptr<vantrel::testing::FakeProxmox> fake;
    UUID run;
  };
  std::vector<Case> cases;
  for (std::string transport : {"local", "ssh"}) {
    SCOPED_TRACE(transport);
    fs::path storeDir = root / transport / "store";
    fs::create_directories(storeDir / "dump");
    // A repository each: both runs start at once, and a repository takes one writer at a time.
    const std::string repoDir = (root / transport / "repo").string();
    ASSERT_TRUE(repository::CreateRepository(repoDir, {.Name = "repo-" + transport, .Immutable = false}));
    auto repo = registrations.RegisterRepository(ctx, {.Name = "repo-" + transport, .RepositoryType = "local", .Location = repoDir});
    ASSERT_TRUE(repo) << repo.error().Message();
    auto fake = std::make_unique<vantrel::testing::FakeProxmox>("root@pam!vantrel", "c0ffee-secret");
    // The SSH transport reaches the node by its name.
    fake->AddNode({"127.0.0.1", "online", 4, 1});
    fake->AddGuest({"qemu", 100, "127.0.0.1", "web", "running", "1", "1", "", 0,
                    R"({"name":"web","scsi0":"local-lvm:vm-100-disk-0,size=32G"})"});
    fake->AddStorage("backup", {storeDir.string(), "dir", true});
    vantrel::testing::FakeProxmox::VzdumpBehaviour vzdump;
    vzdump.ArchiveContent = std::string(100000, transport[0]);
    fake->SetVzdump(vzdump);

    hypervisor::ClusterInput in;
    in.Name = "verbund-" + transport;
    in.APIEndpoint = fake->BaseURL();
    in.APITokenID = "root@pam!vantrel";
    in.APITokenSecret = "c0ffee-secret";
    in.TLSFingerprint = fake->Fingerprint();
    in.BackupStorageID = "backup";
    in.ArchiveTransport = transport;
    if (transport == "local") {
      in.ArchiveMountRoots = {{"backup", storeDir.string()}};
    } else {
      in.SSHUsername = sshd.Username();
      in.SSHPort = sshd.Port();
      in.SSHPrivateKeyPEM = sshd.ClientPrivateKeyPEM();
      in.SSHHostFingerprints = {{"127.0.0.1", sshd.HostKeyFingerprint()}};
    }
    auto cluster = (*clusters)->CreateCluster(ctx, in);
    ASSERT_TRUE(cluster) << cluster.error().Message();

    jobs::Job job;
    job.Name = "gast-" + transport;
    job.Status = "active";
    job.Priority = "normal";
    job.Schedule.ScheduleType = "manual";
    job.RepositoryID = repo->ID;
    job.Sources = {jobs::JobSource{.SourceType = "proxmox_vm", .SourceID = "qemu/100", .ClusterID = cluster->ID}};
    job.MaximumConcurrency = 1;
    job.RetryPolicy = {.MaximumAttempts = 1, .InitialDelay = std::chrono::seconds(30),
                       .MaximumDelay = std::chrono::minutes(15), .JitterFraction = 0.2};
    auto jobID = store.CreateJob(ctx, job);
    ASSERT_TRUE(jobID) << jobID.error().Message();
    auto run = store.CreateManualRun(ctx, *jobID, std::nullopt);
    ASSERT_TRUE(run) << run.error().Message();
    cases.push_back({transport, std::move(fake), run->ID});
  }

  auto api = vantrel::testing::ApiProcess::Start(conninfo());
  ASSERT_TRUE(api) << api.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transport);
    // The loop's first tick claims the runs at once; the guard only keeps a broken program from
    // hanging the test.
    std::string status;
    vantrel::testing::WaitUntil(
        [&] {
          auto row = (*pool)->QueryRow(ctx, "SELECT status FROM backup_job_runs WHERE id = $1", c.run);
          EXPECT_TRUE(row) << row.error().Message();
          status = row ? row->Get<std::string>(0).value_or("") : "";
          return !row || (status != "queued" && status != "running");
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
    EXPECT_EQ(status, "succeeded") << (*api)->Log();
    auto backups = (*pool)->QueryRow(
        ctx, "SELECT count(*), COALESCE(sum(logical_bytes), 0)::bigint FROM backups WHERE job_run_id = $1", c.run);
    ASSERT_TRUE(backups) << backups.error().Message();
    EXPECT_EQ(backups->Get<int64_t>(0).value_or(0), 1);
    // The archive and the configuration document, both read through the transport.
    EXPECT_GT(backups->Get<int64_t>(1).value_or(0), 100000);
    EXPECT_TRUE(c.fake->Archives("backup").empty());
  }
  (*api)->Stop();
  (*pool)->Close();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace vantrel::api
