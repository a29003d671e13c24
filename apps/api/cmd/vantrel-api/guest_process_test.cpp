// The program backs up a Proxmox VE guest that no agent serves: the cluster store reaches the
// backup executor through the start-up.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/secret_store.h"
#include "database/pool.h"
#include "hypervisor/store.h"
#include "jobs/store.h"
#include "repository/create.h"
#include "testing/api_process.h"
#include "testing/fake_proxmox.h"
#include "testing/pg_harness.h"

namespace vantrel::api {
namespace {

namespace fs = std::filesystem;

class GuestProcessTest : public vantrel::testing::DatabaseTest {};

TEST_F(GuestProcessTest, AManualRunOfAGuestSourceStoresItsArchive) {
  auto ctx = Context::Background();
  auto pool = database::NewPool(database::PoolConfig{.conninfo = conninfo(), .max_conns = 2});
  ASSERT_TRUE(pool) << pool.error().Message();
  // The program's test key (see ServiceVariables), so that it can open the cluster's token.
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  auto secrets = crypto::NewLocalSecretStore({{"v1", key}}, "v1");
  ASSERT_TRUE(secrets) << secrets.error().Message();
  auto clusters = hypervisor::NewStore(*pool, *secrets);
  ASSERT_TRUE(clusters) << clusters.error().Message();

  fs::path root = fs::temp_directory_path() / ("guest-process-" + UUID::MustNewRandom().String());
  fs::create_directories(root / "store" / "dump");
  vantrel::testing::FakeProxmox fake("root@pam!vantrel", "c0ffee-secret");
  fake.AddNode({"pve1", "online", 4, 1});
  fake.AddGuest({"qemu", 100, "pve1", "web", "running", "1", "1", "", 0,
                 R"({"name":"web","scsi0":"local-lvm:vm-100-disk-0,size=32G"})"});
  fake.AddStorage("backup", {(root / "store").string(), "dir", true});
  vantrel::testing::FakeProxmox::VzdumpBehaviour vzdump;
  vzdump.ArchiveContent = std::string(100000, 'v');
  fake.SetVzdump(vzdump);

  hypervisor::ClusterInput in;
  in.Name = "verbund";
  in.APIEndpoint = fake.BaseURL();
  in.APITokenID = "root@pam!vantrel";
  in.APITokenSecret = "c0ffee-secret";
  in.TLSFingerprint = fake.Fingerprint();
  in.BackupStorageID = "backup";
  in.ArchiveTransport = "local";
  in.ArchiveMountRoots = {{"backup", (root / "store").string()}};
  auto cluster = (*clusters)->CreateCluster(ctx, in);
  ASSERT_TRUE(cluster) << cluster.error().Message();

  ASSERT_TRUE(repository::CreateRepository((root / "repo").string(), {.Name = "repo", .Immutable = false}));
  jobs::PostgresStore store(*pool);
  auto repo = store.RegisterRepository(ctx, {.Name = "repo", .RepositoryType = "local", .Location = (root / "repo").string()});
  ASSERT_TRUE(repo) << repo.error().Message();
  jobs::Job job;
  job.Name = "gast";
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

  auto api = vantrel::testing::ApiProcess::Start(conninfo());
  ASSERT_TRUE(api) << api.error().Message();
  // The loop's first tick claims the run at once; the guard only keeps a broken program from
  // hanging the test.
  std::string status;
  for (int i = 0; i < 1200; ++i) {
    auto row = (*pool)->QueryRow(ctx, "SELECT status FROM backup_job_runs WHERE id = $1", run->ID);
    ASSERT_TRUE(row) << row.error().Message();
    status = row->Get<std::string>(0).value_or("");
    if (status != "queued" && status != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, "succeeded") << (*api)->Log();
  auto backups = (*pool)->QueryRow(ctx, "SELECT count(*) FROM backups WHERE job_run_id = $1", run->ID);
  ASSERT_TRUE(backups) << backups.error().Message();
  EXPECT_EQ(backups->Get<int64_t>(0).value_or(0), 1);
  EXPECT_TRUE(fake.Archives("backup").empty());
  (*api)->Stop();
  (*pool)->Close();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace vantrel::api
