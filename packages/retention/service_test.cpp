#include "retention/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agenttasks/store.h"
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

// The repository also holds the backups of an agent's job. The agent has committed a backup and
// its success result is on its way, while the control plane's job has made a newer one and a
// retention "keep the newest 1" runs.
class RetentionBesideAgentTest : public RetentionServiceTest {
 protected:
  void SetUp() override {
    RetentionServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tasks_ = agenttasks::NewStore(pool_);
    const UUID job = Insert(
        "INSERT INTO backup_jobs (name, schedule_type, repository_id) VALUES ('agent', 'manual', $1) RETURNING id",
        repoID_);
    source_ = Insert("INSERT INTO backup_job_sources (job_id, source_type, source_id) VALUES ($1, 'filesystem', "
                     "'/daten') RETURNING id",
                     job);
    run_ = Insert("INSERT INTO backup_job_runs (job_id, correlation_id) VALUES ($1, gen_random_uuid()) RETURNING id",
                  job);
    chain_ = Insert("INSERT INTO backup_chains (source_reference, repository_id) VALUES ('filesystem:/daten', $1) "
                    "RETURNING id",
                    repoID_);
    policy_ = PolicyKeepingLast(1);
  }

  // A running task of an agent of its own whose backup lies committed in the repository on the
  // given day, and the control plane's newer backup of the day after, recorded.
  agenttasks::Task AgentBackupAndANewerOne(const std::string& id, int day) {
    const UUID agent = Insert("INSERT INTO agents (name, platform) VALUES ($1, 'linux') RETURNING id", id);
    agenttasks::BackupPayload p;
    p.BackupID = id;
    p.SourcePath = "/daten";
    p.SourceName = "filesystem:/daten";
    p.RepositoryPath = path_;
    p.RepositoryID = repoID_.String();
    p.ChainID = chain_.String();
    auto task = tasks_->CreateBackupTask(ctx_, agent, run_, source_, p);
    EXPECT_TRUE(task) << task.error().Message();
    if (!task) return {};
    EXPECT_TRUE(tasks_->ClaimNextTask(ctx_, agent));
    EXPECT_TRUE(tasks_->ReportProgress(ctx_, task->ID, agent, 10, 1));
    auto clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 3, day, 12));
    auto repo = MustOpen(path_, Opts(false, {}, clock));
    if (!repo) return {};
    CommitBackup(*repo, id, {"gemeinsam", "eigen-" + id});
    clock->Set(Time::FromCivil(2024, 3, day + 1, 12));
    CommitBackup(*repo, "neuer-" + id, {"gemeinsam", "eigen-neuer-" + id});
    EXPECT_TRUE(repo->Close());
    Insert("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref) "
           "VALUES ($1, $2, 'full', 'complete', 'm') RETURNING id",
           repoID_, "neuer-" + id);
    return *task;
  }

  Status Report(const agenttasks::Task& task) {
    return tasks_->CompleteTask(ctx_, task.ID, task.AgentID,
                                {.Status = "succeeded", .BackupIDInRepository = task.Backup.BackupID});
  }

  // Applies "keep the newest 1", confirming what its plan deletes.
  ExecutionResult Apply() {
    auto applied = service_->ApplyRetention(ctx_, repoID_, policy_, "", caller_);
    if (!applied && applied.error().Is(ErrDeletionNotConfirmed)) {
      applied = service_->ApplyRetention(ctx_, repoID_, policy_,
                                         applied.error().As<UnconfirmedDeletion>()->ConfirmWith, caller_);
    }
    EXPECT_TRUE(applied) << applied.error().Message();
    return applied.value_or(ExecutionResult{});
  }

  static std::string ReasonFor(const ExecutionResult& result, const std::string& id) {
    for (const Decision& d : result.Plan.Decisions) {
      if (d.BackupID == id) return d.Keep ? d.Reason : "geloescht";
    }
    return "nicht im plan";
  }

  bool InRepository(const std::string& id) {
    return std::filesystem::exists(path_ + "/manifests/" + id + ".manifest.json");
  }
  // "live", "deleted" or "none": the backup's record.
  std::string Record(const std::string& id) {
    return Scalar<std::string>("SELECT coalesce(max(CASE WHEN deleted_at IS NULL THEN 'live' ELSE 'deleted' END), "
                               "'none') FROM backups WHERE backup_id_in_repository = $1",
                               id);
  }
  // The listed backups whose manifest the repository does not hold: the job's next backup could
  // build on one and fail.
  std::vector<std::string> ListedButGone() {
    std::vector<std::string> gone;
    auto rows = pool_->Query(ctx_, "SELECT backup_id_in_repository FROM backups WHERE deleted_at IS NULL");
    EXPECT_TRUE(rows) << rows.error().Message();
    for (const database::Row& row : rows.value_or(database::Rows{})) {
      const std::string id = row.Get<std::string>(0).value_or("");
      if (!InRepository(id)) gone.push_back(id);
    }
    return gone;
  }

  std::shared_ptr<agenttasks::Store> tasks_;
  UUID source_, run_, chain_, policy_;
};

// Whichever comes first, a backup that the retention deleted is never recorded afterwards: while
// the agent's task may still record its backup the retention keeps it, saying why; once the record
// is there, the retention deletes the backup and marks the record.
TEST_F(RetentionBesideAgentTest, ABackupIsNeverRecordedAfterTheRetentionDeletedIt) {
  enum class Order { kResultHeldDuringRetention, kRetentionFirst, kResultFirst };
  struct Case {
    const char* name;
    Order order;
  };
  const Case cases[] = {
      {"the result, its manifest read, waits while the retention runs", Order::kResultHeldDuringRetention},
      {"the retention runs while the task runs, the result comes after", Order::kRetentionFirst},
      {"the result is recorded, the retention comes after", Order::kResultFirst},
  };
  int day = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("agent-{}", day);
    const agenttasks::Task task = AgentBackupAndANewerOne(id, day);
    ASSERT_NE(task.ID, UUID{});
    day += 2;

    ExecutionResult first;
    switch (c.order) {
      case Order::kResultHeldDuringRetention: {
        // The task's row held: the result has found the manifest and waits to record it.
        auto holder = pool_->Begin(ctx_);
        ASSERT_TRUE(holder) << holder.error().Message();
        ASSERT_TRUE(holder->Exec(ctx_, "SELECT 1 FROM agent_tasks WHERE id = $1 FOR UPDATE", task.ID));
        auto reported = std::async(std::launch::async, [&] { return Report(task); });
        WaitForLockWaiters(1);
        first = Apply();
        EXPECT_TRUE(holder->Rollback(ctx_));
        const Status st = reported.get();
        ASSERT_TRUE(st) << st.error().Message();
        break;
      }
      case Order::kRetentionFirst: {
        first = Apply();
        const Status st = Report(task);
        ASSERT_TRUE(st) << st.error().Message();
        break;
      }
      case Order::kResultFirst: {
        const Status st = Report(task);
        ASSERT_TRUE(st) << st.error().Message();
        first = Apply();
        break;
      }
    }
    EXPECT_EQ(ListedButGone(), std::vector<std::string>{});
    if (c.order == Order::kResultFirst) {
      EXPECT_EQ(ReasonFor(first, id), "geloescht");
    } else {
      // Kept with its reason, then recorded, and there.
      EXPECT_EQ(ReasonFor(first, id), kReasonAwaitingRecord);
      EXPECT_EQ(Record(id), "live");
      EXPECT_TRUE(InRepository(id));
      const ExecutionResult later = Apply();
      EXPECT_EQ(later.DeletedBackupIDs, std::vector<std::string>{id});
    }
    EXPECT_EQ(Record(id), "deleted");
    EXPECT_FALSE(InRepository(id));
    // The newest backup, the parent of the job's next one, is listed and there; nothing listed is gone.
    EXPECT_EQ(Record("neuer-" + id), "live");
    EXPECT_EQ(ListedButGone(), std::vector<std::string>{});
  }
}

// The same on a cluster of the test's own, which the test halts while an application deletes.
class RetentionOutageTest : public RetentionServiceTest {
 protected:
  bool WantPrivateCluster() const override { return true; }

  // The first column of the one row as text; empty while the database does not answer yet.
  std::string Answer(std::string_view sql) {
    auto row = pool_->QueryRow(ctx_, sql);
    if (!row) return "";
    return row->Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("<null>");
  }

  int64_t LogLines(std::string_view msg) {
    int64_t n = 0;
    for (size_t at = log_.text().find(msg); at != std::string::npos; at = log_.text().find(msg, at + 1)) ++n;
    return n;
  }
};

// The database goes away after the first deletion, and b1's manifest vanishes under the
// application, so that its deletion fails. The answer names what the repository deleted as not
// recorded; once the database is back, exactly those backups are marked, and the run and its audit
// event are written once, without another application.
TEST_F(RetentionOutageTest, WhatTheRepositoryDeletedIsMarkedOnceTheDatabaseAnswersAgain) {
  const UUID policy = PolicyKeepingLast(1);
  service_->afterDeletion = [&](const std::string& id) {
    if (id != "b2") return;
    ASSERT_TRUE(cluster()->Halt());
    std::filesystem::remove(path_ + "/manifests/b1.manifest.json");
  };
  auto applied = service_->ApplyRetention(ctx_, repoID_, policy, "3", caller_);
  ASSERT_FALSE(applied);
  ASSERT_TRUE(applied.error().Is(ErrDeletionNotRecorded)) << applied.error().Message();
  const auto* unrecorded = applied.error().As<UnrecordedDeletion>();
  ASSERT_NE(unrecorded, nullptr);
  EXPECT_EQ(unrecorded->DeletedBackupIDs, (std::vector<std::string>{"b2", "b0"}));
  ASSERT_TRUE(unrecorded->Result);
  EXPECT_EQ(unrecorded->Result->FailedBackupIDs, std::vector<std::string>{"b1"});

  ASSERT_TRUE(cluster()->Resume());
  ASSERT_TRUE(vantrel::testing::WaitUntil(
      [&] { return Answer("SELECT count(*)::text FROM audit_events WHERE action = 'RETENTION_APPLIED'") == "1"; },
      std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << log_.text();
  // b1's row waits for the next application, which lists the repository under its lock.
  EXPECT_EQ(DeletedRows(), "b0,b2");
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(DISTINCT concat_ws('|', (deleted_by = $1)::text, deletion_reason), "
                                "',') FROM backups WHERE deleted_at IS NOT NULL",
                                *caller_.UserID),
            "true|Aufbewahrungsregel letzte 1");
  EXPECT_EQ(Scalar<std::string>("SELECT string_agg(concat_ws('|', deleted_count, failed_count, "
                                "(triggered_by = $1)::text), ',') FROM retention_runs WHERE NOT dry_run",
                                *caller_.UserID),
            "2|1|true");
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM audit_events a JOIN retention_runs r ON a.details->>'run_id' = "
                            "r.id::text WHERE a.action = 'RETENTION_APPLIED' AND a.details->'deleted_ids' = "
                            "'[\"b2\", \"b0\"]'::jsonb"),
            1);
  // Said once for the outage, once when it was written; the tries between say nothing.
  EXPECT_EQ(LogLines("wird nachgetragen, sobald sie wieder antwortet"), 1) << log_.text();
  EXPECT_EQ(LogLines("die vermerke einer loeschung wurden nachgetragen"), 1) << log_.text();

  auto again = service_->ApplyRetention(ctx_, repoID_, policy, "", caller_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->DeletedBackupIDs.empty());
  EXPECT_EQ(DeletedRows(), "b0,b1,b2");
}

// A single deletion: its mark names the caller, whose row the test holds locked, so the mark waits
// there after the repository deleted; the database goes away meanwhile.
TEST_F(RetentionOutageTest, ASingleDeletionWhoseMarkTheDatabaseDidNotAnswerFollowsOnceItAnswers) {
  const UUID row = Scalar<UUID>("SELECT id FROM backups WHERE backup_id_in_repository = 'b0'");
  auto holder = pool_->Begin(ctx_);
  ASSERT_TRUE(holder) << holder.error().Message();
  auto locked = holder->Exec(ctx_, "SELECT 1 FROM users WHERE id = $1 FOR UPDATE", *caller_.UserID);
  ASSERT_TRUE(locked) << locked.error().Message();
  Status deleted;
  std::thread deletion([&] { deleted = service_->DeleteBackup(ctx_, row, "b0", "platz schaffen", caller_); });
  WaitForLockWaiters(1);
  const bool halted = static_cast<bool>(cluster()->Halt());
  deletion.join();
  ASSERT_TRUE(halted);
  ASSERT_FALSE(deleted);
  ASSERT_TRUE(deleted.error().Is(ErrDeletionNotRecorded)) << deleted.error().Message();
  const auto* unrecorded = deleted.error().As<UnrecordedDeletion>();
  ASSERT_NE(unrecorded, nullptr);
  EXPECT_EQ(unrecorded->DeletedBackupIDs, std::vector<std::string>{"b0"});
  EXPECT_FALSE(std::filesystem::exists(path_ + "/manifests/b0.manifest.json"));

  ASSERT_TRUE(cluster()->Resume());
  ASSERT_TRUE(vantrel::testing::WaitUntil(
      [&] { return Answer("SELECT count(*)::text FROM audit_events WHERE action = 'BACKUP_DELETED'") == "1"; },
      std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << log_.text();
  EXPECT_EQ(DeletedRows(), "b0");
  EXPECT_EQ(Scalar<std::string>("SELECT deletion_reason FROM backups WHERE id = $1", row), "platz schaffen");
}

}  // namespace
}  // namespace vantrel::retention
