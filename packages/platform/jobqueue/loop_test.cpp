// The claim loop against a fake queue in memory: claims, slots, wakes, heartbeats, reclaims and the
// shutdown's grace period, once for the three kinds of queued work.
#include "jobqueue/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/hold.h"
#include "jobqueue/execution.h"
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace vantrel::jobqueue {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::WaitUntil;

// What happened to one piece of work, and how it behaves.
struct Work {
  bool refuseStart = false;       // Start says no
  bool ignoreCancel = false;      // Execute waits for Release only
  bool heartbeatFails = false;    // Heartbeat errs
  bool finishFails = false;       // Finish cannot write the outcome (the database is away)
  bool startWaits = false;        // Start waits for Release before its write
  Held beat = Held::kHere;        // what Heartbeat reports otherwise
  Held watch = Held::kHere;       // what Watch reports
  int started = 0, executions = 0, finished = 0, heartbeats = 0, abandoned = 0, watches = 0;
  int finishTries = 0, beatsAtReturn = 0, gone = 0;  // gone: the claim's thread let go of it
  int salvaged = 0;
  bool sawCancel = false;
  bool startCut = false;  // the context of Start had ended when its write would have been made
  int startsWaiting = 0;
  Context ctx = Context::Background();  // the latest execution's
};


// The queue and what happened to each piece of work, keyed by its name.
class FakeQueue final : public Queue, public std::enable_shared_from_this<FakeQueue> {
 public:
  // Queues work and, like a store, wakes the loop.
  void Add(const std::string& key, Work work = {}) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      work_[key] = work;
      queued_.push_back(key);
      wake = wake_;
    }
    if (wake) wake();
  }
  // Queued again without a wake, as through another instance's store.
  void QueueQuietly(const std::string& key) {
    std::lock_guard lock(mutex_);
    queued_.push_back(key);
  }
  // Wakes the loop with nothing queued.
  void Wake() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      wake = wake_;
    }
    if (wake) wake();
  }
  void Release(const std::string& key) {
    std::lock_guard lock(mutex_);
    released_.insert(key);
    changed_.notify_all();
  }
  // Every execution ends, now and later: a test that failed half-way leaves none behind.
  void ReleaseAll() {
    std::lock_guard lock(mutex_);
    releaseAll_ = true;
    changed_.notify_all();
  }
  template <class T>
  void Set(const std::string& key, T Work::*field, T value) {
    std::lock_guard lock(mutex_);
    work_[key].*field = value;
  }
  Work Get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return work_.at(key);
  }
  int Executing() const {
    std::lock_guard lock(mutex_);
    return executing_;
  }
  int MostExecuting() const {
    std::lock_guard lock(mutex_);
    return mostExecuting_;
  }
  int Claims() const { return claims_.load(); }
  int Reclaims() const { return reclaims_.load(); }
  Duration ReclaimedWith() const {
    std::lock_guard lock(mutex_);
    return staleAfter_;
  }
  // The keys the latest reclaim was told to pass over.
  std::vector<std::string> PassedOver() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

  std::atomic<int64_t> reclaimAnswer{0};
  std::atomic<bool> reclaimFails{false}, claimFails{false};

  Result<int64_t> ReclaimStale(const Context&, Duration staleAfter, const std::vector<std::string>& pending) override {
    {
      std::lock_guard lock(mutex_);
      staleAfter_ = staleAfter;
      pending_ = pending;
    }
    ++reclaims_;
    if (reclaimFails) return Fail(Error("die datenbank schweigt"));
    return reclaimAnswer.load();
  }
  Result<std::vector<std::unique_ptr<Claim>>> ClaimNext(const Context&, int limit, const std::string&) override;
  void SetQueuedListener(std::function<void()> wake) override {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

 private:
  friend class FakeClaim;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Work> work_;
  std::deque<std::string> queued_;
  std::set<std::string> released_;
  bool releaseAll_ = false;
  std::function<void()> wake_;
  int executing_ = 0, mostExecuting_ = 0;
  std::atomic<int> claims_{0}, reclaims_{0};
  Duration staleAfter_{0};
  std::vector<std::string> pending_;
};

class FakeClaim final : public Claim {
 public:
  FakeClaim(std::shared_ptr<FakeQueue> q, std::string key) : q_(std::move(q)), key_(std::move(key)) {}
  ~FakeClaim() override {
    std::lock_guard lock(q_->mutex_);
    ++q_->work_[key_].gone;
  }
  std::string Key() const override { return key_; }
  bool Start(const Context& ctx) override {
    std::unique_lock lock(q_->mutex_);
    auto& w = q_->work_[key_];
    if (w.refuseStart) return false;
    if (w.startWaits) {
      ++w.startsWaiting;
      q_->changed_.wait(lock, [&] { return q_->releaseAll_ || q_->released_.contains(key_); });
      q_->released_.erase(key_);
      w.startCut = ctx.Done();
    }
    ++w.started;
    return true;
  }
  void Execute(const Context& ctx, const CancelFunc&) override {
    // Wakes on cancellation as an executor would, through a callback of the context.
    CallbackHandle onCancel = ctx.OnDone([q = q_] {
      std::lock_guard l(q->mutex_);
      q->changed_.notify_all();
    });
    std::unique_lock lock(q_->mutex_);
    auto& w = q_->work_[key_];
    ++w.executions;
    w.ctx = ctx;
    q_->mostExecuting_ = std::max(q_->mostExecuting_, ++q_->executing_);
    q_->changed_.wait(lock, [&] {
      return q_->releaseAll_ || q_->released_.contains(key_) || (!w.ignoreCancel && ctx.Done());
    });
    q_->released_.erase(key_);
    w.sawCancel = ctx.Done();
    w.beatsAtReturn = w.heartbeats;
    --q_->executing_;
    lock.unlock();
    onCancel.Reset();
  }
  Result<Held> Heartbeat(const Context&) override {
    std::lock_guard lock(q_->mutex_);
    auto& w = q_->work_[key_];
    ++w.heartbeats;
    if (w.heartbeatFails) return Fail(Error("die lebendmeldung kam nicht an"));
    return w.beat;
  }
  Result<Held> Watch(const Context&) override {
    std::lock_guard lock(q_->mutex_);
    auto& w = q_->work_[key_];
    ++w.watches;
    return w.watch;
  }
  Status Finish() override {
    std::lock_guard lock(q_->mutex_);
    auto& w = q_->work_[key_];
    ++w.finishTries;
    if (w.finishFails) return Fail(Error("die datenbank antwortet nicht"));
    ++w.finished;
    return Ok();
  }
  Status Salvage() override {
    std::lock_guard lock(q_->mutex_);
    ++q_->work_[key_].salvaged;
    return Ok();
  }
  void Abandon(const Error&) override {
    std::lock_guard lock(q_->mutex_);
    ++q_->work_[key_].abandoned;
  }

 private:
  std::shared_ptr<FakeQueue> q_;
  std::string key_;
};

Result<std::vector<std::unique_ptr<Claim>>> FakeQueue::ClaimNext(const Context&, int limit, const std::string&) {
  ++claims_;
  if (claimFails) return Fail(Error("die übernahme schlug fehl"));
  std::vector<std::unique_ptr<Claim>> claims;
  std::lock_guard lock(mutex_);
  while (limit-- > 0 && !queued_.empty()) {
    claims.push_back(std::make_unique<FakeClaim>(shared_from_this(), queued_.front()));
    queued_.pop_front();
  }
  return claims;
}

const Texts kTexts{.KeyAttribute = "arbeit",
                   .Started = "schleife gestartet",
                   .Stopping = "schleife wird beendet",
                   .AllEnded = "alles beendet",
                   .GraceExpired = "die frist verstrich",
                   .GraceExpiredError = "die schleife endete mit laufender arbeit",
                   .ReclaimFailed = "verwaistes blieb",
                   .Reclaimed = "verwaistes freigegeben",
                   .ClaimFailed = "nichts übernommen",
                   .StillExecuting = "die arbeit läuft hier noch"};

class ClaimLoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    queue_->ReleaseAll();
    (void)Stop();
  }

  // Ticks an hour apart unless the test says otherwise: only wakes move the loop in time.
  void Start(Options options = {}, Texts texts = kTexts) {
    options.InstanceName = "hier";
    if (options.TickInterval == Duration::zero()) options.TickInterval = 1h;
    if (options.Slots == 0) options.Slots = 1;
    if (options.HeartbeatInterval == Duration::zero()) options.HeartbeatInterval = 1h;
    if (options.StaleTimeout == Duration::zero()) options.StaleTimeout = 2h;
    if (options.ShutdownGracePeriod == Duration::zero()) options.ShutdownGracePeriod = 30s;
    if (options.HeartbeatWriteLimit == Duration::zero()) options.HeartbeatWriteLimit = 5s;
    loop_ = NewLoop(queue_, options, std::move(texts), logging::New(lines_, "test", "debug", "json"));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] { result_ = loop_->Run(ctx); });
  }
  Status Stop() {
    if (!thread_.joinable()) return result_;
    cancel_();
    thread_.join();
    return result_;
  }
  bool Await(const std::function<bool()>& pred) { return WaitUntil(pred); }
  // True once a whole tick has run after this call: each tick reclaims first, so once a second
  // tick has begun, the first has ended.
  bool AWholeTickLater() {
    const int seen = queue_->Reclaims();
    return Await([&] {
      if (queue_->Reclaims() >= seen + 2) return true;
      queue_->Wake();
      return false;
    });
  }

  std::shared_ptr<FakeQueue> queue_ = std::make_shared<FakeQueue>();
  std::shared_ptr<vantrel::testing::LogCapture> lines_ = std::make_shared<vantrel::testing::LogCapture>();
  std::shared_ptr<Loop> loop_;
  CancelFunc cancel_;
  std::thread thread_;
  Status result_ = Ok();
};

TEST(ResolveOptions, DefaultsAndTheHeartbeatBelowTheStaleTimeout) {
  const Options defaults{.TickInterval = 5s, .Slots = 2, .HeartbeatInterval = 30s, .StaleTimeout = 5min,
                         .ShutdownGracePeriod = 30s};
  auto o = ResolveOptions(Options{.TickInterval = -1s, .Slots = -3, .StaleTimeout = 10min}, defaults, "teil-",
                          "frist {} über {}");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->TickInterval, 5s);
  EXPECT_EQ(o->Slots, 2);
  EXPECT_EQ(o->HeartbeatInterval, 30s);
  EXPECT_EQ(o->StaleTimeout, 10min);
  EXPECT_EQ(o->ShutdownGracePeriod, 30s);
  EXPECT_EQ(o->HeartbeatWriteLimit, 5s);
  EXPECT_TRUE(o->FirstTickAtOnce);
  ASSERT_EQ(o->InstanceName.size(), 13u);
  EXPECT_TRUE(o->InstanceName.starts_with("teil-"));
  EXPECT_EQ(ResolveOptions(Options{.InstanceName = "fest"}, defaults, "teil-", "{}")->InstanceName, "fest");

  auto refused = ResolveOptions(Options{.HeartbeatInterval = 5min}, defaults, "teil-",
                                "die frist ({}) muss über dem meldeabstand ({}) liegen");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "die frist (5m0s) muss über dem meldeabstand (5m0s) liegen");
}

TEST(ExecutionError, ClassifiesAndWrapsItsCause) {
  const Error cause("verbindung verloren");
  const Error err = Wrap(NewExecutionError("SOURCE_GONE", "Die Quelle fehlt.", "transient", cause), "ausführung");
  EXPECT_EQ(err.Message(), "ausführung: Die Quelle fehlt.");
  const ExecutionError* e = err.As<ExecutionError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "SOURCE_GONE");
  EXPECT_EQ(e->Message, "Die Quelle fehlt.");
  EXPECT_EQ(e->FailureClass, "transient");
  ASSERT_TRUE(e->Cause);
  EXPECT_EQ(e->Cause->Message(), "verbindung verloren");
  const Error plain = NewExecutionError("X", "ohne ursache");
  EXPECT_EQ(plain.Message(), "ohne ursache");
  EXPECT_EQ(plain.As<ExecutionError>()->FailureClass, "");
}

// Work queued while the loop waits starts at once; the slots bound what executes together, and a
// freed slot takes the next work at once as well.
TEST_F(ClaimLoopTest, QueuedWorkAndFreedSlotsDoNotWaitForTheTick) {
  Start(Options{.Slots = 2});
  ASSERT_TRUE(Await([&] { return queue_->Claims() >= 1; }));  // the first tick runs at once
  for (const char* key : {"a", "b", "c"}) queue_->Add(key);
  ASSERT_TRUE(Await([&] { return queue_->Executing() == 2; }));
  ASSERT_TRUE(AWholeTickLater());
  EXPECT_EQ(queue_->Executing(), 2);
  const bool cWaits = queue_->Get("c").started == 0;
  queue_->Release("a");
  queue_->Release("b");
  ASSERT_TRUE(Await([&] { return queue_->Get("c").executions == 1; }));
  queue_->Release("c");
  ASSERT_TRUE(Await([&] {
    return queue_->Get("a").finished + queue_->Get("b").finished + queue_->Get("c").finished == 3;
  }));
  EXPECT_TRUE(cWaits);
  EXPECT_EQ(queue_->MostExecuting(), 2);
  for (const char* key : {"a", "b", "c"}) {
    const auto w = queue_->Get(key);
    EXPECT_EQ(w.started, 1) << key;
    EXPECT_EQ(w.executions, 1) << key;
    EXPECT_EQ(w.finished, 1) << key;
    EXPECT_FALSE(w.sawCancel) << key;
  }
  EXPECT_TRUE(Stop());
  EXPECT_EQ(lines_->WithMessage("alles beendet").size(), 1u);
  auto started = lines_->WithMessage("schleife gestartet");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Find("instanz")->AsString(), "hier");
  EXPECT_EQ(started[0].Find("gleichzeitig")->AsInt64(), 2);
}

TEST_F(ClaimLoopTest, RefusedStartsAreNeitherExecutedNorFinished) {
  Start(Options{.Slots = 2});  // room for both, whether one tick claims them or two
  queue_->Add("weg", Work{.refuseStart = true});
  queue_->Add("da");
  ASSERT_TRUE(Await([&] { return queue_->Get("da").executions == 1; }));
  queue_->Release("da");
  ASSERT_TRUE(Await([&] { return queue_->Get("da").finished == 1; }));
  const auto w = queue_->Get("weg");
  EXPECT_EQ(w.executions + w.finished + w.abandoned, 0);
}

// Claimed again (cancelled and queued anew) while its execution here has not ended: the loop must
// not execute it twice at once; once the first execution ended, the next claim starts it.
TEST_F(ClaimLoopTest, WorkStillExecutingHereIsNotStartedAgain) {
  Start(Options{.Slots = 2});
  queue_->Add("a", Work{.ignoreCancel = true});
  ASSERT_TRUE(Await([&] { return queue_->Get("a").executions == 1; }));
  queue_->Add("a", queue_->Get("a"));
  ASSERT_TRUE(Await([&] { return lines_->Count({"die arbeit läuft hier noch", "\"arbeit\":\"a\""}) == 1; }));
  EXPECT_EQ(queue_->Get("a").started, 1);
  // Queued once more, quietly: the slot the first execution frees brings the next claim.
  queue_->QueueQuietly("a");
  queue_->Release("a");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").executions == 2; }));
  queue_->Release("a");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").finished == 2; }));
}

// Heartbeats come while the work executes; one that fails is logged and the next comes all the
// same; one that finds the work cancelled cancels the execution, which still finishes.
// A shutdown that comes while a start writes does not cut the start short: a write that landed
// with its answer lost would leave the work started with nothing executing it. The started work
// is carried out and cancelled like any other.
TEST_F(ClaimLoopTest, AShutdownDuringAStartLetsTheStartEndAndThenCancelsTheWork) {
  Start();
  queue_->Add("a", Work{.startWaits = true});
  ASSERT_TRUE(Await([&] { return queue_->Get("a").startsWaiting == 1; }));
  cancel_();
  queue_->Release("a");
  ASSERT_TRUE(Stop());
  const Work w = queue_->Get("a");
  EXPECT_FALSE(w.startCut);
  EXPECT_EQ(w.started, 1);
  EXPECT_EQ(w.executions, 1);
  EXPECT_TRUE(w.sawCancel);
  EXPECT_EQ(w.finished, 1);
}

TEST_F(ClaimLoopTest, HeartbeatsKeepWorkAliveUntilItIsNoLongerHeld) {
  Start(Options{.HeartbeatInterval = 10ms});
  queue_->Add("a", Work{.heartbeatFails = true});
  ASSERT_TRUE(Await([&] { return queue_->Get("a").heartbeats >= 2; }));
  auto failed = lines_->WithMessage("die lebendmeldung schlug fehl");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].Find("arbeit")->AsString(), "a");
  EXPECT_EQ(failed[0].Find("grund")->AsString(), "die lebendmeldung kam nicht an");
  queue_->Set("a", &Work::heartbeatFails, false);
  queue_->Set("a", &Work::beat, Held::kCancelled);
  ASSERT_TRUE(Await([&] { return queue_->Get("a").finished == 1; }));
  EXPECT_TRUE(queue_->Get("a").sawCancel);
}

// Between heartbeats the watch looks whether the work is still wanted, and a cancel by key reaches
// the execution at once; an execution cancelled either way beats on until it has returned, since
// it still holds its work until then.
TEST_F(ClaimLoopTest, WatchAndCancelByKeyStopWorkThatBeatsUntilItReturns) {
  Start(Options{.Slots = 2, .HeartbeatInterval = 20ms, .WatchInterval = 5ms});
  queue_->Add("a");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").watches >= 3 && queue_->Get("a").heartbeats >= 1; }));
  queue_->Set("a", &Work::watch, Held::kCancelled);
  ASSERT_TRUE(Await([&] { return queue_->Get("a").finished == 1; }));
  EXPECT_TRUE(queue_->Get("a").sawCancel);

  EXPECT_FALSE(loop_->CancelClaim("b"));
  queue_->Add("b", Work{.ignoreCancel = true});
  ASSERT_TRUE(Await([&] { return queue_->Get("b").executions == 1; }));
  EXPECT_TRUE(loop_->CancelClaim("b"));
  const int beats = queue_->Get("b").heartbeats;
  ASSERT_TRUE(Await([&] { return queue_->Get("b").heartbeats >= beats + 2; }));
  queue_->Release("b");
  ASSERT_TRUE(Await([&] { return queue_->Get("b").finished == 1; }));
  EXPECT_TRUE(queue_->Get("b").sawCancel);
  // Once its thread let go of it (the heartbeat ends after the outcome), nothing is left to cancel.
  ASSERT_TRUE(Await([&] { return queue_->Get("b").gone == 1; }));
  EXPECT_FALSE(loop_->CancelClaim("b"));
}

// A clock for the holds, moved by hand while the loop's own waits run in real time.
struct HoldClockFake {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
  std::function<Duration()> Fn() const {
    return [now = now] { return Duration(now->load()); };
  }
  void Advance(Duration d) const { now->fetch_add(d.count()); }
};

TEST(HoldBound, GivesUpBeforeTheStaleTimeoutWithRoomForABeat) {
  struct Case {
    Duration stale, heartbeat, bound;
  };
  for (const Case& c : {Case{5min, 30s, 4min + 30s}, Case{3s, 300ms, 2700ms}, Case{5min, 290s, 295s},
                        Case{30min, 30s, 27min}}) {
    EXPECT_EQ(HoldBound(Options{.HeartbeatInterval = c.heartbeat, .StaleTimeout = c.stale}), c.bound)
        << FormatDuration(c.stale);
  }
  // A beat sent on time must be answered within the bound.
  auto loop = NewLoop(nullptr, Options{.HeartbeatInterval = 300ms, .StaleTimeout = 3s, .HeartbeatWriteLimit = 5s},
                      kTexts, logging::New(std::make_shared<vantrel::testing::LogCapture>(), "test", "debug", "json"));
  EXPECT_EQ(loop->options().HeartbeatWriteLimit, 2400ms);
}

// Each beat the database confirms carries the hold on; beats that fail confirm nothing, so it
// lapses once the last confirmed one is the bound old: the execution is then cancelled, and the
// hold stays lost whatever later beats find. Its outcome is still written (the store's write
// decides whether the work is still this instance's).
TEST_F(ClaimLoopTest, TheHoldLastsWhileBeatsAreConfirmedAndLapsesForGoodAtTheBound) {
  HoldClockFake clock;
  const Options options{.HeartbeatInterval = 5ms, .StaleTimeout = 1h, .HoldClock = clock.Fn()};
  const Duration bound = HoldBound(options);
  Start(options);
  queue_->Add("a", Work{.ignoreCancel = true});
  ASSERT_TRUE(Await([&] { return queue_->Get("a").executions == 1; }));
  const Context ctx = queue_->Get("a").ctx;
  auto beatsLater = [&](int n) {
    const int seen = queue_->Get("a").heartbeats;
    return Await([&] { return queue_->Get("a").heartbeats >= seen + n; });
  };
  for (int i = 0; i < 3; ++i) {
    clock.Advance(bound - 1s);
    ASSERT_TRUE(beatsLater(2));
    EXPECT_TRUE(CheckHold(ctx)) << i;
  }
  queue_->Set("a", &Work::heartbeatFails, true);
  ASSERT_TRUE(beatsLater(2));
  clock.Advance(bound - 1ms);
  ASSERT_TRUE(beatsLater(2));
  EXPECT_TRUE(CheckHold(ctx));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1ms);
  Status lapsed = CheckHold(ctx);
  ASSERT_FALSE(lapsed);
  EXPECT_TRUE(lapsed.error().Is(ErrHoldLost));
  EXPECT_EQ(lapsed.error().Message(),
            "die ausfuehrung hat ihren anspruch verloren: keine bestaetigte lebendmeldung innerhalb von 54m0s");
  ASSERT_TRUE(Await([&] { return ctx.Done(); }));

  queue_->Set("a", &Work::heartbeatFails, false);
  ASSERT_TRUE(beatsLater(2));
  EXPECT_FALSE(CheckHold(ctx));
  queue_->Release("a");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").finished == 1; }));
  EXPECT_EQ(queue_->Get("a").salvaged, 0);
  EXPECT_FALSE(lines_->Contains("das ergebnis wird nicht festgeschrieben"));
  EXPECT_EQ(lines_->Count({"die ausfuehrung hat ihren anspruch verloren und wird beendet", "\"arbeit\":\"a\""}), 1);
  EXPECT_EQ(lines_->Count({"ihr ergebnis wird festgeschrieben, sofern", "\"arbeit\":\"a\""}), 1);
}

// A beat that finds the work taken from this instance loses the hold at once, with no time
// passed; one that finds it cancelled stops the execution but confirms the hold: the cancelled
// execution still holds its work until it returned, and its outcome is written.
TEST_F(ClaimLoopTest, WorkTakenElsewhereIsLostAtOnceAndCancelledWorkIsStillHeld) {
  HoldClockFake clock;
  const Options options{.Slots = 2, .HeartbeatInterval = 5ms, .StaleTimeout = 1h, .HoldClock = clock.Fn()};
  Start(options);
  queue_->Add("weg", Work{.ignoreCancel = true});
  queue_->Add("abgebrochen", Work{.ignoreCancel = true});
  ASSERT_TRUE(Await([&] { return queue_->Get("weg").executions == 1 && queue_->Get("abgebrochen").executions == 1; }));
  const Context taken = queue_->Get("weg").ctx;
  const Context cancelled = queue_->Get("abgebrochen").ctx;
  queue_->Set("weg", &Work::beat, Held::kLost);
  queue_->Set("abgebrochen", &Work::beat, Held::kCancelled);
  ASSERT_TRUE(Await([&] { return taken.Done() && cancelled.Done(); }));
  Status lost = CheckHold(taken);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "die ausfuehrung hat ihren anspruch verloren: die arbeit wurde freigegeben oder "
                                    "von einer anderen instanz uebernommen");
  // Beats of the cancelled work confirm it past what the bound would allow from its start.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(HoldBound(options) - 1s);
    const int seen = queue_->Get("abgebrochen").heartbeats;
    ASSERT_TRUE(Await([&] { return queue_->Get("abgebrochen").heartbeats >= seen + 2; }));
  }
  EXPECT_TRUE(CheckHold(cancelled));
  EXPECT_FALSE(CheckHold(taken));
  queue_->Release("weg");
  queue_->Release("abgebrochen");
  ASSERT_TRUE(Await([&] { return queue_->Get("abgebrochen").finished == 1 && queue_->Executing() == 0; }));
  ASSERT_TRUE(Await([&] { return queue_->Get("weg").salvaged == 1; }));
  EXPECT_TRUE(lines_->Contains("das ergebnis wird nicht festgeschrieben"));
  EXPECT_EQ(queue_->Get("weg").finished, 0);
  EXPECT_EQ(queue_->Get("weg").finishTries, 0);
  EXPECT_EQ(queue_->Get("abgebrochen").salvaged, 0);
}

// Stale work is reclaimed with the stale timeout on every tick, before the claim; neither a failed
// reclaim nor a failed claim stops the loop.
TEST_F(ClaimLoopTest, ReclaimsOnEveryTickAndOutlivesFailures) {
  queue_->reclaimAnswer = 3;
  Start(Options{.TickInterval = 10ms, .StaleTimeout = 7min});
  ASSERT_TRUE(Await([&] { return queue_->Reclaims() >= 3 && queue_->Claims() >= 3; }));
  EXPECT_EQ(queue_->ReclaimedWith(), 7min);
  auto reclaimed = lines_->WithMessage("verwaistes freigegeben");
  ASSERT_FALSE(reclaimed.empty());
  EXPECT_EQ(reclaimed[0].Find("anzahl")->AsInt64(), 3);
  queue_->reclaimFails = true;
  queue_->claimFails = true;
  ASSERT_TRUE(Await([&] { return lines_->Count("nichts übernommen") >= 2 && lines_->Count("verwaistes blieb") >= 2; }));
  queue_->reclaimFails = false;
  queue_->claimFails = false;
  queue_->Add("a");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").executions == 1; }));
  queue_->Release("a");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").finished == 1; }));
}

// Without a first tick at once, the start reclaims only; the first claim waits for a wake (or the
// interval, an hour here).
TEST_F(ClaimLoopTest, AStartWithoutATickReclaimsFirst) {
  Start(Options{.FirstTickAtOnce = false});
  ASSERT_TRUE(Await([&] { return queue_->Reclaims() == 1; }));
  EXPECT_EQ(queue_->Claims(), 0);
  queue_->Add("a");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").executions == 1; }));
  EXPECT_EQ(queue_->Reclaims(), 2);
  queue_->Release("a");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").finished == 1; }));
}

// The shutdown cancels what executes and waits for it; the outcome is still finished.
TEST_F(ClaimLoopTest, ShutdownCancelsExecutingWork) {
  Start(Options{.Slots = 2});
  queue_->Add("a");
  queue_->Add("b");
  ASSERT_TRUE(Await([&] { return queue_->Executing() == 2; }));
  EXPECT_TRUE(Stop());
  for (const char* key : {"a", "b"}) {
    EXPECT_TRUE(queue_->Get(key).sawCancel) << key;
    EXPECT_EQ(queue_->Get(key).finished, 1) << key;
  }
  EXPECT_EQ(lines_->WithMessage("schleife wird beendet").size(), 1u);
  EXPECT_EQ(lines_->WithMessage("alles beendet").size(), 1u);
}

// Work that ignores cancellation outlives the grace period: Run reports it, and the loop can go
// away while the work still executes; what the work uses stays alive until it finishes.
TEST_F(ClaimLoopTest, ShutdownLeavesWorkThatIgnoresCancellationBehindSafely) {
  Start(Options{.ShutdownGracePeriod = 50ms});
  queue_->Add("stur", Work{.ignoreCancel = true});
  ASSERT_TRUE(Await([&] { return queue_->Executing() == 1; }));
  Status st = Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "die schleife endete mit laufender arbeit");
  auto expired = lines_->WithMessage("die frist verstrich");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].Find("frist")->AsInt64(), 50'000'000);
  EXPECT_EQ(queue_->Get("stur").finished, 0);
  loop_.reset();
  queue_->Release("stur");
  ASSERT_TRUE(Await([&] { return queue_->Get("stur").finished == 1; }));
}

// Without an error text, an expired grace period is only logged; without a warning text, not even
// that.
TEST_F(ClaimLoopTest, AnExpiredGraceCanEndWithoutAnError) {
  Texts quiet = kTexts;
  quiet.GraceExpiredError.clear();
  quiet.GraceExpired.clear();
  Start(Options{.ShutdownGracePeriod = 10ms}, quiet);
  queue_->Add("stur", Work{.ignoreCancel = true});
  ASSERT_TRUE(Await([&] { return queue_->Executing() == 1; }));
  EXPECT_TRUE(Stop());
  EXPECT_FALSE(lines_->Contains("die frist verstrich"));
  EXPECT_FALSE(lines_->Contains("alles beendet"));
  queue_->Release("stur");
  ASSERT_TRUE(Await([&] { return queue_->Get("stur").finished == 1; }));
}


// An outcome the database does not take is tried again while the work is held here. The beats go
// on meanwhile, and a beat that the database answers brings the next try forward: with waits of
// an hour between tries, only the answered beats bring them. The outage is logged once.
TEST_F(ClaimLoopTest, AnOutcomeNotWrittenIsTriedAgainWhileTheBeatsGoOn) {
  Start(Options{.HeartbeatInterval = 10ms, .FinishRetryInitial = 1h, .FinishRetryCeiling = 1h});
  queue_->Add("a", Work{.finishFails = true});
  ASSERT_TRUE(Await([&] { return queue_->Get("a").executions == 1; }));
  queue_->Release("a");
  ASSERT_TRUE(Await([&] {
    const Work w = queue_->Get("a");
    return w.finishTries >= 3 && w.heartbeats >= w.beatsAtReturn + 3;
  }));
  EXPECT_EQ(queue_->Get("a").finished, 0);
  queue_->Set("a", &Work::finishFails, false);
  ASSERT_TRUE(Await([&] { return queue_->Get("a").finished == 1; }));
  ASSERT_TRUE(Await([&] { return queue_->Get("a").gone == 1; }));
  const Work w = queue_->Get("a");
  EXPECT_FALSE(w.sawCancel);
  auto deferred = lines_->WithMessage(
      "das ergebnis konnte nicht festgeschrieben werden; es wird erneut versucht, solange die arbeit hier gehalten "
      "wird");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].Find("arbeit")->AsString(), "a");
  EXPECT_EQ(deferred[0].Find("grund")->AsString(), "die datenbank antwortet nicht");
  auto written = lines_->WithMessage("das ergebnis wurde festgeschrieben");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].Find("versuche")->AsInt64(), w.finishTries);
}

// Without answered beats the tries follow the backoff, and they go on past the lapse of the hold:
// the execution stopped at its bound, but its outcome is written once the database takes it. A
// beat that finds the work taken meanwhile ends them: only what outlasts the work is written then.
// While the outcome waits, this instance's reclaim passes over the work, and not after.
TEST_F(ClaimLoopTest, TriesOfAnOutcomeOutlastTheHoldUntilTheWorkIsFoundTaken) {
  HoldClockFake clock;
  const Options options{.TickInterval = 5ms, .Slots = 2, .HeartbeatInterval = 10ms, .StaleTimeout = 1h,
                        .FinishRetryInitial = 1ms, .FinishRetryCeiling = 4ms, .HoldClock = clock.Fn()};
  Start(options);
  queue_->Add("a", Work{.heartbeatFails = true, .finishFails = true});
  queue_->Add("b", Work{.heartbeatFails = true, .finishFails = true});
  ASSERT_TRUE(Await([&] { return queue_->Get("a").executions == 1 && queue_->Get("b").executions == 1; }));
  queue_->Release("a");
  queue_->Release("b");
  clock.Advance(HoldBound(options));
  // The lapse cancels what is left of the executions, which had returned.
  ASSERT_TRUE(Await([&] { return queue_->Get("a").ctx.Done() && queue_->Get("b").ctx.Done(); }));
  const int triesAtLapse = queue_->Get("a").finishTries;
  ASSERT_TRUE(Await([&] { return queue_->Get("a").finishTries >= triesAtLapse + 4; }));
  EXPECT_EQ(queue_->Get("a").gone, 0);
  ASSERT_TRUE(AWholeTickLater());
  auto passed = queue_->PassedOver();
  std::sort(passed.begin(), passed.end());
  EXPECT_EQ(passed, (std::vector<std::string>{"a", "b"}));

  // The database is back for "a": its outcome is written. "b" was taken meanwhile.
  queue_->Set("a", &Work::heartbeatFails, false);
  queue_->Set("a", &Work::finishFails, false);
  queue_->Set("b", &Work::heartbeatFails, false);
  queue_->Set("b", &Work::beat, Held::kLost);
  ASSERT_TRUE(Await([&] { return queue_->Get("a").gone == 1 && queue_->Get("b").gone == 1; }));
  EXPECT_EQ(queue_->Get("a").finished, 1);
  EXPECT_EQ(queue_->Get("a").salvaged, 0);
  EXPECT_EQ(queue_->Get("b").finished, 0);
  EXPECT_EQ(queue_->Get("b").salvaged, 1);
  EXPECT_EQ(lines_->Count({"das ergebnis wurde festgeschrieben", "\"arbeit\":\"a\""}), 1);
  auto given = lines_->WithMessage("das ergebnis wurde aufgegeben: die arbeit wird hier nicht mehr gehalten");
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0].Find("arbeit")->AsString(), "b");
  ASSERT_TRUE(AWholeTickLater());
  EXPECT_TRUE(queue_->PassedOver().empty());
  queue_->Add("c");
  ASSERT_TRUE(Await([&] { return queue_->Get("c").executions == 1; }));
  queue_->Release("c");
}

// A shutdown waits for an outcome that cannot be written no longer than its grace period, even
// in the middle of a long wait between tries; the claim's thread then lets go of it.
TEST_F(ClaimLoopTest, ShutdownEndsTheTriesOfAnOutcomeAfterItsGracePeriod) {
  Start(Options{.ShutdownGracePeriod = 50ms, .FinishRetryInitial = 1h, .FinishRetryCeiling = 1h});
  queue_->Add("a", Work{.finishFails = true});
  ASSERT_TRUE(Await([&] { return queue_->Get("a").executions == 1; }));
  queue_->Release("a");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").finishTries == 1; }));
  Status st = Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "die schleife endete mit laufender arbeit");
  ASSERT_TRUE(Await([&] { return queue_->Get("a").gone == 1; }));
  EXPECT_EQ(queue_->Get("a").finished, 0);
  EXPECT_EQ(lines_->CountMessage("das ergebnis wurde aufgegeben: die schleife wurde beendet"), 1u);
}

}  // namespace
}  // namespace vantrel::jobqueue
