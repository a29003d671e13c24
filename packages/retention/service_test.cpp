#include "retention/service.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "audit/postgres_recorder.h"
#include "jobs/test_fixture.h"
#include "repository/maintenance_test_support.h"
#include "testing/log_capture.h"

namespace vantrel::retention {
namespace {

using repository::testing::CommitBackup;
using repository::testing::MustOpen;
using repository::testing::NewRepositoryDir;
using repository::testing::Opts;
using repository::testing::TempDir;

// A registered repository on disk with four backups, one a day (b0 oldest), their rows, one
// signed-in caller, and the service over the real stores and audit recorder.
class RetentionServiceTest : public jobs::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    path_ = NewRepositoryDir(dir_);
    auto registered = catalog_->RegisterRepository(ctx_, {.Name = "haupt", .RepositoryType = "local", .Location = path_});
    ASSERT_TRUE(registered) << registered.error().Message();
    repoID_ = registered->ID;
    auto clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 3, 1, 12));
    auto opened = MustOpen(path_, Opts(false, {}, clock));
    for (int i = 0; i < 4; ++i) {
      clock->Set(Time::FromCivil(2024, 3, 1 + i, 12));
      const std::string id = "b" + std::to_string(i);
      CommitBackup(*opened, id, {"gemeinsam", "eigen-" + id});
      Scalar<UUID>("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref) "
                   "VALUES ($1, $2, 'full', 'complete', 'm') RETURNING id",
                   repoID_, id);
    }
    ASSERT_TRUE(opened->Close());
    caller_ = Caller{.UserID = Scalar<UUID>("INSERT INTO users (username) VALUES ('anna') RETURNING id"),
                     .Username = "anna",
                     .IPAddress = "192.0.2.7",
                     .UserAgent = "oberflaeche/2"};
    service_ = NewService(std::make_shared<Store>(pool_), std::make_shared<catalog::StoreBackupResolver>(catalog_),
                          catalog_, audit::NewPostgresRecorder(pool_, log_.logger), log_.logger);
  }
  void TearDown() override {
    service_.reset();
    StoreTest::TearDown();
  }

  UUID PolicyKeepingLast(int n) {
    auto stored = service_->CreatePolicy(ctx_, Policy{.Name = "letzte " + std::to_string(n), .KeepLast = n}, caller_);
    EXPECT_TRUE(stored) << stored.error().Message();
    return stored ? stored->ID : UUID{};
  }

  std::string DeletedRows() {
    return Scalar<std::string>(
        "SELECT coalesce(string_agg(backup_id_in_repository, ',' ORDER BY backup_id_in_repository), '') FROM backups "
        "WHERE deleted_at IS NOT NULL");
  }

  TempDir dir_;
  std::string path_;
  UUID repoID_;
  Caller caller_;
  vantrel::testing::CapturedLog log_;
  std::shared_ptr<Service> service_;
};

// The run rows and audit events of a preview and an application carry the caller and the
// correlation id of the context, and the audit event names the run it belongs to.
TEST_F(RetentionServiceTest, RunsAndAuditEventsCarryTheCallerAndTheCorrelation) {
  const UUID policy = PolicyKeepingLast(2);
  const UUID correlation = UUID::MustNewRandom();
  const Context ctx = logging::ContextWithCorrelationID(ctx_, correlation.String());

  auto plan = service_->PlanRetention(ctx, repoID_, policy, caller_);
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->DeletableBackupIDs(), (std::vector<std::string>{"b1", "b0"}));
  EXPECT_EQ(DeletedRows(), "");

  auto refused = service_->ApplyRetention(ctx, repoID_, policy, "02", caller_);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().Is(ErrDeletionNotConfirmed));
  const auto* unconfirmed = refused.error().As<UnconfirmedDeletion>();
  ASSERT_NE(unconfirmed, nullptr);
  EXPECT_EQ(unconfirmed->ConfirmWith, "2");
  ASSERT_TRUE(unconfirmed->Plan);
  EXPECT_EQ(unconfirmed->Plan->DeletableCount, 2);

  auto applied = service_->ApplyRetention(ctx, repoID_, policy, "2", caller_);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->DeletedBackupIDs, (std::vector<std::string>{"b1", "b0"}));
  EXPECT_EQ(DeletedRows(), "b0,b1");

  // One dry run and one application; the refusal left no row.
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(dry_run::text || '|' || deleted_count || '|' || "
                                "(triggered_by = $1)::text || '|' || (correlation_id = $2)::text, ',' ORDER BY "
                                "dry_run DESC) FROM retention_runs",
                                *caller_.UserID, correlation),
            "true|0|true|true,false|2|true|true");
  const UUID run = Scalar<UUID>("SELECT id FROM retention_runs WHERE NOT dry_run");
  EXPECT_EQ(Scalar<std::string>(
                "SELECT concat_ws('|', (user_id = $1)::text, actor_username, host(ip_address), user_agent, "
                "(entity_id = $2)::text, (correlation_id = $3)::text, (details->>'run_id' = $4::text)::text, "
                "details->'deleted_ids', result) "
                "FROM audit_events WHERE action = 'RETENTION_APPLIED'",
                *caller_.UserID, repoID_, correlation, run),
            R"(true|anna|192.0.2.7|oberflaeche/2|true|true|true|["b1", "b0"]|success)");
}

// An application whose context ends part way: what the repository deleted is still marked in the
// database, the run is recorded with its error and the audit event written, and the ending is
// returned.
TEST_F(RetentionServiceTest, ACancelledApplicationStillRecordsWhatItDeleted) {
  const UUID policy = PolicyKeepingLast(1);
  auto [ctx, cancel] = WithCancel(ctx_);
  service_->afterDeletion = [cancel = cancel](const std::string&) { cancel(); };
  auto applied = service_->ApplyRetention(ctx, repoID_, policy, "3", caller_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Message(), "context canceled");

  EXPECT_EQ(DeletedRows(), "b2") << log_.text();
  EXPECT_EQ(Scalar<std::string>("SELECT deleted_count || '|' || error_message FROM retention_runs WHERE NOT dry_run"),
            "1|context canceled");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events WHERE action = 'RETENTION_APPLIED' AND result = "
                            "'success' AND details->>'error' = 'context canceled'"),
            1);
  auto repo = MustOpen(path_, Opts(true));
  EXPECT_FALSE(repo->ReadManifest(ctx_, "b2"));
  EXPECT_TRUE(repo->ReadManifest(ctx_, "b1"));
  // The write lock went with the application.
  EXPECT_TRUE(repository::Open(ctx_, path_, false, {})) << "the repository is still locked";
}

}  // namespace
}  // namespace vantrel::retention
