#include "verification/loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/tick_wait.h"
#include "core/uuid.h"

namespace vantrel::verification {

namespace {

constexpr Duration kDefaultTick = std::chrono::seconds(5);
constexpr Duration kDefaultHeartbeat = std::chrono::seconds(30);
constexpr Duration kDefaultStale = std::chrono::minutes(30);
constexpr Duration kDefaultGrace = std::chrono::seconds(30);

// Job threads that outlived the grace period: kept for the rest of the process, never joined.
void abandonThread(std::thread thread) {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<std::thread>();
  std::lock_guard lock(mutex);
  abandoned->push_back(std::move(thread));
}

}  // namespace

Status LoopOptions::Validate() const {
  if (HeartbeatInterval >= StaleJobTimeout) {
    return Fail(Error(fmt::format("die frist fuer verwaiste pruefungen ({}) muss ueber dem meldeabstand ({}) liegen",
                                  FormatDuration(StaleJobTimeout), FormatDuration(HeartbeatInterval))));
  }
  return Ok();
}

struct Loop::Shared {
  std::shared_ptr<Store> store;
  std::shared_ptr<Runner> runner;
  LoopOptions options;
  logging::Logger logger;

  std::mutex runningMutex;  // guards the fields below
  std::condition_variable jobEnded;
  int runningJobCount = 0;
  struct JobThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Touched only by the loop's thread and the destructor.
  std::vector<JobThread> threads;
  std::weak_ptr<Shared> self;

  TickWait ticks;  // woken when a job was queued on this instance or a slot came free

  int runningCount() {
    std::lock_guard lock(runningMutex);
    return runningJobCount;
  }
  void adjustRunningCount(int delta) {
    std::lock_guard lock(runningMutex);
    runningJobCount += delta;
    jobEnded.notify_all();
  }

  void reclaimStaleJobs(const Context& ctx) {
    auto n = store->ReclaimStaleJobs(ctx, options.StaleJobTimeout);
    if (!n) {
      logger.Error("verwaiste pruefungen konnten nicht freigegeben werden", {logging::Err("grund", n.error())});
    } else if (*n > 0) {
      logger.Warn("verwaiste pruefungen wurden freigegeben", {logging::Int("anzahl", *n)});
    }
  }

  void processTick(const Context& ctx) {
    // Every tick, not only at start: a crashed instance must not block a backup's verifications
    // until some instance restarts.
    reclaimStaleJobs(ctx);
    const int free = options.MaximumConcurrentVerifications - runningCount();
    if (free <= 0) return;
    auto jobs = store->ClaimQueuedJobs(ctx, free, options.InstanceName);
    if (!jobs) {
      logger.Error("anstehende pruefungen konnten nicht ermittelt werden", {logging::Err("grund", jobs.error())});
      return;
    }
    for (const Job& job : *jobs) startJob(ctx, job);
  }

  void startJob(const Context& ctx, const Job& job) {
    if (auto st = store->StartJob(ctx, job.ID, options.InstanceName); !st) {
      logger.Warn("eine uebernommene pruefung liess sich nicht starten",
                  {logging::Str("pruefung", job.ID.String()), logging::Err("grund", st.error())});
      return;
    }
    adjustRunningCount(1);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Shared> keep = self.lock();
    try {
      threads.push_back({std::thread([keep, ctx, job, ended] {
                           keep->executeJob(ctx, job);
                           ended->store(true);
                           keep->adjustRunningCount(-1);
                           keep->ticks.Wake();
                         }),
                         ended});
    } catch (const std::exception& e) {
      adjustRunningCount(-1);
      auto [rctx, cancel] = WithTimeout(Context::Background(), options.ShutdownGracePeriod);
      (void)store->FailJob(rctx, job.ID, e.what());
      cancel();
    }
  }

  void sendHeartbeats(const Context& hctx, const UUID& id) {
    while (hctx.Wait(options.HeartbeatInterval)) {
      auto [bctx, cancel] = WithTimeout(Context::Background(), options.HeartbeatInterval);
      if (auto st = store->RecordHeartbeat(bctx, id); !st) {
        logger.Warn("die lebendmeldung schlug fehl",
                    {logging::Str("pruefung", id.String()), logging::Err("grund", st.error())});
      }
      cancel();
    }
  }

  void executeJob(const Context& ctx, const Job& job) {
    logging::Logger log = logger.With({logging::Str("pruefung", job.ID.String()),
                                       logging::Str("backup", job.BackupID.String()),
                                       logging::Str("art", job.VerificationType),
                                       logging::Str("correlation_id", job.CorrelationID.String())});
    log.Info("die pruefung beginnt");
    auto [hctx, stopHeartbeats] = WithCancel(Context::Background());
    std::thread heartbeat([this, hctx = hctx, id = job.ID] { sendHeartbeats(hctx, id); });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = runner->Run(ctx, job);
    stopHeartbeats();
    heartbeat.join();

    auto [rctx, release] = WithTimeout(WithoutCancel(ctx), options.ShutdownGracePeriod);
    auto fail = [&](std::string_view message) {
      if (auto st = store->FailJob(rctx, job.ID, message); !st) {
        log.Error("der fehlschlag konnte nicht vermerkt werden", {logging::Err("grund", st.error())});
      }
    };
    if (!outcome) {
      log.Error("die pruefung konnte nicht durchgefuehrt werden", {logging::Err("grund", outcome.error())});
      fail(outcome.error().Message());
      release();
      return;
    }
    // A stopped check says nothing about the backup: no verdict, the classification stays.
    for (const Finding& f : outcome->Report.Findings) {
      if (f.Code == "VERIFICATION_CANCELLED" || f.Code == "TEST_CANCELLED") {
        log.Error("die pruefung konnte nicht durchgefuehrt werden", {logging::Str("grund", f.Message)});
        fail(f.Message);
        release();
        return;
      }
    }
    const RestoreTestReport* test = outcome->RestoreTest ? &*outcome->RestoreTest : nullptr;
    if (auto st = store->FinishJob(rctx, job.ID, outcome->Report, test); !st) {
      log.Error("das ergebnis konnte nicht festgeschrieben werden", {logging::Err("grund", st.error())});
      release();
      return;
    }
    release();
    const Report& r = outcome->Report;
    std::vector<logging::Attr> attrs{logging::Str("ergebnis", r.Summary()), logging::Int("geprueft", r.ChunksChecked),
                                     logging::Int("fehlend", r.ChunksMissing),
                                     logging::Int("beschaedigt", r.ChunksCorrupted),
                                     logging::Dur("dauer", std::chrono::steady_clock::now() - start)};
    log.Log(r.IsClean() ? logging::Level::kInfo : logging::Level::kError, "die pruefung ist abgeschlossen", attrs);
  }

  void reapThreads() {
    std::erase_if(threads, [](JobThread& t) {
      if (!t.ended->load()) return false;
      t.thread.join();
      return true;
    });
  }

  void shutdown() {
    logger.Info("die pruefschleife wird beendet");
    bool ended;
    {
      std::unique_lock lock(runningMutex);
      ended = jobEnded.wait_for(lock, options.ShutdownGracePeriod, [&] { return runningJobCount == 0; });
    }
    reapThreads();
    if (ended) {
      logger.Info("alle pruefungen wurden abgeschlossen");
    } else {
      logger.Warn("pruefungen liefen beim beenden noch", {logging::Dur("frist", options.ShutdownGracePeriod)});
    }
  }
};

Loop::~Loop() {
  for (auto& t : shared_->threads) {
    if (t.ended->load()) {
      t.thread.join();
    } else {
      abandonThread(std::move(t.thread));
    }
  }
  shared_->threads.clear();
}

const LoopOptions& Loop::Options() const { return shared_->options; }

Status Loop::Run(const Context& ctx) {
  Shared& s = *shared_;
  s.logger.Info("die pruefschleife beginnt", {logging::Str("instanz", s.options.InstanceName),
                                              logging::Int("gleichzeitig", s.options.MaximumConcurrentVerifications)});
  s.reclaimStaleJobs(ctx);
  auto next = std::chrono::steady_clock::now() + s.options.TickInterval;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next) {
      const TickWait::End end = s.ticks.Wait(ctx, std::chrono::duration_cast<Duration>(next - now));
      if (end == TickWait::End::kStopped) break;
      // A woken tick comes between the regular ones and leaves their cadence alone.
      if (end == TickWait::End::kElapsed) {
        while (next <= std::chrono::steady_clock::now()) next += s.options.TickInterval;
      }
    } else {
      if (ctx.Done()) break;
      while (next <= std::chrono::steady_clock::now()) next += s.options.TickInterval;
    }
    s.processTick(ctx);
    s.reapThreads();
  }
  s.shutdown();
  return Ok();
}

Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store> store, std::shared_ptr<Runner> runner,
                                      const logging::Logger& logger, LoopOptions options) {
  if (!store) return Fail(Error("die pruefschleife braucht eine datenzugriffsschicht"));
  if (!runner) return Fail(Error("die pruefschleife braucht einen ausfuehrenden"));
  if (options.InstanceName.empty()) options.InstanceName = "verification-" + UUID::MustNewRandom().String().substr(0, 8);
  if (options.TickInterval <= Duration::zero()) options.TickInterval = kDefaultTick;
  if (options.MaximumConcurrentVerifications <= 0) options.MaximumConcurrentVerifications = 1;
  if (options.HeartbeatInterval <= Duration::zero()) options.HeartbeatInterval = kDefaultHeartbeat;
  if (options.StaleJobTimeout <= Duration::zero()) options.StaleJobTimeout = kDefaultStale;
  if (options.ShutdownGracePeriod <= Duration::zero()) options.ShutdownGracePeriod = kDefaultGrace;
  VANTREL_TRY(options.Validate());
  auto shared = std::make_shared<Loop::Shared>();
  shared->store = std::move(store);
  shared->runner = std::move(runner);
  shared->options = std::move(options);
  shared->logger = logger.WithComponent("verification-loop");
  shared->self = shared;
  // Weak: the store may outlive the loop.
  shared->store->SetJobQueuedListener([weak = std::weak_ptr<Loop::Shared>(shared)] {
    if (auto s = weak.lock()) s->ticks.Wake();
  });
  return std::shared_ptr<Loop>(new Loop(shared));
}

}  // namespace vantrel::verification
