#include "recovery/store.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "database/pool.h"
#include "recovery/loop.h"
#include "testing/log_capture.h"
#include "testing/pool_test.h"
#include "testing/wait.h"

namespace vantrel::recovery {
namespace {

constexpr auto kGuard = std::chrono::seconds(30);
// The stale limit of the instances these tests stand for.
constexpr Duration kLease = std::chrono::minutes(5);

class StoreTest : public vantrel::testing::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<Store>(pool_);
    auto repo = pool_->QueryRow(ctx_, "INSERT INTO repositories (name, location) VALUES ('r', '/srv/r') RETURNING id");
    ASSERT_TRUE(repo) << repo.error().Message();
    UUID repoID = repo->Get<UUID>(0).value();
    auto backup = pool_->QueryRow(ctx_,
                                  "INSERT INTO backups (repository_id, backup_id_in_repository, backup_type, status, "
                                  "manifest_ref) VALUES ($1, 'b1', 'full', 'complete', 'm') RETURNING id",
                                  repoID);
    ASSERT_TRUE(backup) << backup.error().Message();
    backupID_ = backup->Get<UUID>(0).value();
  }
  void TearDown() override {
    store_.reset();
    PoolTest::TearDown();
  }

  RestoreJob Create(const std::string& target) {
    auto job = store_->CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                      .TargetType = "filesystem", .TargetRef = target});
    EXPECT_TRUE(job) << job.error().Message();
    return job.value_or(RestoreJob{});
  }
  std::string Text(std::string_view sql, const UUID& id) {
    auto row = pool_->QueryRow(ctx_, sql, id);
    if (!row) return "<" + row.error().Message() + ">";
    return row->Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("<null>");
  }
  std::string Status(const UUID& id) { return Text("SELECT status FROM restore_jobs WHERE id = $1", id); }
  // Waits until the condition holds or the guard ends; returns whether it held.
  template <class F>
  bool Await(F cond) {
    return vantrel::testing::WaitUntil(cond, kGuard);
  }

  std::shared_ptr<Store> store_;
  UUID backupID_;
};

TEST_F(StoreTest, OneActiveJobPerTargetWithOneActiveSession) {
  RestoreJob job = Create("/srv/ziel");
  EXPECT_EQ(job.Status, "queued");
  EXPECT_FALSE(job.CorrelationID.IsNil());
  auto session = store_->GetActiveSession(ctx_, job.ID);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->AttemptNumber, 1);
  EXPECT_EQ((*session)->Checkpoint.LastCompletedPath, "");
  EXPECT_EQ(Text("SELECT checkpoint::text FROM restore_sessions WHERE restore_job_id = $1", job.ID), "{}");

  auto busy = store_->CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                     .TargetType = "filesystem", .TargetRef = "/srv/ziel"});
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrTargetBusy));
  EXPECT_EQ(busy.error().Message(), "in dieses ziel wird bereits wiederhergestellt: /srv/ziel");

  ASSERT_TRUE(store_->CancelRestore(ctx_, job.ID, "weg"));
  Create("/srv/ziel");  // a target whose jobs all ended takes a new one
  auto again = store_->CancelRestore(ctx_, job.ID, "weg");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "der wiederherstellungsauftrag wurde nicht gefunden: " + job.ID.String() + " laeuft nicht mehr");
  auto busyResume = store_->ResumeRestore(ctx_, job.ID);
  ASSERT_FALSE(busyResume);
  EXPECT_TRUE(busyResume.error().Is(ErrTargetBusy));
}

TEST_F(StoreTest, ListPagesNewestFirstWithClampedSizes) {
  for (int i = 0; i < 60; ++i) Create(fmt::format("/srv/z{}", i));
  auto first = store_->ListRestores(ctx_, 0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Jobs.size(), 50u);
  EXPECT_EQ(first->Total, 60);
  EXPECT_EQ(first->Jobs.front().TargetRef, "/srv/z59");
  EXPECT_EQ(store_->ListRestores(ctx_, 1, 500)->Jobs.size(), 50u);
  EXPECT_EQ(store_->ListRestores(ctx_, 2, 50)->Jobs.size(), 10u);
  auto past = store_->ListRestores(ctx_, 9, 50);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Jobs.empty());
  EXPECT_EQ(past->Total, 0);
  EXPECT_TRUE(store_->ListRestores(ctx_, INT64_MAX, 200)->Jobs.empty());
}

TEST_F(StoreTest, RunningJobIsHeldOnlyByItsInstance) {
  RestoreJob job = Create("/srv/ziel");
  auto claimed = store_->ClaimQueuedRestores(ctx_, 1, "a", kLease);
  ASSERT_TRUE(claimed && claimed->size() == 1u);
  EXPECT_EQ(claimed->front().Status, "queued");
  ASSERT_TRUE(store_->StartRestore(ctx_, job.ID, "a", kLease));
  auto second = store_->StartRestore(ctx_, job.ID, "b", kLease);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "der wiederherstellungsauftrag wurde nicht gefunden: " + job.ID.String() +
                                          " steht nicht mehr auf 'queued'");
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, job.ID, "a", kLease).value(), std::optional<RestoreStatus>("running"));
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, job.ID, "b", kLease).value(), std::nullopt);
  auto session = store_->GetActiveSession(ctx_, job.ID).value().value();
  EXPECT_TRUE(store_->SaveCheckpoint(ctx_, session.ID, Checkpoint{"x/a", 1, 5, {}}, "a").value());

  ASSERT_TRUE(store_->CancelRestore(ctx_, job.ID, "Die Wiederherstellung wurde von admin abgebrochen."));
  // The cancelled job's execution still writes: it beats, records where it stopped and keeps the
  // target from every other job, however that spells it, until its finish.
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, job.ID, "a", kLease).value(), std::optional<RestoreStatus>("cancelled"));
  EXPECT_EQ(store_->RunsFor(ctx_, job.ID, "a").value(), std::optional<RestoreStatus>("cancelled"));
  EXPECT_FALSE(store_->SaveCheckpoint(ctx_, session.ID, Checkpoint{"x/b", 2, 9, {}}, "a").value());
  EXPECT_EQ(store_->GetActiveSession(ctx_, job.ID).value()->Checkpoint.LastCompletedPath, "x/b");
  auto other = store_->CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                      .TargetType = "filesystem", .TargetRef = "/srv/verweis",
                                                      .TargetRealPath = "/srv/ziel"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrTargetBusy));
  auto stranger = store_->FinishRestore(ctx_, job.ID, "b", "cancelled", 9, 2, 0, "CANCELLED", "x");
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(stranger.error().Is(ErrRestoreNotFound));
  // Its finish keeps the cancel's mark and message and records what is in place (not what a
  // successful end would have counted).
  auto finished =
      store_->FinishRestore(ctx_, job.ID, "a", "succeeded", 20, 5, 1, "", "", Checkpoint{"x/b", 2, 9, {}});
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(*finished, "cancelled");
  auto read = store_->GetRestore(ctx_, job.ID).value();
  EXPECT_EQ(read.Status, "cancelled");
  EXPECT_EQ(read.ErrorCode, "CANCELLED");
  EXPECT_EQ(read.ErrorMessage, "Die Wiederherstellung wurde von admin abgebrochen.");
  EXPECT_EQ(read.FilesRestored, 2);
  EXPECT_EQ(read.BytesRestored, 9);
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, job.ID, "a", kLease).value(), std::nullopt);
  EXPECT_FALSE(store_->SaveCheckpoint(ctx_, session.ID, Checkpoint{"x/c", 3, 12, {}}, "a").value());
  EXPECT_EQ(store_->GetActiveSession(ctx_, job.ID).value()->Checkpoint.LastCompletedPath, "x/b");

  auto resumed = store_->ResumeRestore(ctx_, job.ID);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->Status, "queued");
  EXPECT_TRUE(resumed->StartedAt.has_value());
  auto kept = store_->GetActiveSession(ctx_, job.ID).value().value();
  EXPECT_EQ(kept.ID, session.ID);
  EXPECT_EQ(kept.Checkpoint.LastCompletedPath, "x/b");
  EXPECT_TRUE(store_->ResumeRestore(ctx_, job.ID).error().Is(ErrRestoreNotResumable));
}

// A finish repeated after a lost answer finds its own outcome; a job reclaimed as lost keeps the
// reclaim's record whatever its execution reports later.
TEST_F(StoreTest, AFinishIsSafeToRepeatAndNeverWritesOverAReclaim) {
  RestoreJob done = Create("/srv/eins");
  ASSERT_TRUE(store_->StartRestore(ctx_, done.ID, "a", kLease));
  EXPECT_EQ(store_->FinishRestore(ctx_, done.ID, "a", "succeeded", 20, 5, 0, "", "").value(), "succeeded");
  EXPECT_EQ(store_->FinishRestore(ctx_, done.ID, "a", "succeeded", 20, 5, 0, "", "").value(), "succeeded");
  EXPECT_TRUE(store_->FinishRestore(ctx_, done.ID, "b", "succeeded", 20, 5, 0, "", "").error().Is(ErrRestoreNotFound));

  RestoreJob lost = Create("/srv/zwei");
  ASSERT_TRUE(store_->StartRestore(ctx_, lost.ID, "a", kLease));
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE restore_jobs SET lease_expires_at = now() - interval '1 second' WHERE id = $1",
                          lost.ID));
  ASSERT_EQ(store_->ReclaimStaleRestores(ctx_, std::chrono::minutes(5)).value(), 1);
  for (int i = 0; i < 2; ++i) {
    auto late = store_->FinishRestore(ctx_, lost.ID, "a", "succeeded", 20, 5, 0, "", "");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().Is(ErrRestoreNotFound));
  }
  EXPECT_EQ(Status(lost.ID), "failed");
  EXPECT_EQ(Text("SELECT error_code FROM restore_jobs WHERE id = $1", lost.ID), "SCHEDULER_LOST");
  EXPECT_EQ(Text("SELECT files_restored::text FROM restore_jobs WHERE id = $1", lost.ID), "0");
}

// Resumed while its cancelled execution still writes, a job waits queued: no claim takes it and
// no instance starts it until that execution has recorded its end.
TEST_F(StoreTest, JobResumedWhileItsCancelledExecutionRunsWaitsQueued) {
  RestoreJob job = Create("/srv/ziel");
  ASSERT_TRUE(store_->StartRestore(ctx_, job.ID, "a", kLease));
  auto session = store_->GetActiveSession(ctx_, job.ID).value().value();
  ASSERT_TRUE(store_->CancelRestore(ctx_, job.ID, "weg"));
  auto resumed = store_->ResumeRestore(ctx_, job.ID, "/srv/anderswo");
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->Status, "queued");
  EXPECT_TRUE(store_->ClaimQueuedRestores(ctx_, 5, "b", kLease).value().empty());
  EXPECT_TRUE(store_->StartRestore(ctx_, job.ID, "b", kLease).error().Is(ErrRestoreNotFound));
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, job.ID, "a", kLease).value(), std::optional<RestoreStatus>("queued"));
  EXPECT_FALSE(store_->SaveCheckpoint(ctx_, session.ID, Checkpoint{"x/c", 3, 12, {}}, "a").value());
  EXPECT_EQ(store_->GetActiveSession(ctx_, job.ID).value()->Checkpoint.LastCompletedPath, "x/c");
  EXPECT_FALSE(store_->CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                      .TargetType = "filesystem", .TargetRef = "/srv/ziel"}));
  EXPECT_EQ(store_->FinishRestore(ctx_, job.ID, "a", "cancelled", 12, 3, 0, "CANCELLED", "x").value(), "queued");
  EXPECT_EQ(Status(job.ID), "queued");
  EXPECT_EQ(Text("SELECT error_code FROM restore_jobs WHERE id = $1", job.ID), "<null>");
  // The held place stays the one the execution wrote into; the next start records its own.
  EXPECT_EQ(Text("SELECT coalesce(target_real_path, target_ref) FROM restore_jobs WHERE id = $1", job.ID), "/srv/ziel");
  ASSERT_EQ(store_->ClaimQueuedRestores(ctx_, 5, "b", kLease).value().size(), 1u);
  ASSERT_TRUE(store_->StartRestore(ctx_, job.ID, "b", kLease));
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, job.ID, "b", kLease).value(), std::optional<RestoreStatus>("running"));
}

// A silent instance that was executing a job cancelled meanwhile gives the target back once its
// heartbeat is stale; the job stays cancelled.
TEST_F(StoreTest, ReclaimReleasesTheTargetOfASilentCancelledExecution) {
  RestoreJob job = Create("/srv/ziel");
  ASSERT_TRUE(store_->StartRestore(ctx_, job.ID, "tot", kLease));
  ASSERT_TRUE(store_->CancelRestore(ctx_, job.ID, "weg"));
  EXPECT_EQ(store_->ReclaimStaleRestores(ctx_, std::chrono::minutes(5)).value(), 0);
  EXPECT_FALSE(store_->CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                      .TargetType = "filesystem", .TargetRef = "/srv/ziel"}));
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE restore_jobs SET lease_expires_at = now() - interval '1 second' WHERE id = $1",
                          job.ID));
  EXPECT_EQ(store_->ReclaimStaleRestores(ctx_, std::chrono::minutes(5)).value(), 1);
  auto read = store_->GetRestore(ctx_, job.ID).value();
  EXPECT_EQ(read.Status, "cancelled");
  EXPECT_EQ(read.ErrorMessage, "weg");
  Create("/srv/ziel");
}

// Cancelled, then resumed while its execution still held the target, and that execution's
// instance fell silent: the reclaim frees the hold and the resume stays queued, with its
// checkpoint, for any instance to claim and start. The silent execution records nothing more.
TEST_F(StoreTest, ReclaimOfASilentExecutionLeavesItsResumeQueued) {
  RestoreJob job = Create("/srv/ziel");
  ASSERT_TRUE(store_->StartRestore(ctx_, job.ID, "tot", kLease));
  auto session = store_->GetActiveSession(ctx_, job.ID).value().value();
  ASSERT_TRUE(store_->SaveCheckpoint(ctx_, session.ID, Checkpoint{"x/b", 2, 20, {}}, "tot").value());
  ASSERT_TRUE(store_->CancelRestore(ctx_, job.ID, "weg"));
  ASSERT_TRUE(store_->ResumeRestore(ctx_, job.ID));
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE restore_jobs SET lease_expires_at = now() - interval '1 second' WHERE id = $1",
                          job.ID));
  EXPECT_EQ(store_->ReclaimStaleRestores(ctx_, std::chrono::minutes(5)).value(), 1);
  auto read = store_->GetRestore(ctx_, job.ID).value();
  EXPECT_EQ(read.Status, "queued");
  EXPECT_EQ(read.ErrorCode, "");
  EXPECT_FALSE(read.CompletedAt.has_value());
  // Never reclaimed again before a claim stamps it.
  EXPECT_EQ(store_->ReclaimStaleRestores(ctx_, std::chrono::minutes(5)).value(), 0);
  EXPECT_TRUE(store_->FinishRestore(ctx_, job.ID, "tot", "cancelled", 30, 3, 0, "CANCELLED", "x").error().Is(
      ErrRestoreNotFound));
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, job.ID, "tot", kLease).value(), std::nullopt);
  EXPECT_FALSE(store_->SaveCheckpoint(ctx_, session.ID, Checkpoint{"x/c", 3, 30, {}}, "tot").value());
  // The target stays held by the queued resume.
  EXPECT_FALSE(store_->CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                      .TargetType = "filesystem", .TargetRef = "/srv/ziel"}));
  ASSERT_EQ(store_->ClaimQueuedRestores(ctx_, 5, "b", kLease).value().size(), 1u);
  ASSERT_TRUE(store_->StartRestore(ctx_, job.ID, "b", kLease));
  EXPECT_EQ(store_->GetActiveSession(ctx_, job.ID).value()->Checkpoint.LastCompletedPath, "x/b");
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, job.ID, "b", kLease).value(), std::optional<RestoreStatus>("running"));
}

// A job is lost once the deadline its holder wrote has passed, whatever the looking instance's
// limit; one stamped before deadlines existed is judged by its heartbeat and that limit. A job
// never stamped, and one still pending at the looking instance, are left alone.
TEST_F(StoreTest, ReclaimJudgesByTheHoldersDeadline) {
  RestoreJob never = Create("/srv/nie");
  RestoreJob before = Create("/srv/verloren");
  RestoreJob beforeFresh = Create("/srv/frisch");
  RestoreJob longHeld = Create("/srv/lang");
  RestoreJob shortHeld = Create("/srv/kurz");
  RestoreJob pending = Create("/srv/hier");
  ASSERT_TRUE(pool_->Exec(ctx_, "UPDATE restore_jobs SET created_at = now() - interval '1 day' WHERE id = $1", never.ID));
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "UPDATE restore_jobs SET status = 'running', started_at = now(), scheduler_instance = 'tot', "
                          "heartbeat_at = now() - interval '6 minutes' WHERE id = $1",
                          before.ID));
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "UPDATE restore_jobs SET scheduler_instance = 'x', heartbeat_at = now() WHERE id = $1",
                          beforeFresh.ID));
  for (const RestoreJob& j : {longHeld, shortHeld, pending}) ASSERT_TRUE(store_->StartRestore(ctx_, j.ID, "a", kLease));
  EXPECT_TRUE(Text("SELECT (lease_expires_at = heartbeat_at + interval '5 minutes')::text FROM restore_jobs "
                   "WHERE id = $1", longHeld.ID) == "true");
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "UPDATE restore_jobs SET heartbeat_at = now() - interval '1 hour', "
                          "lease_expires_at = now() + interval '1 minute' WHERE id = $1",
                          longHeld.ID));
  ASSERT_TRUE(pool_->Exec(ctx_,
                          "UPDATE restore_jobs SET lease_expires_at = now() - interval '1 second' "
                          "WHERE id = ANY($1::uuid[])",
                          std::vector<UUID>{shortHeld.ID, pending.ID}));
  EXPECT_EQ(store_->ReclaimStaleRestores(ctx_, std::chrono::minutes(5), {pending.ID}).value(), 2);
  EXPECT_EQ(Status(never.ID), "queued");
  EXPECT_EQ(Status(beforeFresh.ID), "queued");
  EXPECT_EQ(Status(longHeld.ID), "running");
  EXPECT_EQ(Status(pending.ID), "running");
  for (const RestoreJob& j : {before, shortHeld}) {
    auto read = store_->GetRestore(ctx_, j.ID).value();
    EXPECT_EQ(read.Status, "failed") << read.TargetRef;
    EXPECT_EQ(read.ErrorCode, "SCHEDULER_LOST") << read.TargetRef;
  }
  // The lost job's target is free again; the long-held one's is not.
  EXPECT_TRUE(store_->CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                     .TargetType = "filesystem", .TargetRef = "/srv/kurz"}));
  EXPECT_FALSE(store_->CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                      .TargetType = "filesystem", .TargetRef = "/srv/lang"}));
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, longHeld.ID, "a", kLease).value(), std::optional<RestoreStatus>("running"));
  EXPECT_EQ(store_->RecordHeartbeat(ctx_, shortHeld.ID, "a", kLease).value(), std::nullopt);
}

// An executor that writes one entry at a time until it is cancelled or released.
class SteppingExecutor : public Executor {
 public:
  ExecutionAnswer Execute(const Context& ctx, const ExecutionRequest& req) override {
    {
      std::lock_guard lock(mu);
      ++calls;
      ++running;
    }
    int step = 0;
    for (auto end = std::chrono::steady_clock::now() + kGuard; std::chrono::steady_clock::now() < end; ++step) {
      // While held, the execution neither looks at its context nor writes: like a runner busy
      // with one large file.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !hold; });
      if ((honourCancel && ctx.Done()) || released) break;
      ++placed;
      lock.unlock();
      req.EntryRestoredCallback(fmt::format("d/{:04}", step), 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    --running;
    if (ctx.Done()) sawCancel = true;
    if (ctx.Done()) return {ExecutionResult{}, NewExecutionError("RESTORE_FAILED", "context canceled")};
    return {ExecutionResult{.BytesRestored = 10 * step, .FilesRestored = step}, std::nullopt};
  }
  void Set(bool& field, bool value) {
    std::lock_guard lock(mu);
    field = value;
    cv.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0, running = 0;
  int64_t placed = 0;  // files handed to the callback, over all calls
  bool hold = false, released = false, sawCancel = false, honourCancel = true;
};

class LoopTest : public StoreTest {
 protected:
  void StartLoop(std::shared_ptr<Executor> executor, int slots = 1,
                 Duration tick = std::chrono::milliseconds(50),
                 Duration heartbeat = std::chrono::milliseconds(100),
                 Duration checkpoint = std::chrono::milliseconds(1)) {
    auto loop = NewLoop(store_, executor, vantrel::testing::CapturingLogger(log_),
                        LoopOptions{.InstanceName = "hier",
                                    .TickInterval = tick,
                                    .MaximumConcurrentRestores = slots,
                                    .HeartbeatInterval = heartbeat,
                                    .StaleRestoreTimeout = std::chrono::seconds(60),
                                    .CheckpointInterval = checkpoint});
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = *loop;
    std::tie(loopCtx_, stop_) = WithCancel(Context::Background());
    thread_ = std::thread([this] { result_ = loop_->Run(loopCtx_); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      stop_();
      thread_.join();
    }
    loop_.reset();
    StoreTest::TearDown();
  }
  std::shared_ptr<vantrel::testing::LogCapture> log_ = std::make_shared<vantrel::testing::LogCapture>();
  std::shared_ptr<Loop> loop_;
  Context loopCtx_ = Context::Background();
  CancelFunc stop_;
  std::thread thread_;
  vantrel::Status result_ = Ok();
};

TEST(LoopOptionsTest, HeartbeatMustLieBelowTheStaleTimeout) {
  std::ostringstream out;
  auto loop = NewLoop(nullptr, nullptr, logging::New(out, "test", "info", "json"),
                      LoopOptions{.HeartbeatInterval = std::chrono::seconds(300)});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "die frist fuer verwaiste auftraege (5m0s) muss ueber dem meldeabstand (5m0s) liegen");
}

// With an hour between ticks, only a wake starts these jobs in time: a create or resume through the
// loop's own store, and the slot that a finished restore frees.
TEST_F(LoopTest, QueuedJobsStartWithoutWaitingForTheTick) {
  auto executor = std::make_shared<SteppingExecutor>();
  executor->Set(executor->hold, true);
  StartLoop(executor, 1, std::chrono::hours(1));
  RestoreJob first = Create("/srv/eins");
  ASSERT_TRUE(Await([&] { return Status(first.ID) == "running" && executor->Calls() == 1; }));
  RestoreJob second = Create("/srv/zwei");  // waits for the slot
  // Queued and cancelled through another instance's store: nothing here is woken by it.
  Store elsewhere(pool_);
  auto third = elsewhere.CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                        .TargetType = "filesystem", .TargetRef = "/srv/drei"});
  ASSERT_TRUE(third) << third.error().Message();
  ASSERT_TRUE(elsewhere.CancelRestore(ctx_, third->ID, "abgebrochen"));
  executor->Set(executor->released, true);
  executor->Set(executor->hold, false);
  ASSERT_TRUE(Await([&] { return Status(second.ID) == "succeeded"; }));
  ASSERT_TRUE(store_->ResumeRestore(ctx_, third->ID));
  ASSERT_TRUE(Await([&] { return Status(third->ID) == "succeeded"; }));
  EXPECT_EQ(Status(first.ID), "succeeded");
  EXPECT_EQ(executor->Calls(), 3);
}

// A cancel through this instance's store stops the execution before its next file; one through
// another instance's store is seen by the look at the row every checkpoint interval, long before
// the next heartbeat. Either way the execution records its counters and checkpoint under the
// cancel's mark, and the target stays held until then.
TEST_F(LoopTest, CancelStopsTheExecutionWhichRecordsWhatItPlacedUnderTheMark) {
  for (const bool here : {true, false}) {
    SCOPED_TRACE(here ? "cancelled here" : "cancelled elsewhere");
    auto executor = std::make_shared<SteppingExecutor>();
    RestoreJob job = Create(here ? "/srv/hier" : "/srv/dort");
    StartLoop(executor, 1, std::chrono::milliseconds(50), std::chrono::seconds(30), std::chrono::milliseconds(50));
    ASSERT_TRUE(Await([&] {
      auto s = store_->GetActiveSession(ctx_, job.ID);
      return s && *s && (*s)->Checkpoint.FilesCompleted >= 3;
    }));
    // Held like a runner busy with one large file: no file completes, no checkpoint is written.
    executor->Set(executor->hold, true);
    Store elsewhere(pool_);
    ASSERT_TRUE((here ? *store_ : elsewhere)
                    .CancelRestore(ctx_, job.ID, "Die Wiederherstellung wurde von admin abgebrochen."));
    if (!here) {
      ASSERT_TRUE(Await([&] { return log_->Contains("der auftrag laeuft nicht mehr fuer diese instanz"); }));
    }
    auto busy = elsewhere.CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                         .TargetType = "filesystem", .TargetRef = job.TargetRef});
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().Is(ErrTargetBusy));
    int64_t placedBefore;
    {
      std::lock_guard lock(executor->mu);
      placedBefore = executor->placed;
    }
    executor->Set(executor->hold, false);
    ASSERT_TRUE(Await([&] { return log_->Contains("wiederherstellung abgebrochen"); })) << log_->Text();
    EXPECT_TRUE(executor->sawCancel);
    EXPECT_EQ(executor->placed, placedBefore) << "a file was started after the cancel";
    auto read = store_->GetRestore(ctx_, job.ID).value();
    EXPECT_EQ(read.Status, "cancelled");
    EXPECT_EQ(read.ErrorMessage, "Die Wiederherstellung wurde von admin abgebrochen.");
    auto cp = store_->GetActiveSession(ctx_, job.ID).value().value().Checkpoint;
    EXPECT_EQ(cp.FilesCompleted, placedBefore);
    EXPECT_EQ(cp.LastCompletedPath, fmt::format("d/{:04}", placedBefore - 1));
    EXPECT_EQ(read.FilesRestored, cp.FilesCompleted);
    EXPECT_EQ(read.BytesRestored, cp.BytesCompleted);
    auto free = elsewhere.CreateRestore(ctx_, NewRestore{.BackupID = backupID_, .SourceType = "filesystem",
                                                         .TargetType = "filesystem", .TargetRef = job.TargetRef});
    ASSERT_TRUE(free) << free.error().Message();
    ASSERT_TRUE(elsewhere.CancelRestore(ctx_, free->ID, "nicht gebraucht"));
    stop_();
    thread_.join();
    log_ = std::make_shared<vantrel::testing::LogCapture>();
  }
}

// Cancelled and resumed at once while the execution is still busy: the job waits queued, with a
// free slot beside it, until that execution has ended; then it runs once more after the
// checkpoint the first one flushed.
TEST_F(LoopTest, JobResumedWhileItsExecutionStillRunsStartsOnlyAfterIt) {
  auto executor = std::make_shared<SteppingExecutor>();
  executor->honourCancel = false;
  RestoreJob job = Create("/srv/ziel");
  StartLoop(executor, 2);
  ASSERT_TRUE(Await([&] { return Status(job.ID) == "running" && executor->Calls() == 1; }));
  executor->Set(executor->hold, true);
  ASSERT_TRUE(store_->CancelRestore(ctx_, job.ID, "abgebrochen"));
  ASSERT_TRUE(store_->ResumeRestore(ctx_, job.ID));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // six ticks with a free slot
  EXPECT_EQ(executor->Calls(), 1);
  EXPECT_EQ(Status(job.ID), "queued");
  executor->Set(executor->hold, false);
  executor->Set(executor->released, true);
  ASSERT_TRUE(Await([&] { return Status(job.ID) == "succeeded"; })) << log_->Text();
  EXPECT_EQ(executor->Calls(), 2);
  EXPECT_TRUE(log_->Contains("wiederherstellung abgebrochen"));
  EXPECT_TRUE(log_->Contains("wiederherstellung wird fortgesetzt")) << log_->Text();
}

TEST_F(LoopTest, ShutdownCancelsWithCheckpointAndResumeCountsBothAttempts) {
  auto executor = std::make_shared<SteppingExecutor>();
  RestoreJob job = Create("/srv/ziel");
  StartLoop(executor);
  ASSERT_TRUE(Await([&] {
    auto s = store_->GetActiveSession(ctx_, job.ID);
    return s && *s && (*s)->Checkpoint.FilesCompleted >= 3;
  }));
  stop_();
  thread_.join();
  EXPECT_TRUE(result_);
  auto cancelled = store_->GetRestore(ctx_, job.ID).value();
  EXPECT_EQ(cancelled.Status, "cancelled");
  EXPECT_EQ(cancelled.ErrorCode, "CANCELLED");
  auto cp = store_->GetActiveSession(ctx_, job.ID).value().value().Checkpoint;
  ASSERT_GE(cp.FilesCompleted, 3);
  EXPECT_EQ(cp.LastCompletedPath, fmt::format("d/{:04}", cp.FilesCompleted - 1));
  // What the cancelled attempt placed stays counted, as its checkpoint says.
  EXPECT_EQ(cancelled.FilesRestored, cp.FilesCompleted);
  EXPECT_EQ(cancelled.BytesRestored, cp.BytesCompleted);
  ASSERT_TRUE(store_->ResumeRestore(ctx_, job.ID));
  executor->Set(executor->released, false);
  auto second = std::make_shared<SteppingExecutor>();
  second->released = true;  // ends at once with nothing written
  StartLoop(second);
  ASSERT_TRUE(Await([&] { return Status(job.ID) == "succeeded"; })) << log_->Text();
  auto done = store_->GetRestore(ctx_, job.ID).value();
  EXPECT_EQ(done.FilesRestored, cp.FilesCompleted);
  EXPECT_EQ(done.BytesRestored, cp.BytesCompleted);
  // The session is closed right after the outcome is written.
  EXPECT_TRUE(Await([&] { return Text("SELECT state FROM restore_sessions WHERE restore_job_id = $1", job.ID) == "completed"; }))
      << Text("SELECT state FROM restore_sessions WHERE restore_job_id = $1", job.ID);
}

// Places a number of files and then fails, as a runner does on a broken chunk or a full disk.
class FailingAfterExecutor : public Executor {
 public:
  explicit FailingAfterExecutor(int files, std::string first) : files_(files), first_(std::move(first)) {}
  ExecutionAnswer Execute(const Context&, const ExecutionRequest& req) override {
    for (int i = 0; i < files_; ++i) req.EntryRestoredCallback(fmt::format("{}{:04}", first_, i), 100 + i);
    return {ExecutionResult{}, NewExecutionError("RESTORE_FAILED", "die datei konnte nicht wiederhergestellt werden")};
  }

 private:
  int files_;
  std::string first_;
};

// A failed attempt reports no result, yet its files are in place: the job's counters follow the
// checkpoint, over a first attempt and a resumed one.
TEST_F(LoopTest, FailedAttemptsKeepTheCountsOfWhatTheyPlaced) {
  RestoreJob job = Create("/srv/ziel");
  StartLoop(std::make_shared<FailingAfterExecutor>(7, "a/"));
  ASSERT_TRUE(Await([&] { return Status(job.ID) == "failed"; })) << log_->Text();
  auto first = store_->GetRestore(ctx_, job.ID).value();
  auto cp = store_->GetActiveSession(ctx_, job.ID).value().value().Checkpoint;
  EXPECT_EQ(cp.FilesCompleted, 7);
  EXPECT_EQ(cp.LastCompletedPath, "a/0006");
  EXPECT_EQ(first.FilesRestored, 7);
  EXPECT_EQ(first.BytesRestored, 7 * 100 + 21);
  EXPECT_EQ(first.ErrorCode, "RESTORE_FAILED");
  stop_();
  thread_.join();

  ASSERT_TRUE(store_->ResumeRestore(ctx_, job.ID));
  StartLoop(std::make_shared<FailingAfterExecutor>(3, "b/"));
  ASSERT_TRUE(Await([&] { return Status(job.ID) == "failed"; })) << log_->Text();
  auto second = store_->GetRestore(ctx_, job.ID).value();
  cp = store_->GetActiveSession(ctx_, job.ID).value().value().Checkpoint;
  EXPECT_EQ(cp.FilesCompleted, 10);
  EXPECT_EQ(second.FilesRestored, 10);
  EXPECT_EQ(second.BytesRestored, cp.BytesCompleted);
}

}  // namespace
}  // namespace vantrel::recovery
