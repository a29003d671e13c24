#include "jobqueue/loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <time.h>

#include <fmt/format.h>

#include "core/durations.h"
#include "core/hold.h"
#include "core/tick_wait.h"
#include "core/uuid.h"

namespace vantrel::jobqueue {

namespace {

constexpr Duration kDefaultHeartbeatWriteLimit = std::chrono::seconds(5);
constexpr Duration kFirstFinishRetry = std::chrono::seconds(1);

// Claim threads that outlived the shutdown's grace period. Kept for the rest of the process and
// never joined, so neither a destructor nor the exit waits for work that ignores cancellation.
void abandonThread(std::thread thread) {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<std::thread>();
  std::lock_guard lock(mutex);
  abandoned->push_back(std::move(thread));
}

Duration bootTime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The hold of one execution. The heartbeat thread confirms and loses it; the execution (and
// whatever it calls) checks it. Once lost it stays lost, whatever a later beat finds.
class claimHold final : public Hold {
 public:
  // Started confirmed at `start`: the claim's start stamped the row.
  claimHold(std::function<Duration()> clock, Duration bound, Duration start)
      : clock_(std::move(clock)), bound_(bound), confirmed_(start.count()) {}

  Status Check() const override {
    switch (lost_.load()) {
      case kTaken:
        return Fail(Errorf("{}: die arbeit wurde freigegeben oder von einer anderen instanz uebernommen", ErrHoldLost));
      case kLapsed:
        return Fail(Errorf("{}: keine bestaetigte lebendmeldung innerhalb von {}", ErrHoldLost, FormatDuration(bound_)));
      default:
        break;
    }
    if (Remaining() > Duration::zero()) return Ok();
    int expected = kHeld;
    lost_.compare_exchange_strong(expected, kLapsed);
    return Check();
  }

  Duration Now() const { return clock_(); }
  // Time left until the hold lapses without a further confirmation.
  Duration Remaining() const { return Duration(confirmed_.load()) + bound_ - Now(); }
  bool Lost() const { return lost_.load() != kHeld; }
  bool Taken() const { return lost_.load() == kTaken; }
  // A beat sent at `sent` reached the row as this instance's.
  void Confirm(Duration sent) {
    int64_t seen = confirmed_.load();
    while (seen < sent.count() && !confirmed_.compare_exchange_weak(seen, sent.count())) {
    }
  }
  // Also after a lapse: that the work is another's now is what decides about its outcome.
  void Lose() { lost_.store(kTaken); }

 private:
  enum : int { kHeld, kLapsed, kTaken };
  std::function<Duration()> clock_;
  Duration bound_;
  std::atomic<int64_t> confirmed_;  // Duration::rep of the last confirmed beat's send time
  mutable std::atomic<int> lost_{kHeld};
};

// The claim as its heartbeat sees it from the end of the execution on. A beat never runs beside a
// try of the outcome, so it cannot read the row half-way through it; none follows the written
// outcome (the row has ended then, which is no loss of the work); and a beat that the database
// answered brings the next try forward: the database is back.
class finishingClaim final : public Claim {
 public:
  explicit finishingClaim(Claim& claim) : claim_(claim) {}

  std::string Key() const override { return claim_.Key(); }
  bool Start(const Context& ctx) override { return claim_.Start(ctx); }
  void Execute(const Context& ctx, const CancelFunc& cancel) override { claim_.Execute(ctx, cancel); }
  void Abandon(const Error& err) override { claim_.Abandon(err); }

  Result<Held> Heartbeat(const Context& ctx) override {
    return beside([&] { return claim_.Heartbeat(ctx); });
  }
  Result<Held> Watch(const Context& ctx) override {
    return beside([&] { return claim_.Watch(ctx); });
  }

  Status Finish() override { return ending([&] { return claim_.Finish(); }); }
  Status Salvage() override { return ending([&] { return claim_.Salvage(); }); }

  // Waits before the next try: d, or until a beat was answered, or the end of ctx.
  TickWait::End AwaitRetry(const Context& ctx, Duration d) { return answered_.Wait(ctx, d); }

 private:
  template <class F>
  Status ending(F call) {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    Status written = call();
    if (written) written_ = true;
    return written;
  }

  template <class F>
  Result<Held> beside(F call) {
    std::lock_guard lock(mutex_);
    if (written_) return Held::kHere;
    Result<Held> held = call();
    if (held && finishing_) answered_.Wake();
    return held;
  }

  Claim& claim_;
  std::mutex mutex_;  // one call at a time: a beat or a try of the outcome
  bool finishing_ = false;
  bool written_ = false;
  TickWait answered_;
};

}  // namespace

Duration HoldBound(const Options& o) {
  const Duration margin = std::min(o.StaleTimeout / 10, (o.StaleTimeout - o.HeartbeatInterval) / 2);
  return o.StaleTimeout - std::max(margin, Duration::zero());
}

Result<Options> ResolveOptions(Options o, const Options& d, std::string_view instancePrefix,
                               std::string_view refusal) {
  if (o.InstanceName.empty()) o.InstanceName = std::string(instancePrefix) + UUID::MustNewRandom().String().substr(0, 8);
  auto fill = [](Duration& field, Duration fallback) {
    if (field <= Duration::zero()) field = fallback;
  };
  fill(o.TickInterval, d.TickInterval);
  if (o.Slots <= 0) o.Slots = d.Slots;
  fill(o.HeartbeatInterval, d.HeartbeatInterval);
  fill(o.StaleTimeout, d.StaleTimeout);
  fill(o.ShutdownGracePeriod, d.ShutdownGracePeriod);
  fill(o.HeartbeatWriteLimit, d.HeartbeatWriteLimit > Duration::zero() ? d.HeartbeatWriteLimit : kDefaultHeartbeatWriteLimit);
  // A database that answers again takes the outcome within a tick.
  fill(o.FinishRetryCeiling, d.FinishRetryCeiling > Duration::zero() ? d.FinishRetryCeiling : o.TickInterval);
  fill(o.FinishRetryInitial, d.FinishRetryInitial > Duration::zero() ? d.FinishRetryInitial : kFirstFinishRetry);
  o.FinishRetryInitial = std::min(o.FinishRetryInitial, o.FinishRetryCeiling);
  if (o.HeartbeatInterval >= o.StaleTimeout) {
    return Fail(Error(fmt::format(fmt::runtime(refusal), FormatDuration(o.StaleTimeout), FormatDuration(o.HeartbeatInterval))));
  }
  return o;
}

struct Loop::Shared {
  Shared(std::shared_ptr<Queue> q, Options o, Texts t, logging::Logger l)
      : queue(std::move(q)), options(std::move(o)), texts(std::move(t)), logger(std::move(l)) {
    std::tie(retries, endRetries) = WithCancel(Context::Background());
  }

  std::shared_ptr<Queue> queue;
  Options options;
  Texts texts;
  logging::Logger logger;

  std::mutex mutex;  // guards the fields below
  std::condition_variable claimEnded;
  std::map<std::string, CancelFunc> active;  // by key
  int running = 0;  // the wait group of executing claims
  TickWait ticks;   // woken when work was queued here or a slot came free

  struct ClaimThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> counted;  // the claim has taken itself out of `running`
  };
  // Touched only by the thread that runs Run and by the destructor of Loop.
  std::vector<ClaimThread> threads;
  std::weak_ptr<Shared> self;
  // Ends when the shutdown's grace period is over: outcomes are no longer tried again after that.
  Context retries = Context::Background();
  CancelFunc endRetries;

  void reclaim(const Context& ctx);
  void tick(const Context& ctx);
  void start(const Context& ctx, std::unique_ptr<Claim> claim);
  void heartbeat(const Context& ctx, Claim& claim, claimHold& hold, const std::string& key, const CancelFunc& cancel);
  void execute(Claim& claim, claimHold& hold, const std::string& key, const Context& ctx, const CancelFunc& cancel);
  void finish(finishingClaim& claim, claimHold& hold, const std::string& key);
  void reapThreads();
  Status shutdown();
};

void Loop::Shared::reclaim(const Context& ctx) {
  // Work that executes here, or whose outcome waits for the database, is this instance's to
  // record: its own lapsed hold does not make it lost.
  std::vector<std::string> pending;
  {
    std::lock_guard lock(mutex);
    for (const auto& [key, cancel] : active) pending.push_back(key);
  }
  if (auto n = queue->ReclaimStale(ctx, options.StaleTimeout, pending); !n) {
    logger.Error(texts.ReclaimFailed, {logging::Err("grund", n.error())});
  } else if (*n > 0) {
    logger.Warn(texts.Reclaimed, {logging::Int("anzahl", *n), logging::Dur("frist", options.StaleTimeout)});
  }
}

void Loop::Shared::tick(const Context& ctx) {
  if (ctx.Done()) return;
  // Every tick, not only at start: a crashed instance must not hold its work until some instance
  // restarts.
  reclaim(ctx);
  queue->BeforeClaim(ctx);
  int free;
  {
    std::lock_guard lock(mutex);
    free = options.Slots - running;
  }
  if (free <= 0) return;
  auto claims = queue->ClaimNext(ctx, free, options.InstanceName);
  if (!claims) {
    logger.Error(texts.ClaimFailed, {logging::Err("grund", claims.error())});
    return;
  }
  for (auto& claim : *claims) start(ctx, std::move(claim));
}

void Loop::Shared::start(const Context& ctx, std::unique_ptr<Claim> owned) {
  const std::string key = owned->Key();
  {
    // Cancelled and queued again while its execution here still ends: it starts once that ended.
    std::lock_guard lock(mutex);
    if (active.contains(key)) {
      logger.Debug(texts.StillExecuting, {logging::Str(texts.KeyAttribute, key)});
      return;
    }
  }
  // A shutdown that came first leaves the work queued for the next claim.
  if (ctx.Done()) return;
  // Taken before the start's write: the row's stamp is no older than this.
  auto hold = std::make_shared<claimHold>(options.HoldClock, HoldBound(options), options.HoldClock());
  // Not ended by a shutdown that comes meanwhile: a start whose write landed but whose answer was
  // cut off would leave its row started with nothing executing it. A started claim is carried out
  // and then cancelled like any other.
  auto [startCtx, startDone] = WithTimeout(WithoutCancel(ctx), options.HeartbeatWriteLimit);
  const bool started = owned->Start(startCtx);
  startDone();
  if (!started) return;
  std::shared_ptr<Claim> claim = std::move(owned);
  // The claim keeps the tick's values but not the process-wide cancellation: only its own cancel
  // function (shutdown, or a heartbeat that finds it no longer held) stops it.
  auto [claimCtx, cancel] = WithCancel(WithHold(WithoutCancel(ctx), hold));
  {
    std::lock_guard lock(mutex);
    active[key] = cancel;
    ++running;
  }
  auto counted = std::make_shared<std::atomic<bool>>(false);
  // The thread holds the shared state, so that everything it uses outlives the loop if need be.
  std::shared_ptr<Shared> keep = self.lock();
  auto body = [keep, claim, hold, claimCtx = claimCtx, cancel = cancel, key, counted] {
    keep->execute(*claim, *hold, key, claimCtx, cancel);
    {
      std::lock_guard lock(keep->mutex);
      keep->active.erase(key);
    }
    cancel();
    {
      std::lock_guard lock(keep->mutex);
      --keep->running;
      counted->store(true);
      keep->claimEnded.notify_all();
    }
    // The freed slot takes the next queued work now rather than at the next tick.
    keep->ticks.Wake();
  };
  try {
    threads.push_back({std::thread(body), counted});
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex);
      active.erase(key);
      --running;
    }
    cancel();
    claim->Abandon(Error(e.what()));
  }
}

void Loop::Shared::heartbeat(const Context& ctx, Claim& claim, claimHold& hold, const std::string& key,
                             const CancelFunc& cancel) {
  using Clock = std::chrono::steady_clock;
  const bool watching = options.WatchInterval > Duration::zero();
  auto nextBeat = Clock::now() + options.HeartbeatInterval;
  bool stopped = false;
  auto stop = [&] {
    if (stopped) return;
    stopped = true;
    cancel();
  };
  bool toldLost = false;
  auto checkHold = [&] {
    if (auto held = hold.Check(); !held && !toldLost) {
      toldLost = true;
      logger.Warn("die ausfuehrung hat ihren anspruch verloren und wird beendet",
                  {logging::Str(texts.KeyAttribute, key), logging::Err("grund", held.error())});
      stop();
    }
  };
  // ctx ends when the execution has returned, not with its cancellation.
  for (;;) {
    Duration wait = std::chrono::duration_cast<Duration>(nextBeat - Clock::now());
    if (watching) wait = std::min(wait, options.WatchInterval);
    // Woken when the hold lapses, so that the execution stops then even between two files.
    if (!hold.Lost()) wait = std::min(wait, hold.Remaining());
    if (!ctx.Wait(std::max(wait, Duration::zero()))) return;
    checkHold();
    const bool beat = Clock::now() >= nextBeat;
    if (!beat && !watching) continue;
    if (beat) nextBeat = Clock::now() + options.HeartbeatInterval;
    auto [hctx, hcancel] = WithTimeout(Context::Background(), options.HeartbeatWriteLimit);
    // The row's stamp is no older than the moment the beat was sent.
    const Duration sent = hold.Now();
    auto held = beat ? claim.Heartbeat(hctx) : claim.Watch(hctx);
    hcancel();
    if (!held) {
      // Confirms nothing: the hold lapses unless a later beat gets through in time.
      if (beat) {
        logger.Warn("die lebendmeldung schlug fehl",
                    {logging::Str(texts.KeyAttribute, key), logging::Err("grund", held.error())});
      }
      continue;
    }
    if (*held == Held::kLost) {
      hold.Lose();
      checkHold();
      continue;
    }
    if (beat) hold.Confirm(sent);
    if (*held == Held::kCancelled) stop();
  }
}

void Loop::Shared::execute(Claim& claim, claimHold& hold, const std::string& key, const Context& ctx,
                           const CancelFunc& cancel) {
  finishingClaim guarded(claim);
  // Not ended by the execution's cancellation: a cancelled execution still holds what it works on
  // until it has returned, and its heartbeat says so. It beats on until the outcome is written,
  // so that work whose outcome waits for the database is not taken for lost meanwhile.
  auto [beatCtx, stopBeat] = WithCancel(WithoutCancel(ctx));
  std::thread beat([this, &guarded, &hold, &key, &cancel, beatCtx = beatCtx] {
    heartbeat(beatCtx, guarded, hold, key, cancel);
  });
  claim.Execute(ctx, cancel);
  finish(guarded, hold, key);
  stopBeat();
  beat.join();
}

void Loop::Shared::finish(finishingClaim& claim, claimHold& hold, const std::string& key) {
  Duration wait = options.FinishRetryInitial;
  // Once the work was found taken, only what outlasts it is written (Salvage), never the outcome:
  // the other instance's record stands.
  bool salvaging = false;
  bool toldFailure = false;
  for (int tries = 1;; ++tries) {
    if (!salvaging && hold.Taken()) {
      const Status held = hold.Check();
      if (tries == 1) {
        logger.Warn("das ergebnis wird nicht festgeschrieben: die ausfuehrung hat ihren anspruch verloren",
                    {logging::Str(texts.KeyAttribute, key), logging::Err("grund", held.error())});
      } else {
        logger.Error("das ergebnis wurde aufgegeben: die arbeit wird hier nicht mehr gehalten",
                     {logging::Str(texts.KeyAttribute, key), logging::Int("versuche", tries - 1),
                      logging::Err("grund", held.error())});
      }
      salvaging = true;
      toldFailure = false;
    } else if (tries == 1 && hold.Lost()) {
      // Lapsed: the execution stopped writing at its bound, but what it finished is recorded
      // unless another instance took the work meanwhile, which the write itself finds out.
      logger.Warn("die ausfuehrung hat ihren anspruch verloren; ihr ergebnis wird festgeschrieben, sofern die "
                  "arbeit keiner anderen instanz zugefallen ist",
                  {logging::Str(texts.KeyAttribute, key), logging::Err("grund", hold.Check().error())});
    }
    Status written = salvaging ? claim.Salvage() : claim.Finish();
    if (written) {
      if (tries > 1 && !salvaging) {
        logger.Info("das ergebnis wurde festgeschrieben",
                    {logging::Str(texts.KeyAttribute, key), logging::Int("versuche", tries)});
      }
      return;
    }
    // Once per outage, not per try.
    if (!toldFailure) {
      toldFailure = true;
      logger.Warn(salvaging ? "was die ausfuehrung hinterlassen hat, konnte nicht festgeschrieben werden; es wird "
                              "erneut versucht"
                            : "das ergebnis konnte nicht festgeschrieben werden; es wird erneut versucht, solange die "
                              "arbeit hier gehalten wird",
                  {logging::Str(texts.KeyAttribute, key), logging::Err("grund", written.error())});
    }
    if (claim.AwaitRetry(retries, wait) == TickWait::End::kStopped) {
      logger.Error("das ergebnis wurde aufgegeben: die schleife wurde beendet",
                   {logging::Str(texts.KeyAttribute, key), logging::Int("versuche", tries),
                    logging::Err("grund", written.error())});
      return;
    }
    wait = std::min(wait * 2, options.FinishRetryCeiling);
  }
}

void Loop::Shared::reapThreads() {
  std::erase_if(threads, [](ClaimThread& t) {
    if (!t.counted->load()) return false;
    t.thread.join();  // only the return of its body is left
    return true;
  });
}

Status Loop::Shared::shutdown() {
  logger.Info(texts.Stopping, {logging::Dur("frist", options.ShutdownGracePeriod)});
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mutex);
    for (const auto& [key, cancel] : active) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
  bool ended;
  {
    std::unique_lock lock(mutex);
    ended = claimEnded.wait_for(lock, options.ShutdownGracePeriod, [&] { return running == 0; });
  }
  // Outcomes still waiting for the database are given up: the shutdown waits no longer.
  endRetries();
  reapThreads();
  if (ended) {
    if (!texts.AllEnded.empty()) logger.Info(texts.AllEnded);
    return Ok();
  }
  if (!texts.GraceExpired.empty()) {
    logger.Warn(texts.GraceExpired, {logging::Dur("frist", options.ShutdownGracePeriod)});
  }
  if (texts.GraceExpiredError.empty()) return Ok();
  return Fail(Error(texts.GraceExpiredError));
}

std::shared_ptr<Loop> NewLoop(std::shared_ptr<Queue> queue, Options options, Texts texts, logging::Logger logger) {
  if (!options.HoldClock) options.HoldClock = bootTime;
  if (options.HeartbeatWriteLimit <= Duration::zero()) options.HeartbeatWriteLimit = kDefaultHeartbeatWriteLimit;
  // A beat sent on time is answered (or given up) before the hold it is to confirm lapses.
  const Duration room = HoldBound(options) - options.HeartbeatInterval;
  if (room > Duration::zero()) options.HeartbeatWriteLimit = std::min(options.HeartbeatWriteLimit, room);
  auto shared = std::make_shared<Loop::Shared>(std::move(queue), std::move(options), std::move(texts), std::move(logger));
  shared->self = shared;
  if (shared->queue) {
    // Weak: the queue may outlive the loop.
    shared->queue->SetQueuedListener([weak = std::weak_ptr<Loop::Shared>(shared)] {
      if (auto s = weak.lock()) s->ticks.Wake();
    });
  }
  return std::shared_ptr<Loop>(new Loop(std::move(shared)));
}

Loop::~Loop() {
  for (auto& t : shared_->threads) {
    if (t.counted->load()) {
      t.thread.join();
    } else {
      abandonThread(std::move(t.thread));
    }
  }
  shared_->threads.clear();
}

const Options& Loop::options() const { return shared_->options; }

bool Loop::CancelClaim(const std::string& key) {
  CancelFunc cancel;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->active.find(key);
    if (it == shared_->active.end()) return false;
    cancel = it->second;
  }
  cancel();
  return true;
}

Status Loop::Run(const Context& ctx) {
  Shared& s = *shared_;
  s.logger.Info(s.texts.Started, {logging::Str("instanz", s.options.InstanceName),
                                  logging::Dur("takt", s.options.TickInterval),
                                  logging::Int("gleichzeitig", s.options.Slots)});
  const Duration interval = s.options.TickInterval;
  auto next = std::chrono::steady_clock::now() + interval;
  bool tickNow = s.options.FirstTickAtOnce;
  if (!tickNow && !ctx.Done()) s.reclaim(ctx);
  for (;;) {
    if (tickNow) {
      s.tick(ctx);
      s.reapThreads();
    }
    tickNow = true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      const TickWait::End end = s.ticks.Wait(ctx, std::chrono::duration_cast<Duration>(next - now));
      if (end == TickWait::End::kStopped) break;
      // A woken tick comes between the regular ones and leaves their cadence alone.
      if (end == TickWait::End::kElapsed) next += interval;
    } else {
      // A tick that outlasted the interval is followed by one at once; missed ones are dropped.
      if (ctx.Done()) break;
      while (next <= now) next += interval;
    }
  }
  return s.shutdown();
}

}  // namespace vantrel::jobqueue
