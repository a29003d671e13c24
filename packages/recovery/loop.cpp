#include "recovery/loop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/durations.h"
#include "core/tick_wait.h"
#include "core/uuid.h"

namespace vantrel::recovery {

namespace {

constexpr Duration kDefaultTickInterval = std::chrono::seconds(5);
constexpr int kDefaultMaximumConcurrentRestores = 1;
constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);
constexpr Duration kDefaultStaleRestoreTimeout = std::chrono::minutes(5);
constexpr Duration kDefaultShutdownGracePeriod = std::chrono::seconds(30);
constexpr Duration kDefaultCheckpointInterval = std::chrono::seconds(5);
constexpr Duration kWriteLimit = std::chrono::seconds(5);
constexpr Duration kFinishLimit = std::chrono::seconds(30);

constexpr std::string_view kCancelledMessage =
    "Die Wiederherstellung wurde abgebrochen. Der Pruefpunkt der Sitzung erlaubt eine Fortsetzung.";

// Restore threads that outlived the shutdown's grace period: kept for the rest of the process and
// never joined, so neither a destructor nor the exit waits for a restore that does not end.
void abandonThread(std::thread thread) {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<std::thread>();
  std::lock_guard lock(mutex);
  abandoned->push_back(std::move(thread));
}

// The checkpoint of one running restore, fed by the executor's per-file callback.
class checkpointTracker {
 public:
  checkpointTracker(std::shared_ptr<Store> store, std::optional<RestoreSession> session, Duration interval,
                    std::string instance, CancelFunc cancelRestore, logging::Logger logger)
      : store_(std::move(store)), session_(std::move(session)), interval_(interval), instance_(std::move(instance)),
        cancelRestore_(std::move(cancelRestore)), logger_(std::move(logger)),
        lastWriteTime_(std::chrono::steady_clock::now()) {
    if (session_) {
      current_ = session_->Checkpoint;
      baseFiles_ = current_.FilesCompleted;
      baseBytes_ = current_.BytesCompleted;
    }
  }

  void recordEntry(const std::string& path, int64_t size) {
    Checkpoint copy;
    {
      std::lock_guard lock(mutex_);
      current_.LastCompletedPath = path;
      ++current_.FilesCompleted;
      current_.BytesCompleted += size;
      // Without a session the count still feeds the job's counters; there is nothing to write.
      if (!session_) return;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastWriteTime_ < interval_) return;
      lastWriteTime_ = now;
      copy = current_;
    }
    write(copy);
  }

  // The executor starts again from the beginning: earlier progress no longer counts.
  void restart() {
    std::lock_guard lock(mutex_);
    current_ = Checkpoint{};
    baseFiles_ = 0;
    baseBytes_ = 0;
  }

  void flush() {
    if (!session_) return;
    Checkpoint copy;
    {
      std::lock_guard lock(mutex_);
      copy = current_;
    }
    write(copy);
  }

  // Files and bytes in place over all attempts that count, as the checkpoint says.
  std::pair<int64_t, int64_t> placed() {
    std::lock_guard lock(mutex_);
    return {current_.FilesCompleted, current_.BytesCompleted};
  }

  int64_t baseFiles() {
    std::lock_guard lock(mutex_);
    return baseFiles_;
  }
  int64_t baseBytes() {
    std::lock_guard lock(mutex_);
    return baseBytes_;
  }

 private:
  void write(const Checkpoint& cp) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWriteLimit);
    auto held = store_->SaveCheckpoint(ctx, session_->ID, cp, instance_);
    cancel();
    // A failed write is ignored: the next one carries the newer state.
    if (held && !*held) {
      logger_.Info("der auftrag laeuft nicht mehr fuer diese instanz; die ausfuehrung wird abgebrochen");
      cancelRestore_();
    }
  }

  std::shared_ptr<Store> store_;
  std::optional<RestoreSession> session_;
  Duration interval_;
  std::string instance_;
  CancelFunc cancelRestore_;
  logging::Logger logger_;
  std::mutex mutex_;
  Checkpoint current_;
  std::chrono::steady_clock::time_point lastWriteTime_;
  int64_t baseFiles_ = 0;
  int64_t baseBytes_ = 0;
};

}  // namespace

Error NewExecutionError(std::string code, std::string message, std::optional<Error> cause) {
  ExecutionError payload{std::move(code), message, cause};
  Error err = cause ? Error::Wrapping(std::move(message), {*cause}) : Error(std::move(message));
  return err.WithPayload(std::move(payload));
}

ExecutionAnswer NotImplementedExecutor::Execute(const Context& /*ctx*/, const ExecutionRequest& /*request*/) {
  return {ExecutionResult{}, NewExecutionError("EXECUTOR_NOT_CONFIGURED",
                                               "Fuer diesen Dienst ist keine Wiederherstellung eingerichtet.")};
}

Status LoopOptions::Validate() const {
  if (HeartbeatInterval >= StaleRestoreTimeout) {
    return Fail(Error(fmt::format("die frist fuer verwaiste auftraege ({}) muss ueber dem meldeabstand ({}) liegen",
                                  FormatDuration(StaleRestoreTimeout), FormatDuration(HeartbeatInterval))));
  }
  return Ok();
}

RestoreOutcome evaluateRestore(const ExecutionResult& result, const std::optional<Error>& err, bool cancelled) {
  RestoreOutcome o;
  o.BytesRestored = result.BytesRestored;
  o.FilesRestored = result.FilesRestored;
  o.FilesSkipped = result.FilesSkipped;
  if (cancelled) {
    o.Status = RestoreStatusCancelled;
    o.ErrorCode = "CANCELLED";
    o.ErrorMessage = kCancelledMessage;
  } else if (err) {
    o.Status = RestoreStatusFailed;
    if (const ExecutionError* e = err->As<ExecutionError>()) {
      o.ErrorCode = e->Code;
      o.ErrorMessage = e->Message;
    } else {
      o.ErrorCode = "RESTORE_FAILED";
      o.ErrorMessage = err->Message();
    }
  } else if (result.FilesSkipped <= 0) {
    o.Status = RestoreStatusSucceeded;
  } else {
    o.Status = RestoreStatusPartialFailure;
    o.ErrorCode = "PARTIAL_RESTORE";
    o.ErrorMessage = fmt::format("{} Objekte wurden nicht zurueckgeschrieben.", result.FilesSkipped);
    if (!result.SkipReasons.empty()) o.ErrorMessage += " " + result.SkipReasons.front();
  }
  return o;
}

struct Loop::Shared {
  std::shared_ptr<Store> store;
  std::shared_ptr<Executor> executor;
  LoopOptions options;
  logging::Logger logger;

  std::mutex mutex;  // guards the fields below
  std::condition_variable restoreEnded;
  std::map<std::string, CancelFunc> activeRestores;
  int runningCount = 0;

  struct RestoreThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> released;
  };
  std::vector<RestoreThread> threads;  // touched only by the thread in Run and by ~Loop
  std::weak_ptr<Shared> self;
  TickWait ticks;  // woken when a job was queued here or a slot freed

  void performTick(const Context& ctx);
  void startRestore(const Context& ctx, const RestoreJob& job);
  void executeRestore(const Context& ctx, const CancelFunc& cancelRestore, const RestoreJob& job,
                      const std::optional<RestoreSession>& session);
  void finishRestore(const RestoreJob& job, const std::optional<RestoreSession>& session,
                     const RestoreOutcome& outcome, Duration elapsed, const logging::Logger& log);
  void reapThreads();
  Status shutdown();
};

void Loop::Shared::performTick(const Context& ctx) {
  if (ctx.Done()) return;
  if (auto n = store->ReclaimStaleRestores(ctx, options.StaleRestoreTimeout); !n) {
    logger.Error("verwaiste wiederherstellungen konnten nicht freigegeben werden", {logging::Err("grund", n.error())});
  } else if (*n > 0) {
    logger.Warn("verwaiste wiederherstellungen freigegeben", {logging::Int("anzahl", *n)});
  }
  int free;
  {
    std::lock_guard lock(mutex);
    free = options.MaximumConcurrentRestores - runningCount;
  }
  if (free <= 0) return;
  auto jobs = store->ClaimQueuedRestores(ctx, free, options.InstanceName);
  if (!jobs) {
    logger.Error("anstehende wiederherstellungen konnten nicht uebernommen werden",
                 {logging::Err("grund", jobs.error())});
    return;
  }
  for (const RestoreJob& job : *jobs) startRestore(ctx, job);
}

void Loop::Shared::startRestore(const Context& ctx, const RestoreJob& job) {
  const std::string key = job.ID.String();
  {
    // Cancelled and resumed while its execution here still ends: it starts once that has ended.
    std::lock_guard lock(mutex);
    if (activeRestores.contains(key)) {
      logger.Debug("der auftrag wird hier noch ausgefuehrt", {logging::Str("restore_id", key)});
      return;
    }
  }
  auto session = store->GetActiveSession(ctx, job.ID);
  if (!session) {
    logger.Error("die sitzung war nicht lesbar", {logging::Str("restore_id", key), logging::Err("grund", session.error())});
    return;
  }
  if (auto st = store->StartRestore(ctx, job.ID, options.InstanceName); !st) {
    logger.Debug("der auftrag war nicht mehr startbar", {logging::Str("restore_id", key), logging::Err("grund", st.error())});
    return;
  }
  auto [restoreCtx, cancelRestore] = WithCancel(WithoutCancel(ctx));
  {
    std::lock_guard lock(mutex);
    ++runningCount;
    activeRestores[key] = cancelRestore;
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Shared> keep = self.lock();
  auto body = [keep, restoreCtx = restoreCtx, cancelRestore = cancelRestore, job, session = *session, key, released] {
    keep->executeRestore(restoreCtx, cancelRestore, job, session);
    {
      std::lock_guard lock(keep->mutex);
      --keep->runningCount;
      keep->activeRestores.erase(key);
    }
    cancelRestore();
    {
      std::lock_guard lock(keep->mutex);
      released->store(true);
      keep->restoreEnded.notify_all();
    }
    // The freed slot takes the next queued job now rather than at the next tick.
    keep->ticks.Wake();
  };
  try {
    threads.push_back({std::thread(body), released});
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex);
      --runningCount;
      activeRestores.erase(key);
    }
    cancelRestore();
    finishRestore(job, *session, evaluateRestore({}, Error(e.what()), false), Duration{0},
                  logger.With({logging::Str("restore_id", key), logging::Str("ziel", job.TargetRef)}));
  }
}

void Loop::Shared::executeRestore(const Context& ctx, const CancelFunc& cancelRestore, const RestoreJob& job,
                                  const std::optional<RestoreSession>& session) {
  const auto started = std::chrono::steady_clock::now();
  const logging::Logger log =
      logger.With({logging::Str("restore_id", job.ID.String()), logging::Str("ziel", job.TargetRef)});
  std::string resumeAfter;
  if (session && !session->Checkpoint.LastCompletedPath.empty()) {
    resumeAfter = session->Checkpoint.LastCompletedPath;
    log.Info("wiederherstellung wird fortgesetzt",
             {logging::Str("ab_pfad", resumeAfter), logging::Int("bereits_fertig", session->Checkpoint.FilesCompleted)});
  } else {
    log.Info("wiederherstellung gestartet", {logging::Bool("ueberschreibt", job.OverwriteExisting)});
  }

  auto [beatCtx, stopBeat] = WithCancel(ctx);
  std::thread beat([this, beatCtx = beatCtx, id = job.ID, &cancelRestore, &log] {
    while (beatCtx.Wait(options.HeartbeatInterval)) {
      auto [hctx, hcancel] = WithTimeout(Context::Background(), kWriteLimit);
      auto held = store->RecordHeartbeat(hctx, id, options.InstanceName);
      hcancel();
      if (!held) {
        logger.Warn("die lebendmeldung schlug fehl",
                    {logging::Str("restore_id", id.String()), logging::Err("grund", held.error())});
        continue;
      }
      if (!*held) {
        // Cancelled through the API, reclaimed as lost or taken elsewhere: this execution ends.
        log.Info("der auftrag laeuft nicht mehr fuer diese instanz; die ausfuehrung wird abgebrochen");
        cancelRestore();
        return;
      }
    }
  });

  checkpointTracker tracker(store, session, options.CheckpointInterval, options.InstanceName, cancelRestore, log);
  ExecutionRequest request{job, resumeAfter,
                           [&tracker](const std::string& path, int64_t size) { tracker.recordEntry(path, size); },
                           [&tracker] { tracker.restart(); }};
  ExecutionAnswer answer;
  try {
    answer = executor->Execute(ctx, request);
  } catch (const std::exception& e) {
    answer = {ExecutionResult{}, Error(e.what())};
  }
  tracker.flush();
  const bool cancelled = ctx.Done();
  RestoreOutcome outcome = evaluateRestore(answer.first, answer.second, cancelled);
  outcome.BytesRestored += tracker.baseBytes();
  outcome.FilesRestored += tracker.baseFiles();
  // A failed or cancelled attempt reports no result, yet what it placed stays in the target: the
  // counters never fall below what the checkpoint covers.
  const auto [placedFiles, placedBytes] = tracker.placed();
  outcome.FilesRestored = std::max(outcome.FilesRestored, placedFiles);
  outcome.BytesRestored = std::max(outcome.BytesRestored, placedBytes);
  stopBeat();
  beat.join();
  finishRestore(job, session, outcome,
                std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started), log);
}

void Loop::Shared::finishRestore(const RestoreJob& job, const std::optional<RestoreSession>& session,
                                 const RestoreOutcome& outcome, Duration elapsed, const logging::Logger& log) {
  // Not derived from the restore: the outcome is written during shutdown as well.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFinishLimit);
  if (auto st = store->FinishRestore(ctx, job.ID, options.InstanceName, outcome.Status, outcome.BytesRestored,
                                     outcome.FilesRestored, outcome.FilesSkipped, outcome.ErrorCode,
                                     outcome.ErrorMessage);
      !st) {
    cancel();
    if (st.error().Is(ErrRestoreNotFound)) {
      // The row was cancelled, reclaimed or taken elsewhere meanwhile: its state stands.
      log.Warn("das ergebnis wurde verworfen: der auftrag laeuft nicht mehr fuer diese instanz",
               {logging::Str("status", outcome.Status)});
    } else {
      log.Error("das ergebnis konnte nicht festgeschrieben werden", {logging::Err("grund", st.error())});
    }
    return;
  }
  if (session && outcome.Status == RestoreStatusSucceeded) {
    if (auto st = store->CloseSession(ctx, session->ID, SessionStateCompleted); !st) {
      log.Warn("die sitzung konnte nicht geschlossen werden", {logging::Err("grund", st.error())});
    }
  }
  cancel();
  if (outcome.Status == RestoreStatusCancelled) {
    log.Info("wiederherstellung abgebrochen", {logging::Int("bereits_zurueckgeschrieben", outcome.FilesRestored)});
  } else if (outcome.Status == RestoreStatusSucceeded) {
    log.Info("wiederherstellung erfolgreich",
             {logging::Int("objekte", outcome.FilesRestored), logging::Int("bytes", outcome.BytesRestored),
              logging::Str("dauer", FormatDuration(RoundDuration(elapsed, std::chrono::milliseconds(1))))});
  } else if (outcome.Status == RestoreStatusPartialFailure) {
    log.Warn("wiederherstellung TEILWEISE FEHLGESCHLAGEN",
             {logging::Int("zurueckgeschrieben", outcome.FilesRestored), logging::Int("uebergangen", outcome.FilesSkipped),
              logging::Str("meldung", outcome.ErrorMessage)});
  } else {
    log.Error("wiederherstellung gescheitert",
              {logging::Str("fehlercode", outcome.ErrorCode), logging::Str("meldung", outcome.ErrorMessage)});
  }
}

void Loop::Shared::reapThreads() {
  std::erase_if(threads, [](RestoreThread& t) {
    if (!t.released->load()) return false;
    t.thread.join();
    return true;
  });
}

Status Loop::Shared::shutdown() {
  logger.Info("wiederherstellungsschleife wird beendet");
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, cancel] : activeRestores) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
  bool ended;
  {
    std::unique_lock lock(mutex);
    ended = restoreEnded.wait_for(lock, options.ShutdownGracePeriod, [&] { return runningCount == 0; });
  }
  reapThreads();
  if (ended) return Ok();
  return Fail(Error("die wiederherstellungsschleife wurde beendet, waehrend noch auftraege liefen"));
}

Status Loop::Run(const Context& ctx) {
  Shared& s = *shared_;
  s.logger.Info("wiederherstellungsschleife gestartet",
                {logging::Str("instanz", s.options.InstanceName),
                 logging::Int("gleichzeitig", s.options.MaximumConcurrentRestores)});
  for (;;) {
    s.performTick(ctx);
    s.reapThreads();
    if (s.ticks.Wait(ctx, s.options.TickInterval) == TickWait::End::kStopped) break;
  }
  return s.shutdown();
}

const LoopOptions& Loop::Options() const { return shared_->options; }

Loop::~Loop() {
  if (!shared_) return;
  for (auto& t : shared_->threads) {
    if (t.released->load()) {
      t.thread.join();
    } else {
      abandonThread(std::move(t.thread));
    }
  }
  shared_->threads.clear();
}

Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store> store, std::shared_ptr<Executor> executor,
                                      const logging::Logger& logger, LoopOptions options) {
  if (options.InstanceName.empty()) options.InstanceName = "recovery-" + UUID::MustNewRandom().String().substr(0, 8);
  if (options.TickInterval <= Duration::zero()) options.TickInterval = kDefaultTickInterval;
  if (options.MaximumConcurrentRestores <= 0) options.MaximumConcurrentRestores = kDefaultMaximumConcurrentRestores;
  if (options.HeartbeatInterval <= Duration::zero()) options.HeartbeatInterval = kDefaultHeartbeatInterval;
  if (options.StaleRestoreTimeout <= Duration::zero()) options.StaleRestoreTimeout = kDefaultStaleRestoreTimeout;
  if (options.ShutdownGracePeriod <= Duration::zero()) options.ShutdownGracePeriod = kDefaultShutdownGracePeriod;
  if (options.CheckpointInterval <= Duration::zero()) options.CheckpointInterval = kDefaultCheckpointInterval;
  VANTREL_TRY(options.Validate());
  if (!executor) executor = std::make_shared<NotImplementedExecutor>();
  auto shared = std::make_shared<Loop::Shared>();
  shared->store = std::move(store);
  shared->executor = std::move(executor);
  shared->options = std::move(options);
  shared->logger = logger.WithComponent("recovery-loop");
  shared->self = shared;
  if (shared->store) {
    // Weak: the store may outlive the loop.
    shared->store->SetRestoreQueuedListener([weak = std::weak_ptr<Loop::Shared>(shared)] {
      if (auto s = weak.lock()) s->ticks.Wake();
    });
  }
  return std::shared_ptr<Loop>(new Loop(shared));
}

}  // namespace vantrel::recovery
