// The verification jobs store and the loop against the harness database: the queue, the verdicts
// on the backup, cancellation and reclaiming, and the loop's recording of what its runner gives.
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog/store.h"
#include "database/pool.h"
#include "logging/logger.h"
#include "testing/pool_test.h"
#include "testing/wait.h"
#include "verification/assurance.h"
#include "verification/loop.h"
#include "verification/store.h"

namespace vantrel::verification {
namespace {

// The stale limit of the instances these tests stand for.
constexpr Duration kLease = std::chrono::minutes(30);

const Context kCtx = Context::Background();

class StoreTest : public vantrel::testing::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<Store>(pool_);
    repo_ = Text("INSERT INTO repositories (name, repository_type, location) VALUES ('r', 'local', '/srv/r') "
                 "RETURNING id::text");
    backup_ = NewBackup("b-1");
  }

  std::string NewBackup(std::string_view name) {
    return Text("INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, manifest_ref, "
                "completed_at) VALUES ($1::uuid, $2, 'full', 'complete', 'm', now()) RETURNING id::text",
                repo_, name);
  }
  template <class... A>
  std::string Text(std::string_view sql, const A&... args) {
    auto row = pool_->QueryRow(kCtx, sql, args...);
    if (!row) return "<" + row.error().Message() + ">";
    return row->template Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("<null>");
  }
  std::string BackupState() {
    return Text("SELECT coalesce(classification, '-') || ' ' || (last_verified_at IS NOT NULL) || ' ' || "
                "(last_restore_test_at IS NOT NULL) || ' ' || coalesce(last_restore_test_duration_seconds::text, '-') "
                "FROM backups WHERE id = $1::uuid",
                backup_);
  }
  UUID Running(std::string_view type) {
    auto job = store_->CreateJob(kCtx, UUID::Parse(backup_).value(), type, std::nullopt);
    EXPECT_TRUE(job) << job.error().Message();
    EXPECT_TRUE(store_->ClaimQueuedJobs(kCtx, 5, "i", kLease));
    EXPECT_TRUE(store_->StartJob(kCtx, job->ID, "i", kLease));
    return job->ID;
  }
  Report Clean(std::string_view type) { return startReport("b-1", type); }
  Report Missing(std::string_view type) {
    Report r = startReport("b-1", type);
    r.ChunksMissing = 1;
    r.Add("CHUNKS_MISSING", kSeverityMissing, "m");
    return r;
  }

  // From now on, the first `times` runs of a statement `event` on `table` fail with SQLSTATE
  // `code` as the server aborts a transaction; Runs() counts every run of such a statement.
  void AbortFirstRuns(std::string_view table, std::string_view event, std::string_view code, int times) {
    if (!abortedTable_.empty()) Exec(fmt::format("DROP TRIGGER abort_first ON {}", abortedTable_));
    else Exec("CREATE SEQUENCE runs");
    abortedTable_ = table;
    Exec("SELECT setval('runs', 1, false)");
    Exec(R"sql(CREATE OR REPLACE FUNCTION abort_first() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF nextval('runs') <= TG_ARGV[1]::int THEN RAISE EXCEPTION 'abgebrochen' USING ERRCODE = TG_ARGV[0]; END IF;
  RETURN NULL;
END $$)sql");
    // Fixed names and numbers of the test: nothing from outside reaches the statement.
    Exec(fmt::format("CREATE TRIGGER abort_first AFTER {} ON {} FOR EACH ROW EXECUTE FUNCTION abort_first('{}', '{}')",
                     event, table, code, times));
  }
  int64_t Runs() { return Scalar<int64_t>("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM runs"); }

  std::shared_ptr<Store> store_;
  std::string repo_, backup_;
  std::string abortedTable_;
};

TEST_F(StoreTest, OneActiveJobPerBackup) {
  const UUID backup = UUID::Parse(backup_).value();
  auto first = store_->CreateJob(kCtx, backup, "manifest", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "queued");
  auto second = store_->CreateJob(kCtx, backup, "chain", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrBackupAlreadyVerifying));
  ASSERT_TRUE(store_->CancelJob(kCtx, first->ID));
  EXPECT_TRUE(store_->CreateJob(kCtx, backup, "chain", std::nullopt));
  auto ended = store_->CancelJob(kCtx, first->ID);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrVerificationNotFound));
  EXPECT_NE(ended.error().Message().find("laeuft nicht mehr"), std::string::npos);
  auto page = store_->ListJobs(kCtx, 0, 500);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 2);
  auto beyond = store_->ListJobs(kCtx, 3, 1);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->Jobs.empty());
  EXPECT_EQ(beyond->Total, 0);
}

TEST_F(StoreTest, VerdictsClassifyTheBackup) {
  ASSERT_TRUE(store_->FinishJob(kCtx, Running("manifest"), Clean("manifest"), nullptr));
  EXPECT_EQ(BackupState(), "- false false -");  // manifest and chain checks leave the backup alone

  ASSERT_TRUE(store_->FinishJob(kCtx, Running("chunk_integrity"), Clean("chunk_integrity"), nullptr));
  EXPECT_EQ(BackupState(), "verified true false -");

  RestoreTestReport test;
  static_cast<Report&>(test) = Clean("restore_test");
  test.DurationSeconds = 0;  // a duration of 0 is none
  ASSERT_TRUE(store_->FinishJob(kCtx, Running("restore_test"), test, &test));
  EXPECT_EQ(BackupState(), "recoverable true true -");
  test.DurationSeconds = 2.5;
  ASSERT_TRUE(store_->FinishJob(kCtx, Running("restore_test"), test, &test));
  EXPECT_EQ(BackupState(), "recoverable true true 2.5");

  ASSERT_TRUE(store_->FinishJob(kCtx, Running("chunk_presence"), Clean("chunk_presence"), nullptr));
  EXPECT_EQ(BackupState(), "recoverable true true 2.5");

  const UUID chain = Running("chain");
  ASSERT_TRUE(store_->FinishJob(kCtx, chain, Missing("chain"), nullptr));
  EXPECT_EQ(BackupState(), "corrupted false false -");
  auto job = store_->GetJob(kCtx, chain);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Result, "incomplete");
  ASSERT_TRUE(job->Report.has_value());
  EXPECT_EQ(job->Report->Findings.at(0).Code, "CHUNKS_MISSING");

  // A restore test whose files differ is corrupted even without a finding of that severity.
  RestoreTestReport mismatched;
  static_cast<Report&>(mismatched) = Clean("restore_test");
  mismatched.FilesMismatched = 1;
  EXPECT_EQ(determineResult(mismatched, &mismatched), "corrupted");
}

// A verdict repeated after a lost answer finds it recorded (and classifies nothing twice); one of
// another instance, or after a reclaim, is refused.
TEST_F(StoreTest, AVerdictIsSafeToRepeatAndOnlyItsInstancesOwn) {
  const UUID id = Running("chunk_integrity");
  EXPECT_TRUE(store_->FinishJob(kCtx, id, Clean("chunk_integrity"), nullptr, "anders").error().Is(ErrVerificationNotFound));
  ASSERT_TRUE(store_->FinishJob(kCtx, id, Clean("chunk_integrity"), nullptr, "i"));
  const std::string verifiedAt = Text("SELECT last_verified_at::text FROM backups WHERE id = $1::uuid", backup_);
  ASSERT_TRUE(store_->FinishJob(kCtx, id, Missing("chunk_integrity"), nullptr, "i"));
  EXPECT_EQ(BackupState(), "verified true false -");
  EXPECT_EQ(Text("SELECT last_verified_at::text FROM backups WHERE id = $1::uuid", backup_), verifiedAt);

  const UUID lost = Running("chunk_integrity");
  ASSERT_TRUE(pool_->Exec(kCtx, "UPDATE verification_jobs SET lease_expires_at = now() - interval '1 second' WHERE id = $1",
                          lost));
  ASSERT_EQ(store_->ReclaimStaleJobs(kCtx, std::chrono::minutes(30)).value_or(-1), 1);
  EXPECT_TRUE(store_->FinishJob(kCtx, lost, Missing("chunk_integrity"), nullptr, "i").error().Is(ErrVerificationNotFound));
  EXPECT_EQ(BackupState(), "verified true false -");
}

// A request that comes while a completion waits for the backup's row (held by a reader, as a
// restore's request holds it) is answered at once, refused as the job is still active: both take
// the backup's row before the job's, so the request never queues behind the completion, and the
// two can never wait on each other. The completion lands once the reader is gone, and the next
// request is taken.
TEST_F(StoreTest, ARequestMeetingACompletionNeitherWaitsForItNorLosesIt) {
  const UUID backup = UUID::Parse(backup_).value();
  const UUID first = Running("chunk_integrity");
  Status finished = Fail(Error("die pruefung endete nicht"));
  Result<Job> refused = Fail(Error("keine antwort"));
  std::atomic<bool> answered{false};
  std::jthread completion, request;  // declared before the reader: its rollback comes before the joins
  auto reader = pool_->Begin(kCtx);
  ASSERT_TRUE(reader) << reader.error().Message();
  ASSERT_TRUE(catalog::LockBackupForReading(kCtx, *reader, backup));
  completion = std::jthread([&] { finished = store_->FinishJob(kCtx, first, Clean("chunk_integrity"), nullptr, "i"); });
  WaitForLockWaiters(1);
  request = std::jthread([&] {
    refused = store_->CreateJob(kCtx, backup, "chunk_integrity", std::nullopt);
    answered = true;
  });
  ASSERT_TRUE(vantrel::testing::WaitUntil([&] {
    return answered.load() ||
           Scalar<int64_t>("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND wait_event_type = 'Lock'") >= 2;
  }));
  EXPECT_TRUE(answered.load()) << "die anfrage wartet auf den abschluss, der auf den leser wartet";

  ASSERT_TRUE(reader->Commit(kCtx));
  request.join();
  completion.join();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBackupAlreadyVerifying)) << refused.error().Message();
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(store_->GetJob(kCtx, first)->Status, "completed");
  EXPECT_EQ(BackupState(), "verified true false -");
  auto next = store_->CreateJob(kCtx, backup, "chunk_integrity", std::nullopt);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->Status, "queued");
}

// Each transaction of the store that the server aborts as a deadlock or serialization failure
// runs again from its start: the request is taken once, the claim stamps its job, the verdict
// and the backup's classification land together.
TEST_F(StoreTest, TransactionsAbortedByTheServerRunAgainWhole) {
  const UUID backup = UUID::Parse(backup_).value();
  int queued = 0;
  store_->SetJobQueuedListener([&] { ++queued; });

  AbortFirstRuns("verification_jobs", "INSERT", "40P01", 1);
  auto job = store_->CreateJob(kCtx, backup, "chunk_integrity", std::nullopt);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(Scalar<int64_t>("SELECT count(*) FROM verification_jobs"), 1);

  AbortFirstRuns("verification_jobs", "UPDATE", "40001", 1);
  auto claimed = store_->ClaimQueuedJobs(kCtx, 5, "i", kLease);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().ID, job->ID);
  EXPECT_EQ(Runs(), 2);
  EXPECT_EQ(Text("SELECT scheduler_instance FROM verification_jobs WHERE id = $1", job->ID), "i");

  AbortFirstRuns("backups", "UPDATE", "40P01", 2);
  ASSERT_TRUE(store_->StartJob(kCtx, job->ID, "i", kLease));
  Status finished = store_->FinishJob(kCtx, job->ID, Clean("chunk_integrity"), nullptr, "i");
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(Runs(), 3);
  EXPECT_EQ(store_->GetJob(kCtx, job->ID)->Status, "completed");
  EXPECT_EQ(BackupState(), "verified true false -");
}

TEST_F(StoreTest, CancelledJobStaysCancelled) {
  const UUID id = Running("chunk_integrity");
  ASSERT_TRUE(store_->CancelJob(kCtx, id));
  // The check runs on; neither its verdict nor its later failure overwrite the cancellation.
  auto finished = store_->FinishJob(kCtx, id, Missing("chunk_integrity"), nullptr);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().Is(ErrVerificationNotFound));
  ASSERT_TRUE(store_->FailJob(kCtx, id, "das repository ist nicht erreichbar", "i"));
  auto job = store_->GetJob(kCtx, id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Status, "cancelled");
  EXPECT_EQ(job->ErrorMessage, "Die Pruefung wurde abgebrochen.");
  EXPECT_EQ(BackupState(), "- false false -");
}

// A claimed job is lost once its holder's deadline has passed, whatever the looking instance's
// limit; one stamped before deadlines existed is judged by its heartbeat and that limit. A job
// never claimed, and one still pending at the looking instance, are left alone. A failure of
// another instance's job, or of one reclaimed, is refused.
TEST_F(StoreTest, StaleJobsAreReclaimedByTheirHoldersDeadline) {
  const UUID backup = UUID::Parse(backup_).value();
  auto claimed = store_->CreateJob(kCtx, backup, "manifest", std::nullopt);
  ASSERT_TRUE(claimed);
  auto jobs = store_->ClaimQueuedJobs(kCtx, 5, "i", kLease);
  ASSERT_TRUE(jobs && jobs->size() == 1u);
  EXPECT_EQ(Text("SELECT (lease_expires_at = heartbeat_at + interval '30 minutes')::text FROM verification_jobs "
                 "WHERE id = $1",
                 claimed->ID),
            "true");
  // One active job per backup: each on a backup of its own.
  auto runningOn = [&](std::string_view name) {
    auto job = store_->CreateJob(kCtx, UUID::Parse(NewBackup(name)).value(), "manifest", std::nullopt);
    EXPECT_TRUE(job) << job.error().Message();
    EXPECT_TRUE(store_->StartJob(kCtx, job->ID, "i", kLease));
    return job->ID;
  };
  const UUID longHeld = runningOn("b-lang");
  const UUID pending = runningOn("b-hier");
  const UUID before = runningOn("b-alt");
  auto other = store_->CreateJob(kCtx, UUID::Parse(NewBackup("b-2")).value(), "manifest", std::nullopt);
  ASSERT_TRUE(other);
  ASSERT_TRUE(pool_->Exec(kCtx,
                          "UPDATE verification_jobs SET lease_expires_at = now() - interval '1 second' "
                          "WHERE id = ANY($1::uuid[])",
                          std::vector<UUID>{claimed->ID, pending}));
  ASSERT_TRUE(pool_->Exec(kCtx,
                          "UPDATE verification_jobs SET heartbeat_at = now() - interval '2 hours', "
                          "lease_expires_at = now() + interval '1 minute' WHERE id = $1",
                          longHeld));
  ASSERT_TRUE(pool_->Exec(kCtx,
                          "UPDATE verification_jobs SET heartbeat_at = now() - interval '31 minutes', "
                          "lease_expires_at = NULL WHERE id = $1",
                          before));
  auto n = store_->ReclaimStaleJobs(kCtx, std::chrono::minutes(30), {pending});
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  for (const UUID& id : {claimed->ID, before}) {
    auto job = store_->GetJob(kCtx, id);
    EXPECT_EQ(job->Status, "failed");
    EXPECT_EQ(job->ErrorMessage, kReclaimedMessage);
  }
  EXPECT_EQ(store_->GetJob(kCtx, longHeld)->Status, "running");
  EXPECT_EQ(store_->GetJob(kCtx, pending)->Status, "running");
  EXPECT_EQ(store_->GetJob(kCtx, other->ID)->Status, "queued");

  ASSERT_TRUE(store_->FailJob(kCtx, before, "zu spaet", "i"));
  EXPECT_EQ(store_->GetJob(kCtx, before)->ErrorMessage, kReclaimedMessage);
  ASSERT_TRUE(store_->FailJob(kCtx, longHeld, "fremd", "anders"));
  EXPECT_EQ(store_->GetJob(kCtx, longHeld)->Status, "running");
  ASSERT_TRUE(store_->FailJob(kCtx, longHeld, "eigen", "i"));
  EXPECT_EQ(store_->GetJob(kCtx, longHeld)->ErrorMessage, "eigen");
}

TEST_F(StoreTest, AssuranceFactsAndStoredScore) {
  ASSERT_TRUE(pool_->Exec(kCtx,
                          "UPDATE backups SET encrypted = true, encrypted_bytes = 0, "
                          "immutable_until = now() - interval '1 day', last_restore_test_duration_seconds = 1.25 "
                          "WHERE id = $1::uuid",
                          backup_));
  auto facts = store_->BackupAssuranceFacts(kCtx, UUID::Parse(backup_).value());
  ASSERT_TRUE(facts) << facts.error().Message();
  EXPECT_TRUE(facts->BackupSucceeded);
  EXPECT_TRUE(facts->Encrypted);
  EXPECT_TRUE(facts->Immutable);
  EXPECT_TRUE(facts->RepositoryHealthy);
  EXPECT_EQ(facts->MeasuredRestoreDuration, std::chrono::milliseconds(1250));
  EXPECT_EQ(facts->RecoveryPointObjective, Duration::zero());
  ASSERT_TRUE(store_->SaveAssuranceScore(kCtx, CalculateScore(Now(), *facts), UUID::Parse(backup_).value()));
  EXPECT_EQ(Text("SELECT assurance_score || '/' || assurance_unknown_inputs FROM backups WHERE id = $1::uuid", backup_),
            "30/4");

  auto missing = store_->BackupAssuranceFacts(kCtx, UUID::MustNewRandom());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrAssuranceBackupNotFound));
}

// A runner whose answers the test chooses; a blocking one waits for its context to end.
class ScriptedRunner : public Runner {
 public:
  std::function<Result<RunOutcome>(const Context&, const Job&)> answer;
  Result<RunOutcome> Run(const Context& ctx, const Job& job) override { return answer(ctx, job); }
};

class LoopTest : public StoreTest {
 protected:
  void Start(LoopOptions options) {
    auto loop = NewLoop(store_, runner_, logging::Logger(), std::move(options));
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = *loop;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { (void)loop_->Run(ctx); });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override {
    Stop();
    StoreTest::TearDown();
  }
  std::string AwaitStatus(const UUID& id, std::string_view wanted) {
    std::string got;
    vantrel::testing::WaitUntil([&] {
      auto job = store_->GetJob(kCtx, id);
      got = job ? job->Status : job.error().Message();
      return got == wanted;
    });
    return got;
  }
  static LoopOptions Fast() {
    return LoopOptions{.InstanceName = "test",
                       .TickInterval = std::chrono::milliseconds(50),
                       .MaximumConcurrentVerifications = 1,
                       .HeartbeatInterval = std::chrono::milliseconds(100),
                       .StaleJobTimeout = std::chrono::minutes(30),
                       .ShutdownGracePeriod = std::chrono::seconds(20)};
  }

  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<Loop> loop_;
  CancelFunc cancel_;
  std::thread thread_;
};

TEST(LoopOptionsTest, DefaultsAndValidation) {
  auto store = std::make_shared<Store>(nullptr);
  auto runner = std::make_shared<ScriptedRunner>();
  auto loop = NewLoop(store, runner, logging::Logger(), {});
  ASSERT_TRUE(loop);
  const LoopOptions& o = (*loop)->Options();
  EXPECT_EQ(o.TickInterval, std::chrono::seconds(5));
  EXPECT_EQ(o.MaximumConcurrentVerifications, 1);
  EXPECT_EQ(o.HeartbeatInterval, std::chrono::seconds(30));
  EXPECT_EQ(o.StaleJobTimeout, std::chrono::minutes(30));
  EXPECT_EQ(o.ShutdownGracePeriod, std::chrono::seconds(30));
  EXPECT_TRUE(o.InstanceName.starts_with("verification-"));
  auto refused = NewLoop(store, runner, logging::Logger(),
                         {.HeartbeatInterval = std::chrono::minutes(30), .StaleJobTimeout = std::chrono::minutes(30)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "die frist fuer verwaiste pruefungen (30m0s) muss ueber dem meldeabstand (30m0s) liegen");
  EXPECT_EQ(NewLoop(nullptr, runner, logging::Logger(), {}).error().Message(),
            "die pruefschleife braucht eine datenzugriffsschicht");
  EXPECT_EQ(NewLoop(store, nullptr, logging::Logger(), {}).error().Message(),
            "die pruefschleife braucht einen ausfuehrenden");
}

TEST_F(LoopTest, OutcomesAreRecorded) {
  runner_->answer = [](const Context&, const Job& job) -> Result<RunOutcome> {
    if (job.VerificationType == "chain") return Fail(Error("das repository ist nicht erreichbar: weg"));
    return RunOutcome{.Report = startReport("b-1", job.VerificationType), .RestoreTest = std::nullopt};
  };
  Start(Fast());
  const UUID backup = UUID::Parse(backup_).value();
  auto clean = store_->CreateJob(kCtx, backup, "chunk_integrity", std::nullopt);
  ASSERT_TRUE(clean);
  EXPECT_EQ(AwaitStatus(clean->ID, "completed"), "completed");
  EXPECT_EQ(BackupState(), "verified true false -");
  auto failing = store_->CreateJob(kCtx, backup, "chain", std::nullopt);
  ASSERT_TRUE(failing);
  EXPECT_EQ(AwaitStatus(failing->ID, "failed"), "failed");
  EXPECT_EQ(store_->GetJob(kCtx, failing->ID)->ErrorMessage, "das repository ist nicht erreichbar: weg");
  EXPECT_EQ(BackupState(), "verified true false -");
}

TEST_F(LoopTest, ShutdownDuringACheckLeavesTheBackupAlone) {
  std::atomic<bool> entered{false};
  runner_->answer = [&](const Context& ctx, const Job& job) -> Result<RunOutcome> {
    entered = true;
    ctx.WaitDone();
    Report r = startReport("b-1", job.VerificationType);
    r.ChunksMissing = 2;  // found before the stop; says nothing
    r.Add("VERIFICATION_CANCELLED", kSeverityWarning, "Die Pruefung wurde abgebrochen und ist damit ohne Aussage.");
    return RunOutcome{.Report = r, .RestoreTest = std::nullopt};
  };
  ASSERT_TRUE(pool_->Exec(kCtx, "UPDATE backups SET classification = 'verified', last_verified_at = now() WHERE id = $1::uuid",
                          backup_));
  Start(Fast());
  auto job = store_->CreateJob(kCtx, UUID::Parse(backup_).value(), "chunk_integrity", std::nullopt);
  ASSERT_TRUE(job);
  ASSERT_TRUE(vantrel::testing::WaitUntil([&] { return entered.load(); }));
  Stop();
  auto ended = store_->GetJob(kCtx, job->ID);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Status, "failed");
  EXPECT_EQ(ended->ErrorMessage, "Die Pruefung wurde abgebrochen und ist damit ohne Aussage.");
  EXPECT_FALSE(ended->Report.has_value());
  EXPECT_EQ(BackupState(), "verified true false -");
}

// A verdict whose transaction the server aborts on every run the store makes is not dropped: the
// loop writes it again while it holds the job.
TEST_F(LoopTest, AVerdictAbortedOnEveryRunIsWrittenAgain) {
  runner_->answer = [](const Context&, const Job& job) -> Result<RunOutcome> {
    return RunOutcome{.Report = startReport("b-1", job.VerificationType), .RestoreTest = std::nullopt};
  };
  AbortFirstRuns("backups", "UPDATE", "40P01", database::kTransientAbortAttempts);
  Start(Fast());
  auto job = store_->CreateJob(kCtx, UUID::Parse(backup_).value(), "chunk_integrity", std::nullopt);
  ASSERT_TRUE(job);
  EXPECT_EQ(AwaitStatus(job->ID, "completed"), "completed");
  EXPECT_EQ(Runs(), database::kTransientAbortAttempts + 1);
  EXPECT_EQ(BackupState(), "verified true false -");
}

// The loop's reclaim reaches the store: a job left running by a crashed instance is failed with
// the text of a silent holder. That the reclaim comes on every tick is the claim loop's (jobqueue).
TEST_F(LoopTest, StaleJobsAreReclaimed) {
  runner_->answer = [](const Context&, const Job& job) -> Result<RunOutcome> {
    return RunOutcome{.Report = startReport("b-1", job.VerificationType), .RestoreTest = std::nullopt};
  };
  auto job = store_->CreateJob(kCtx, UUID::Parse(backup_).value(), "manifest", std::nullopt);
  ASSERT_TRUE(job);
  // The default timeout: the dead row's heartbeat is an hour old.
  ASSERT_TRUE(pool_->Exec(kCtx,
                          "UPDATE verification_jobs SET status = 'running', started_at = now(), scheduler_instance = "
                          "'tot', heartbeat_at = now() - interval '1 hour' WHERE id = $1",
                          job->ID));
  Start(Fast());
  EXPECT_EQ(AwaitStatus(job->ID, "failed"), "failed");
  EXPECT_EQ(store_->GetJob(kCtx, job->ID)->ErrorMessage, kReclaimedMessage);
}

// A job queued on this instance, and one that waited for a free slot, start without waiting for
// the next tick (an hour away here).
TEST_F(LoopTest, QueuedJobsStartWithoutWaitingForATick) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  runner_->answer = [&](const Context& ctx, const Job& job) -> Result<RunOutcome> {
    ++started;
    for (int i = 0; i < 1500 && !release && !ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return RunOutcome{.Report = startReport("b", job.VerificationType), .RestoreTest = std::nullopt};
  };
  LoopOptions options = Fast();
  options.TickInterval = std::chrono::hours(1);
  Start(options);
  auto first = store_->CreateJob(kCtx, UUID::Parse(backup_).value(), "manifest", std::nullopt);
  auto second = store_->CreateJob(kCtx, UUID::Parse(NewBackup("b-4")).value(), "manifest", std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(AwaitStatus(first->ID, "running"), "running");
  EXPECT_EQ(store_->GetJob(kCtx, second->ID)->Status, "queued");  // one slot
  release = true;
  EXPECT_EQ(AwaitStatus(first->ID, "completed"), "completed");
  EXPECT_EQ(AwaitStatus(second->ID, "completed"), "completed");
  EXPECT_EQ(started.load(), 2);
}

}  // namespace
}  // namespace vantrel::verification
