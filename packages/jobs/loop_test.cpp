/*
 * Exercises the job loop against a real store, covering both its option checks and the pure
 * outcome rules of evaluateExecution, and then whole runs from claim to the last write. LoopTest
 * starts a loop on a thread of its own with a fake clock, captured JSON logs and either the tick
 * counter or a custom agent-task reclaimer. It then polls the store and the logs until a wanted
 * state shows up, so no test waits a fixed time. Scripted executors count calls and can block
 * until their context ends or until Release, which lets a test hold slots, cancel mid-run or stop
 * the loop under a run. TearDown stops the thread and only then clears the retry randomness and
 * the database fixture.
 */
#include "jobs/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/hold.h"
#include "core/json.h"
#include "jobs/test_fixture.h"
#include "scheduler/retry.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace vantrel::jobs {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds; a deadline only so that a fault fails instead of hanging.
template <class Pred>
bool Eventually(Pred pred) {
  // Relies on WaitUntil's default deadline and poll interval, so a test that never reaches its
  // state fails after that deadline instead of hanging.
  return testing::WaitUntil(pred);
}

// An executor whose answer and behaviour the test sets.
class ScriptedExecutor final : public Executor {
 public:
  // Returned unchanged by every call after any wait. It is read without the lock, so tests set it
  // and the two flags below before Start.
  ExecutionAnswer answer;
  bool waitForCancel = false;  // block until the run's context ends
  bool waitForRelease = false;  // block until Release, whatever the context

  // The count and attempt are recorded under the lock before any blocking. Calls() therefore rises
  // as soon as a run reaches the executor, which tests use to know a slot is taken.
  ExecutionAnswer Execute(const Context& ctx, const ExecutionRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      lastAttempt_ = request.AttemptNumber;
    }
    // Blocks until the run's own context ends: through the loop's reaction to a cancelled row,
    // through a stop, or otherwise.
    if (waitForCancel) ctx.WaitDone();
    if (waitForRelease) {
      std::unique_lock lock(mutex_);
      // The predicate wait does not lose a Release that came before this call. Because release_
      // never resets, every later call passes straight through.
      released_.wait(lock, [&] { return release_; });
    }
    return answer;
  }
  // One-way: it frees all executions blocked now and any that come later.
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  int Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  int calls_ = 0;
  int lastAttempt_ = 0;
};

TEST(LoopOptions, DefaultsAndValidation) {
  // Store and executor may be null at construction. Here the only fault is a heartbeat equal to
  // the default five-minute stale-run timeout, which must lie strictly above it.
  auto refused = NewLoop(nullptr, nullptr, logging::Logger(), LoopOptions{.HeartbeatInterval = 5min});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "die frist für verwaiste läufe (5m0s) muss über dem meldeabstand (5m0s) liegen");

  // Negative or zero values fall back to defaults: a 10s tick, 4 slots and a 30s heartbeat. The
  // unset instance name becomes "control-" plus eight more characters, 16 in all.
  auto loop = NewLoop(nullptr, nullptr, logging::Logger(),
                      LoopOptions{.TickInterval = -1s, .MaximumConcurrentRuns = -3, .HeartbeatInterval = 0s});
  ASSERT_TRUE(loop) << loop.error().Message();
  const LoopOptions& o = (*loop)->Options();
  EXPECT_EQ(o.TickInterval, 10s);
  EXPECT_EQ(o.MaximumConcurrentRuns, 4);
  EXPECT_EQ(o.HeartbeatInterval, 30s);
  EXPECT_EQ(o.StaleRunTimeout, 5min);
  EXPECT_EQ(o.ShutdownGracePeriod, 30s);
  ASSERT_EQ(o.InstanceName.size(), 16u);
  EXPECT_EQ(o.InstanceName.substr(0, 8), "control-");
}

TEST(EvaluateExecution, Rules) {
  const ExecutionResult skipped{.BytesProcessed = 10, .BytesWritten = 5, .FilesProcessed = 7, .FilesSkipped = 3,
                                .SkipReasons = {"/a: gesperrt", "/b: weg"}};
  const ExecutionResult clean{.BytesProcessed = 10, .FilesProcessed = 7};
  const Error plain("verbindung verloren");
  const Error classified = Wrap(NewExecutionError("SOURCE_GONE", "Die Quelle fehlt.", "transient", plain), "ausführung");
  // An execution error with empty fields still fails the run; its class falls back to "permanent"
  // while code and message stay empty.
  const Error unclassified = NewExecutionError("", "", "");
  struct Case {
    ExecutionResult result;
    std::optional<Error> err;
    bool cancelled;
    const char *status, *code, *message, *cls;
  };
  // Cancellation wins over any error or counters. A plain error gives EXECUTION_FAILED with its
  // own text. Skipped files without an error give partial_failure: for 3 skips with reasons the
  // message is the count plus only the first reason, and with no reasons it ends after the count.
  const Case cases[] = {
      {clean, std::nullopt, true, "cancelled", "CANCELLED", "Der Lauf wurde abgebrochen.", ""},
      {skipped, plain, true, "cancelled", "CANCELLED", "Der Lauf wurde abgebrochen.", ""},
      {clean, plain, false, "failed", "EXECUTION_FAILED", "verbindung verloren", "permanent"},
      {clean, classified, false, "failed", "SOURCE_GONE", "Die Quelle fehlt.", "transient"},
      {clean, unclassified, false, "failed", "", "", "permanent"},
      {clean, std::nullopt, false, "succeeded", "", "", ""},
      {skipped, std::nullopt, false, "partial_failure", "PARTIAL_FAILURE", "3 Objekte wurden übergangen: /a: gesperrt", ""},
      {ExecutionResult{.FilesSkipped = 3}, std::nullopt, false, "partial_failure", "PARTIAL_FAILURE",
       "3 Objekte wurden übergangen.", ""},
  };
  for (const auto& c : cases) {
    const RunOutcome o = evaluateExecution(c.result, c.err, c.cancelled);
    EXPECT_EQ(o.Status, c.status) << c.message;
    EXPECT_EQ(o.ErrorCode, c.code);
    EXPECT_EQ(o.ErrorMessage, c.message);
    EXPECT_EQ(o.FailureClass, c.cls);
    // The counters count whatever the outcome.
    EXPECT_EQ(o.BytesProcessed, c.result.BytesProcessed);
    EXPECT_EQ(o.FilesSkipped, c.result.FilesSkipped);
    EXPECT_EQ(o.SkipReasons, c.result.SkipReasons);
  }
  EXPECT_EQ(classified.Message(), "ausführung: Die Quelle fehlt.");
}

class LoopTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // When the database fixture skipped or failed there is nothing to build on, and repository_
    // stays unset.
    if (IsSkipped() || HasFatalFailure()) return;
    repository_ = NewRepository("ziel");
  }
  void TearDown() override {
    // The loop thread is stopped first so it no longer uses the store or retry jitter while those
    // are reset and torn down.
    Stop();
    scheduler::SetRandomFractionSourceForTesting(nullptr);
    StoreTest::TearDown();
  }

  void Start(std::shared_ptr<Executor> executor, LoopOptions options = {}) {
    // An unset tick becomes 20ms here rather than the loop's 10s default, so scheduled claims come
    // quickly. Tests that want ticks only when woken pass 1h.
    if (options.TickInterval == Duration::zero()) options.TickInterval = 20ms;
    // Fixed so that runs' SchedulerInstance, log fields and the INSTANCE_STOPPED message can be
    // checked.
    options.InstanceName = "test-instanz";
    // Logs go to lines_ as JSON at debug level, which WithMessage and Find parse. clock_ drives
    // all schedule arithmetic, so next-run times follow the fake time.
    auto loop = NewLoop(store_, std::move(executor), logging::New(lines_, "vantrel-api", "debug", "json"), options, clock_);
    ASSERT_TRUE(loop) << loop.error().Message();
    loop_ = *loop;
    // ticks_ is handed to the loop only here. With reclaimer_ set nothing advances it, so
    // AWholeTickLater cannot be used in that case.
    loop_->SetAgentTaskReclaimer(reclaimer_ ? reclaimer_ : ticks_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // result_ is written by the loop thread and read only after join in Stop.
    thread_ = std::thread([this, ctx = ctx] { result_ = loop_->Run(ctx); });
  }
  Status Stop() {
    // Stop can be called again: once joined the thread is not joinable, so a second call, as in
    // TearDown after a test stopped, returns the stored result.
    if (!thread_.joinable()) return result_;
    cancel_();
    thread_.join();
    return result_;
  }

  // True once a whole tick has run after this call (see TickCounter); poke wakes a loop whose
  // ticks are far apart.
  bool AWholeTickLater(const std::function<void()>& poke = nullptr) {
    // The count read here may belong to a tick already under way. Waiting for four counts beyond
    // it, not one, leaves room for a whole tick to start and end after this call.
    const int64_t seen = ticks_->ticks.load();
    int64_t poked = -1;
    return Eventually([&] {
      const int64_t now = ticks_->ticks.load();
      if (now >= seen + 4) return true;
      // Pokes at most once per count value: at count 7 it pokes, while the count stays 7 it does
      // not, and at 8 it pokes again. A stalled loop is not flooded with wakes.
      if (poke && poked != now) {
        poked = now;
        poke();
      }
      return false;
    });
  }

  std::vector<jobs::Run> Runs(const UUID& job) {
    // Page 1 with up to 50 runs. A failed listing counts as a test failure and yields an empty
    // list, so callers' predicates simply stay false.
    auto list = store_->ListRuns(ctx_, job, 1, 50);
    EXPECT_TRUE(list) << list.error().Message();
    return list ? list->Runs : std::vector<jobs::Run>{};
  }
  // The job's only run, once it has finished.
  std::optional<jobs::Run> Finished(const UUID& job) {
    std::optional<jobs::Run> done;
    Eventually([&] {
      auto runs = Runs(job);
      // Requires exactly one settled run. A job that gains a retry run keeps this false until the
      // deadline, and then the caller gets nullopt.
      if (runs.size() != 1 || runs[0].Status == "queued" || runs[0].Status == "running") return false;
      done = runs[0];
      return true;
    });
    return done;
  }
  UUID RunningRun(const UUID& job) {
    UUID id;
    EXPECT_TRUE(Eventually([&] {
      auto runs = Runs(job);
      // Looks only at the first listed run. On timeout the default UUID is returned after the
      // failed expectation.
      if (runs.empty() || runs[0].Status != "running") return false;
      id = runs[0].ID;
      return true;
    }));
    return id;
  }

  std::shared_ptr<testing::LogCapture> lines_ = std::make_shared<testing::LogCapture>();
  std::shared_ptr<TickCounter> ticks_ = std::make_shared<TickCounter>();
  std::shared_ptr<AgentTaskReclaimer> reclaimer_;  // in place of ticks_ when set
  // Whole seconds, as the database keeps microseconds only.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::FromUnix(Now().Unix()));
  UUID repository_;
  std::shared_ptr<Loop> loop_;
  CancelFunc cancel_;
  std::thread thread_;
  Status result_;
};

TEST_F(LoopTest, WithoutExecutorEveryRunFailsAndIsNotRetried) {
  // The loop starts with a null executor, so each claimed run fails as a configuration fault and
  // no retry is queued.
  const UUID job = CreateDueJob("ohne-ausfuehrung", repository_);
  Start(nullptr);
  auto run = Finished(job);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "failed");
  EXPECT_EQ(run->ErrorCode, "EXECUTOR_NOT_CONFIGURED");
  EXPECT_EQ(run->ErrorMessage, "Für diesen Dienst ist keine Ausführung eingerichtet; der Auftrag wurde nicht gesichert.");
  EXPECT_EQ(run->FailureClass, "configuration");
  EXPECT_EQ(run->SchedulerInstance, "test-instanz");
  // Waiting for the log that no retry follows means the run count checked after Stop is final.
  ASSERT_TRUE(Eventually([&] { return !lines_->WithMessage("keine weitere wiederholung").empty(); }));
  EXPECT_TRUE(Stop());
  EXPECT_EQ(Runs(job).size(), 1u);
  auto stored = store_->GetJob(ctx_, job);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LastOutcome, "failed");
  // The daily 02:00 job is next due at the following 02:00.
  ASSERT_TRUE(stored->NextRunAt);
  EXPECT_GT(*stored->NextRunAt, clock_->Now());
  EXPECT_EQ(stored->NextRunAt->UTC().ToCivil().hour, 2);
  // The start and the final "all runs ended" logs each appear exactly once for one Run call.
  auto started = lines_->WithMessage("ausführungsschleife gestartet");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Find("component")->AsString(), "job-loop");
  EXPECT_EQ(started[0].Find("instanz")->AsString(), "test-instanz");
  EXPECT_EQ(lines_->WithMessage("alle läufe beendet").size(), 1u);
}

TEST_F(LoopTest, MissedRunsCollapseIntoOne) {
  // With the clock at 13:30 and the next run at 10:00, one run covers the 10:00 slot. The 11:00,
  // 12:00 and 13:00 slots are skipped (3 in the log), and the next run lands on 14:00.
  clock_->Set(*ParseRFC3339("2026-06-01T13:30:00Z"));
  Job hourly = DailyJob("stündlich", repository_);
  hourly.Schedule.ScheduleType = "hourly";
  hourly.NextRunAt = *ParseRFC3339("2026-06-01T10:00:00Z");
  const UUID job = CreateJob(hourly);
  // An hour between ticks means only the first tick at start claims, so the assertions see that
  // single tick's work.
  Start(std::make_shared<ScriptedExecutor>(), LoopOptions{.TickInterval = 1h});
  auto run = Finished(job);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "succeeded");
  ASSERT_TRUE(run->ScheduledFor);
  EXPECT_EQ(*run->ScheduledFor, *ParseRFC3339("2026-06-01T10:00:00Z"));
  auto stored = store_->GetJob(ctx_, job);
  ASSERT_TRUE(stored && stored->NextRunAt);
  EXPECT_EQ(*stored->NextRunAt, *ParseRFC3339("2026-06-01T14:00:00Z"));
  auto skipped = lines_->WithMessage("versäumte läufe übersprungen");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Find("uebersprungen")->AsInt64(), 3);
  EXPECT_EQ(skipped[0].Find("auftrag")->AsString(), "stündlich");
}

TEST_F(LoopTest, MaintenanceWindowsMoveTheNextRun) {
  clock_->Set(*ParseRFC3339("2026-06-01T13:30:00Z"));
  Job hourly = DailyJob("gefenstert", repository_);
  hourly.Schedule.ScheduleType = "hourly";
  // The run due at 13:00 executes at 13:30. Its next hourly slot, 14:00, falls inside the
  // 13:45–14:20 blackout, so the job moves to the window's end, 14:20.
  hourly.NextRunAt = *ParseRFC3339("2026-06-01T13:00:00Z");
  const UUID job = CreateJob(hourly);
  scheduler::MaintenanceWindow blackout;
  blackout.Name = "Wartung";
  blackout.WindowKind = "blackout";
  blackout.StartsAt = *ParseRFC3339("2026-06-01T13:45:00Z");
  blackout.EndsAt = *ParseRFC3339("2026-06-01T14:20:00Z");
  Start(std::make_shared<ScriptedExecutor>(),
        LoopOptions{.TickInterval = 1h, .MaintenanceWindows = scheduler::WindowSet{{blackout}}});
  ASSERT_TRUE(Finished(job));
  auto stored = store_->GetJob(ctx_, job);
  ASSERT_TRUE(stored && stored->NextRunAt);
  EXPECT_EQ(*stored->NextRunAt, *ParseRFC3339("2026-06-01T14:20:00Z"));
  auto moved = lines_->WithMessage("der lauf wurde wegen eines wartungsfensters verschoben");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Find("job_id")->AsString(), job.String());
}

TEST_F(LoopTest, FullSlotsStillClaimDueJobsButStartNothing) {
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->waitForRelease = true;
  const UUID first = CreateDueJob("erster", repository_);
  // One slot, filled by the first job's run, which blocks until Release.
  Start(executor, LoopOptions{.MaximumConcurrentRuns = 1});
  RunningRun(first);
  // The row turns running before the run's thread reaches the executor.
  ASSERT_TRUE(Eventually([&] { return executor->Calls() == 1; }));
  const UUID second = CreateDueJob("zweiter", repository_);
  // Its scheduled run is queued by a later tick but waits for the slot.
  ASSERT_TRUE(Eventually([&] { return Runs(second).size() == 1; }));
  // After a whole further tick the second run is still queued, and the executor has seen only the
  // first.
  ASSERT_TRUE(AWholeTickLater());
  EXPECT_EQ(Runs(second)[0].Status, "queued");
  EXPECT_EQ(executor->Calls(), 1);
  executor->Release();
  auto run = Finished(second);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "succeeded");
  EXPECT_EQ(executor->Calls(), 2);
}

// With an hour between ticks, only a wake can start these runs within the test's deadline.
TEST_F(LoopTest, ManualRunsAndFreedSlotsDoNotWaitForTheNextTick) {
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->waitForRelease = true;
  Job later = DailyJob("auf-abruf", repository_);
  // Due a day ahead so no scheduled tick claims it; only manual runs start it.
  later.NextRunAt = Now().Add(std::chrono::hours(24));
  const UUID job = CreateJob(later);
  const UUID due = CreateDueJob("fällig", repository_);
  // Manual runs are queued at the database's now, which the test clock must have passed.
  clock_->Advance(1min);
  // With a 1h tick, only the loop's first tick and its wakes can start runs within the deadline.
  Start(executor, LoopOptions{.TickInterval = 1h, .MaximumConcurrentRuns = 1});
  RunningRun(due);
  ASSERT_TRUE(Eventually([&] { return executor->Calls() == 1; }));
  // Queued while the only slot is taken: it waits for the slot, then starts when it frees.
  auto manual = store_->CreateManualRun(ctx_, job, std::nullopt);
  ASSERT_TRUE(manual) << manual.error().Message();
  // Ticks come only when woken: a manual run of another job wakes the loop.
  int wakers = 0;
  // Each new tick count brings one more waking job with a manual run. wakers counts them, since
  // every such run executes once the slot frees.
  ASSERT_TRUE(AWholeTickLater([&] {
    Job other = DailyJob("weckt-" + std::to_string(++wakers), repository_);
    other.NextRunAt = Now().Add(std::chrono::hours(24));
    ASSERT_TRUE(store_->CreateManualRun(ctx_, CreateJob(other), std::nullopt));
  }));
  // A whole tick later the manual run still waits, because the only slot is held.
  EXPECT_EQ(Runs(job)[0].Status, "queued");
  EXPECT_EQ(executor->Calls(), 1);
  executor->Release();
  auto first = Finished(job);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "succeeded");
  // Queued while the loop waits for its next tick.
  auto again = store_->CreateManualRun(ctx_, job, std::nullopt);
  ASSERT_TRUE(again) << again.error().Message();
  // The second manual run was queued while the loop idled. Its success within the deadline shows
  // it did not wait for the hourly tick.
  ASSERT_TRUE(Eventually([&] {
    auto runs = Runs(job);
    return runs.size() == 2 && runs[0].Status == "succeeded" && runs[1].Status == "succeeded";
  }));
  // Each run executed once: these two, the first due one and the wakers' runs.
  ASSERT_TRUE(Eventually([&] { return executor->Calls() >= 3 + wakers; }));
  EXPECT_EQ(executor->Calls(), 3 + wakers);
}

// The slots count executions, not jobs: a run cancelled through the API that still winds down here
// keeps its slot while the job's next run executes beside it.
TEST_F(LoopTest, ARunWindingDownAfterItsCancellationKeepsItsSlot) {
  auto executor = std::make_shared<ScriptedExecutor>();
  // The executor does not watch its context, so a cancelled run keeps executing until Release.
  executor->waitForRelease = true;  // ignores the cancellation
  Job later = DailyJob("zweimal", repository_);
  later.NextRunAt = Now().Add(std::chrono::hours(24));
  const UUID job = CreateJob(later);
  clock_->Advance(1min);
  Start(executor, LoopOptions{.MaximumConcurrentRuns = 2, .HeartbeatInterval = 20ms});
  auto first = store_->CreateManualRun(ctx_, job, std::nullopt);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(Eventually([&] { return executor->Calls() == 1; }));
  // Only the row is cancelled; the first execution still holds one of the two slots.
  ASSERT_TRUE(store_->CancelRun(ctx_, first->ID, "Abgebrochen durch Benutzer"));
  auto second = store_->CreateManualRun(ctx_, job, std::nullopt);
  ASSERT_TRUE(second) << second.error().Message();
  // The job's next run executes beside the cancelled one, filling both slots.
  ASSERT_TRUE(Eventually([&] { return executor->Calls() == 2; }));
  const UUID other = CreateDueJob("dritter", repository_);
  ASSERT_TRUE(Eventually([&] { return Runs(other).size() == 1; }));
  ASSERT_TRUE(AWholeTickLater());
  // The third job stays queued because both slots are held by executions, even though one of them
  // belongs to a cancelled run.
  EXPECT_EQ(Runs(other)[0].Status, "queued");
  EXPECT_EQ(executor->Calls(), 2);
  executor->Release();
  auto run = Finished(other);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "succeeded");
  // The success answer that came after Release did not overwrite the cancellation.
  EXPECT_EQ(store_->GetRun(ctx_, first->ID)->Status, "cancelled");
}

TEST_F(LoopTest, RetryableFailureQueuesTheNextAttempt) {
  // With zero jitter the retry delay is exactly the policy's initial delay, checked below as 30s.
  scheduler::SetRandomFractionSourceForTesting([] { return 0.0; });
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->answer = {ExecutionResult{.BytesProcessed = 42},
                      NewExecutionError("NETWORK_DOWN", "Das Netz fehlt.", "transient")};
  const UUID job = CreateDueJob("wiederholt", repository_);
  Start(executor, LoopOptions{.TickInterval = 1h});
  ASSERT_TRUE(Eventually([&] { return Runs(job).size() == 2; }));
  auto runs = Runs(job);
  // The order of the listed runs is not relied on; the retry is picked out by its trigger.
  const jobs::Run& retry = runs[0].Trigger == "retry" ? runs[0] : runs[1];
  const jobs::Run& first = runs[0].Trigger == "retry" ? runs[1] : runs[0];
  EXPECT_EQ(first.Status, "failed");
  EXPECT_EQ(first.ErrorCode, "NETWORK_DOWN");
  EXPECT_EQ(first.FailureClass, "transient");
  // The counters of a failed attempt are kept on its row.
  EXPECT_EQ(first.BytesProcessed, 42);
  EXPECT_EQ(retry.Status, "queued");
  EXPECT_EQ(retry.AttemptNumber, 2);
  ASSERT_TRUE(retry.ScheduledFor);
  EXPECT_EQ(retry.ScheduledFor->Sub(clock_->Now()), 30s);
  ASSERT_TRUE(Eventually([&] { return !lines_->WithMessage("wiederholung eingereiht").empty(); }));
  auto queued = lines_->WithMessage("wiederholung eingereiht")[0];
  EXPECT_EQ(queued.Find("wartezeit")->AsString(), "30s");
  EXPECT_EQ(queued.Find("naechster_versuch")->AsInt64(), 2);
}

TEST_F(LoopTest, UnmetDependencyFailsTheRunBeforeItsStart) {
  const UUID first = CreateJob(DailyJob("vorlauf \"a\"", repository_));
  // A last outcome of partial_failure counts as an unmet dependency, not only failed.
  Exec("UPDATE backup_jobs SET last_outcome = 'partial_failure' WHERE id = $1", first);
  Job dependent = DailyJob("nachlauf", repository_);
  dependent.DependsOnJobIDs = {first};
  dependent.NextRunAt = Now().Add(-1h);
  const UUID job = CreateJob(dependent);
  auto executor = std::make_shared<ScriptedExecutor>();
  Start(executor);
  auto run = Finished(job);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "failed");
  EXPECT_EQ(run->ErrorCode, "DEPENDENCY_NOT_SATISFIED");
  // The dependency's name is quoted with its inner quotes escaped.
  EXPECT_EQ(run->ErrorMessage, "Der vorausgesetzte Auftrag \"vorlauf \\\"a\\\"\" endete zuletzt mit partial_failure.");
  EXPECT_EQ(run->FailureClass, "transient");
  // The run failed before it started: no start time and no executor call.
  EXPECT_FALSE(run->StartedAt);
  EXPECT_EQ(executor->Calls(), 0);
  EXPECT_EQ(store_->GetJob(ctx_, job)->LastOutcome, "failed");
}

TEST_F(LoopTest, CancelledThroughTheAPIWhileExecuting) {
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->waitForCancel = true;
  const UUID job = CreateDueJob("abbrechbar", repository_);
  Start(executor, LoopOptions{.HeartbeatInterval = 20ms});
  const UUID runID = RunningRun(job);
  // Another instance may take the request: only the row changes.
  ASSERT_TRUE(store_->CancelRun(ctx_, runID, "Abgebrochen durch Benutzer"));
  // The log line shows the loop noticed the row's cancellation and ended the execution through its
  // context.
  ASSERT_TRUE(Eventually([&] { return !lines_->WithMessage("lauf abgebrochen").empty(); }));
  auto run = store_->GetRun(ctx_, runID);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "cancelled");
  EXPECT_EQ(run->ErrorCode, "CANCELLED");
  EXPECT_EQ(store_->GetJob(ctx_, job)->LastOutcome, "cancelled");
  EXPECT_TRUE(Stop());
  EXPECT_EQ(Runs(job).size(), 1u);
}

TEST_F(LoopTest, LateFinishDoesNotUndoACancellation) {
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->waitForRelease = true;  // finishes successfully, whatever happens meanwhile
  const UUID job = CreateDueJob("spaet", repository_);
  // A 1h heartbeat with a 2h stale timeout keeps the validation happy, while no heartbeat falls
  // inside the test.
  Start(executor, LoopOptions{.HeartbeatInterval = 1h, .StaleRunTimeout = 2h});
  const UUID runID = RunningRun(job);
  ASSERT_TRUE(store_->CancelRun(ctx_, runID, "Abgebrochen durch Benutzer"));
  // The success answer arrives after the row was cancelled, and the final write must leave that
  // cancellation in place.
  executor->Release();
  ASSERT_TRUE(Eventually([&] { return !lines_->WithMessage("lauf abgebrochen").empty(); }));
  auto run = store_->GetRun(ctx_, runID);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "cancelled");
  EXPECT_EQ(store_->GetJob(ctx_, job)->LastOutcome, "cancelled");
}

TEST_F(LoopTest, ShutdownLeavesARunThatIgnoresCancellationBehindSafely) {
  auto executor = std::make_shared<ScriptedExecutor>();
  executor->waitForRelease = true;
  // What a run ended by the stop returns: the transient failure a retry would normally follow.
  executor->answer = {ExecutionResult{.BytesProcessed = 7},
                      NewExecutionError("AGENT_TASK_TIMEOUT", "Der Agent hat den Auftrag nicht abgeschlossen.",
                                        "transient", Error("context canceled"))};
  const UUID job = CreateDueJob("stur", repository_);
  // A 50ms grace period runs out long before the blocked execution returns.
  Start(executor, LoopOptions{.ShutdownGracePeriod = 50ms});
  const UUID runID = RunningRun(job);
  Status st = Stop();
  // Stop reports that runs were still active when the grace period ended.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "die ausführungsschleife wurde beendet, während noch läufe aktiv waren");
  EXPECT_EQ(lines_->WithMessage("die frist verstrich, während noch läufe aktiv waren; sie werden nach Ablauf der Frist für "
                         "verwaiste Läufe freigegeben")
                .size(),
            1u);
  // The row is left running after the stop; the log says such runs are freed once the stale-run
  // timeout passes.
  EXPECT_EQ(store_->GetRun(ctx_, runID)->Status, "running");
  // The loop goes away while the run still executes; what the run uses stays alive.
  loop_.reset();
  executor->Release();
  // A stop is nobody's cancel: the run failed with the instance, and is not retried (an agent may
  // still be finishing its backup).
  ASSERT_TRUE(Eventually([&] { return !lines_->WithMessage("lauf gescheitert").empty(); }));
  auto run = store_->GetRun(ctx_, runID);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "failed");
  // The executor's own code and class are replaced by INSTANCE_STOPPED, while its byte count (7)
  // is kept.
  EXPECT_EQ(run->ErrorCode, "INSTANCE_STOPPED");
  EXPECT_EQ(run->FailureClass, "transient");
  EXPECT_EQ(run->BytesProcessed, 7);
  EXPECT_EQ(run->ErrorMessage,
            "Der Lauf endete, weil die Instanz test-instanz beendet wurde; er wird nicht wiederholt.");
  EXPECT_EQ(Runs(job).size(), 1u);
}

// Hangs in its first pass until released, whatever the context: a look into a share that does not
// answer.
class HangingReclaimer final : public AgentTaskReclaimer {
 public:
  // Only the first pass blocks, and it ignores its context until Release, then records whether
  // that context had ended. Later passes return at once. The wait drops the lock, so Passes can be
  // read meanwhile.
  Result<ReclaimedAgentTasks> ReclaimStaleTasks(const Context& ctx, Duration) override {
    std::unique_lock lock(mutex_);
    if (++passes_ == 1) {
      released_.wait(lock, [&] { return release_; });
      cancelledWhenReleased_ = ctx.Done();
    }
    return ReclaimedAgentTasks{};
  }
  void Release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  int Passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  bool CancelledWhenReleased() const {
    std::lock_guard lock(mutex_);
    return cancelledWhenReleased_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  int passes_ = 0;
  bool cancelledWhenReleased_ = false;
};

// The agent-task reclaim hangs in a repository: the ticks go on without it, claiming due jobs and
// reclaiming runs of a silent instance, and start no second pass beside it. The shutdown ends the
// runs at once and returns once the pass does.
TEST_F(LoopTest, ALookThatHangsHoldsUpNeitherClaimsNorTheReclaimOfStaleRuns) {
  auto looks = std::make_shared<HangingReclaimer>();
  // Set before Start so the loop gets it instead of ticks_.
  reclaimer_ = looks;
  Start(std::make_shared<ScriptedExecutor>());
  // The single pass is now hanging; everything below happens while it does.
  ASSERT_TRUE(Eventually([&] { return looks->Passes() == 1; }));

  const UUID due = CreateDueJob("waehrenddessen", repository_);
  const UUID silentJob = CreateJob(DailyJob("verstummt", repository_));
  // A run of another instance whose lease ran out a minute ago. It must be reclaimed as
  // SCHEDULER_LOST even though the agent-task pass hangs.
  const UUID silent = Scalar<UUID>(
      "INSERT INTO backup_job_runs (job_id, correlation_id, status, scheduler_instance, started_at, heartbeat_at, "
      "lease_expires_at) VALUES ($1, gen_random_uuid(), 'running', 'anders', now() - interval '1 hour', "
      "now() - interval '1 hour', now() - interval '1 minute') RETURNING id",
      silentJob);
  auto run = Finished(due);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->Status, "succeeded");
  ASSERT_TRUE(Eventually([&] { return store_->GetRun(ctx_, silent)->Status == "failed"; }));
  EXPECT_EQ(store_->GetRun(ctx_, silent)->ErrorCode, "SCHEDULER_LOST");
  // Still one pass: no tick started a second pass beside the one that hangs.
  EXPECT_EQ(looks->Passes(), 1);

  std::atomic<bool> returned{false};
  Status stopped;
  // Stop runs on its own thread because it blocks until the hanging pass returns.
  std::thread stopper([&] {
    stopped = Stop();
    returned = true;
  });
  // All runs have ended while Stop still waits on the pass.
  ASSERT_TRUE(Eventually([&] { return lines_->CountMessage("alle läufe beendet") == 1u; }));
  EXPECT_FALSE(returned.load());
  looks->Release();
  stopper.join();
  EXPECT_TRUE(stopped);
  // The shutdown had ended the pass's context by the time it was released.
  EXPECT_TRUE(looks->CancelledWhenReleased());
  EXPECT_EQ(looks->Passes(), 1);
}

// Commits a backup of its run once the run's hold is lost (as a commit that ends after the hold
// lapsed), and hands its record back with the outcome, as a database that did not take it.
class CommitAfterTheHoldExecutor final : public Executor {
 public:
  explicit CommitAfterTheHoldExecutor(UUID repository, UUID chain) : repository_(repository), chain_(chain) {}

  // Waits until CheckHold reports the run's hold lost, returning anyway at WaitUntil's deadline.
  // It then answers success with one full backup record named after the run.
  ExecutionAnswer Execute(const Context& ctx, const ExecutionRequest& request) override {
    // Atomic because Execute runs on several run threads at once.
    ++calls;
    testing::WaitUntil([&] { return !CheckHold(ctx); });
    const std::string id = "run-" + request.RunID.String() + "-daten";
    ExecutionResult result{.BytesProcessed = 300, .BytesWritten = 100, .FilesProcessed = 3};
    result.Backups.push_back(catalog::BackupRecord{.RunID = request.RunID, .RepositoryID = repository_,
                                                   .ChainID = chain_, .BackupIDInRepository = id,
                                                   .BackupType = "full", .ManifestRef = "manifests/" + id + ".manifest.json",
                                                   .LogicalBytes = 300, .StartedAt = Now(), .CompletedAt = Now()});
    return {result, std::nullopt};
  }
  std::atomic<int> calls{0};

 private:
  UUID repository_, chain_;
};

// A run whose hold lapsed (its beats could not reach the row) still records what it finished once
// the row takes writes again, even past its deadline: this instance's reclaim passes over it while
// its outcome waits. One reclaimed meanwhile keeps the reclaim's record, and one found taken gets
// no outcome from here; the backups both committed get their records all the same.
TEST_F(LoopTest, ACommittedBackupIsRecordedWhateverBecameOfItsRun) {
  const UUID chain = Scalar<UUID>(
      "INSERT INTO backup_chains (source_reference, repository_id) VALUES ('filesystem:/daten', $1) RETURNING id",
      repository_);
  auto executor = std::make_shared<CommitAfterTheHoldExecutor>(repository_, chain);
  const UUID lapsed = CreateDueJob("verstummt", repository_);
  const UUID reclaimed = CreateDueJob("freigegeben", repository_);
  const UUID taken = CreateDueJob("uebernommen", repository_);
  // Three slots, beats every 100ms and a 2s stale timeout; each beat sets the lease to the
  // heartbeat plus 2s, as checked next.
  Start(executor, LoopOptions{.MaximumConcurrentRuns = 3, .HeartbeatInterval = 100ms, .StaleRunTimeout = 2s});
  const UUID lapsedRun = RunningRun(lapsed);
  const UUID reclaimedRun = RunningRun(reclaimed);
  const UUID takenRun = RunningRun(taken);
  ASSERT_TRUE(Eventually([&] { return executor->calls == 3; }));
  EXPECT_TRUE(Scalar<bool>("SELECT lease_expires_at = heartbeat_at + interval '2 seconds' FROM backup_job_runs "
                           "WHERE id = $1", lapsedRun));

  // Beats of two runs stall on their rows until they fail, as on a database that does not answer.
  auto stall = pool_->Begin(ctx_);
  ASSERT_TRUE(stall) << stall.error().Message();
  // Row locks held by this open transaction block the heartbeat updates of two runs.
  ASSERT_TRUE(stall->Exec(ctx_, "SELECT 1 FROM backup_job_runs WHERE id = ANY($1::uuid[]) FOR UPDATE",
                          std::vector<UUID>{lapsedRun, reclaimedRun}));
  // The third run is handed to another instance with a fresh lease, so its next beat finds it
  // taken.
  Exec("UPDATE backup_job_runs SET scheduler_instance = 'anders', heartbeat_at = now(), "
       "lease_expires_at = now() + interval '1 hour' WHERE id = $1",
       takenRun);
  // All three executions have lost their claim, so each executor call returns.
  ASSERT_TRUE(
      Eventually([&] { return lines_->Count("die ausfuehrung hat ihren anspruch verloren und wird beendet") == 3u; }));
  // Both stalled runs are now past their leases.
  ASSERT_TRUE(Eventually([&] {
    return Scalar<bool>("SELECT bool_and(lease_expires_at < now()) FROM backup_job_runs WHERE id = ANY($1::uuid[])",
                        std::vector<UUID>{lapsedRun, reclaimedRun});
  }));
  ASSERT_TRUE(AWholeTickLater());
  // Another instance reclaims one of them; the other's row takes writes again.
  ASSERT_TRUE(stall->Exec(ctx_,
                          "UPDATE backup_job_runs SET status = 'failed', completed_at = now(), "
                          "error_code = 'SCHEDULER_LOST' WHERE id = $1",
                          reclaimedRun));
  // Committing frees the locks, so the lapsed run's outcome write can go through.
  ASSERT_TRUE(stall->Commit(ctx_));

  auto done = Finished(lapsed);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, "succeeded");
  EXPECT_EQ(done->BytesProcessed, 300);
  EXPECT_EQ(done->FilesProcessed, 3);
  EXPECT_EQ(store_->GetJob(ctx_, lapsed)->LastOutcome, "succeeded");
  auto backups = [&](const UUID& run) {
    return Scalar<int64_t>("SELECT count(*) FROM backups WHERE job_run_id = $1 AND status = 'complete'", run);
  };
  // Every committed backup gets its record, whatever became of its run.
  ASSERT_TRUE(Eventually([&] { return backups(reclaimedRun) == 1 && backups(takenRun) == 1; }));
  EXPECT_EQ(backups(lapsedRun), 1);
  EXPECT_EQ(store_->GetRun(ctx_, reclaimedRun)->ErrorCode, "SCHEDULER_LOST");
  auto still = store_->GetRun(ctx_, takenRun);
  EXPECT_EQ(still->Status, "running");
  EXPECT_EQ(still->SchedulerInstance, "anders");
  // The taken run gets no outcome from this instance, logged once.
  EXPECT_EQ(lines_->Count({"das ergebnis wird nicht festgeschrieben: die ausfuehrung hat ihren anspruch verloren",
                           takenRun.String()}),
            1u);
  // The reclaimed run's outcome is discarded, and its SCHEDULER_LOST record stays.
  EXPECT_GE(lines_->Count({"das ergebnis wurde verworfen", reclaimedRun.String()}), 1u);
  EXPECT_EQ(lines_->CountMessage("verwaiste läufe freigegeben"), 0u);
}

TEST_F(LoopTest, ANextRunThatCannotBeComputedIsClearedAndLoggedOnce) {
  Job never = DailyJob("nie", repository_);
  // This cron expression yields no time within the loop's search. The run happens once, and the
  // next run time is then cleared rather than kept.
  never.Schedule = scheduler::Schedule{.ScheduleType = "cron", .CronExpression = "0 0 30 2 *"};
  never.NextRunAt = Now().Add(-1h);
  const UUID job = CreateJob(never);
  Start(std::make_shared<ScriptedExecutor>());
  ASSERT_TRUE(Finished(job));
  // Further ticks pass by without claiming it again.
  ASSERT_TRUE(AWholeTickLater());
  ASSERT_TRUE(AWholeTickLater());
  EXPECT_TRUE(Stop());
  EXPECT_FALSE(store_->GetJob(ctx_, job)->NextRunAt);
  EXPECT_EQ(Runs(job).size(), 1u);
  auto logged = lines_->WithMessage("der nächste zeitpunkt war nicht berechenbar");
  ASSERT_EQ(logged.size(), 1u);
  // The logged reason names the four-year horizon that was searched.
  EXPECT_NE(logged[0].Find("grund")->AsString().find("ergibt in den nächsten 4 jahren keinen zeitpunkt"),
            std::string::npos);
}

}  // namespace
}  // namespace vantrel::jobs
