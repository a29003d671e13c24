/*
 * Runs queued restores on the generic jobqueue loop. Loop::Shared is the queue: ClaimNext takes
 * jobs from the store and wraps each one in a restoreClaim. A claim's Start reads the job's
 * session and marks the job running. Execute calls the executor with callbacks that feed a
 * checkpointTracker and hold the target's real path. Finish writes the outcome through
 * finishRestore. Heartbeat and Watch turn the store's view of the row into a Held state. NewLoop
 * fills in default options, falls back to an executor that always fails, and routes store
 * cancellations to the matching claim by restore id.
 */
#include "recovery/loop.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/durations.h"
#include "core/hold.h"
#include "database/errors.h"
#include "jobqueue/loop.h"

namespace vantrel::recovery {

namespace {

// Defaults handed to jobqueue::ResolveOptions for unset options; the checkpoint default is applied
// separately in NewLoop.
constexpr Duration kDefaultTickInterval = std::chrono::seconds(5);
constexpr int kDefaultMaximumConcurrentRestores = 1;
constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);
constexpr Duration kDefaultStaleRestoreTimeout = std::chrono::minutes(5);
constexpr Duration kDefaultShutdownGracePeriod = std::chrono::seconds(30);
constexpr Duration kDefaultCheckpointInterval = std::chrono::seconds(5);
// Bounds each checkpoint write and each target hold. Both use a background context, so they do not
// depend on the restore's own context.
constexpr Duration kWriteLimit = std::chrono::seconds(5);
// Bounds the final outcome write together with the session close that follows it.
constexpr Duration kFinishLimit = std::chrono::seconds(30);

constexpr std::string_view kCancelledMessage =
    "Die Wiederherstellung wurde abgebrochen. Der Pruefpunkt der Sitzung erlaubt eine Fortsetzung.";
// Refusal text handed to jobqueue::ResolveOptions; per its wording, it is filled with the
// stale-restore timeout and the heartbeat interval.
constexpr std::string_view kTimesRefused =
    "die frist fuer verwaiste auftraege ({}) muss ueber dem meldeabstand ({}) liegen";

// The checkpoint of one running restore, fed by the executor's per-file callback.
class checkpointTracker {
 public:
  // With a session, the tracker starts from the stored checkpoint and keeps its counts as a base.
  // The claim adds that base to the executor's own counts, which cover only this attempt.
  // lastWriteTime_ starts at construction, so the first write waits a full interval.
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

  // The state is updated and copied under the mutex, and the store write happens outside it, so a
  // slow write does not block other entries. With a 5 s interval, entries within 5 s of the last
  // write change only memory; flush stores the final state.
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
    // The base is cleared as well, so the claim adds nothing from attempts the runner chose not to
    // resume.
    std::lock_guard lock(mutex_);
    current_ = Checkpoint{};
    baseFiles_ = 0;
    baseBytes_ = 0;
  }

  // Writes regardless of the interval, so the stored checkpoint matches what placed returns
  // afterwards.
  void flush() {
    if (!session_) return;
    Checkpoint copy;
    {
      std::lock_guard lock(mutex_);
      copy = current_;
    }
    write(copy);
  }

  // The checkpoint as it stands: the files and bytes in place over all attempts that count.
  Checkpoint placed() {
    std::lock_guard lock(mutex_);
    return current_;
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
  // SaveCheckpoint answers whether the row still runs for this instance. A definite "no" cancels
  // this restore; an error is dropped.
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
  // nullopt means there is nothing to write to: counting goes on, storing does not.
  std::optional<RestoreSession> session_;
  Duration interval_;
  std::string instance_;
  CancelFunc cancelRestore_;
  logging::Logger logger_;
  std::mutex mutex_;
  Checkpoint current_;
  // steady_clock keeps the interval check unaffected by wall-clock changes.
  std::chrono::steady_clock::time_point lastWriteTime_;
  int64_t baseFiles_ = 0;
  int64_t baseBytes_ = 0;
};

}  // namespace

Error NewExecutionError(std::string code, std::string message, std::optional<Error> cause) {
  // Passes no details, only code, message and optional cause.
  return jobqueue::NewExecutionError(std::move(code), std::move(message), {}, std::move(cause));
}

// Installed by NewLoop when no executor is given, so every claimed job fails with
// EXECUTOR_NOT_CONFIGURED instead of staying queued.
ExecutionAnswer NotImplementedExecutor::Execute(const Context& /*ctx*/, const ExecutionRequest& /*request*/) {
  return {ExecutionResult{}, NewExecutionError("EXECUTOR_NOT_CONFIGURED",
                                               "Fuer diesen Dienst ist keine Wiederherstellung eingerichtet.")};
}

// Priority: cancellation, then error, then skipped objects; the three counters are copied in every
// case. Example: no error, FilesSkipped 3 and a first reason "3 vorhandene Objekte wurden nicht
// ueberschrieben." give PARTIAL_RESTORE with the count sentence followed by that reason. An error
// that is not an ExecutionError becomes RESTORE_FAILED with its own message.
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

// The restore queue's state, shared by the loop, the restore claims and their threads.
struct Loop::Shared final : jobqueue::Queue, std::enable_shared_from_this<Loop::Shared> {
  // May be null: SetQueuedListener and NewLoop both check it before use.
  std::shared_ptr<Store> store;
  std::shared_ptr<Executor> executor;
  LoopOptions options;
  logging::Logger logger;

  Result<int64_t> ReclaimStale(const Context& ctx, Duration staleAfter,
                               const std::vector<std::string>& pending) override {
    // pending holds claim keys, which are restore ids as strings (see Key), parsed back into UUIDs
    // for the store.
    return store->ReclaimStaleRestores(ctx, staleAfter, UUID::ParseEach(pending));
  }
  Result<std::vector<std::unique_ptr<jobqueue::Claim>>> ClaimNext(const Context& ctx, int limit,
                                                                  const std::string& instance) override;
  void SetQueuedListener(std::function<void()> wake) override {
    if (store) store->SetRestoreQueuedListener(std::move(wake));
  }
};

namespace {

// placed: the checkpoint's count of what is in place, which a job cancelled meanwhile records. An
// error only when the write is worth trying again (no answer, or aborted on every run): the claim
// loop tries again.
Status finishRestore(Loop::Shared& s, const RestoreJob& job, const std::optional<RestoreSession>& session,
                     RestoreOutcome outcome, const Checkpoint& placed, Duration elapsed, const logging::Logger& log) {
  // Not derived from the restore: the outcome is written during shutdown as well.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFinishLimit);
  // The final checkpoint is stored with the outcome, so a later attempt can resume from it.
  auto recorded = s.store->FinishRestore(ctx, job.ID, s.options.InstanceName, outcome.Status, outcome.BytesRestored,
                                        outcome.FilesRestored, outcome.FilesSkipped, outcome.ErrorCode,
                                        outcome.ErrorMessage, placed);
  if (!recorded) {
    cancel();
    // Only errors worth retrying reach the claim loop; every other failure is logged and reported
    // as done.
    if (database::IsWorthRetrying(recorded.error())) return Fail(recorded.error());
    if (recorded.error().Is(ErrRestoreNotFound)) {
      // The row was reclaimed as lost meanwhile: its state stands.
      log.Warn("das ergebnis wurde verworfen: der auftrag laeuft nicht mehr fuer diese instanz",
               {logging::Str("status", outcome.Status)});
    } else {
      log.Error("das ergebnis konnte nicht festgeschrieben werden", {logging::Err("grund", recorded.error())});
    }
    return Ok();
  }
  // FinishRestore answers with the status the row now has. If that differs from the outcome, the
  // row's state wins and the counters fall back to the checkpoint's, e.g. 130 files placed before
  // an API cancel.
  if (*recorded != outcome.Status) {
    // Cancelled through the API (and maybe resumed already) while it ran: the row's state stands,
    // with what was placed, and the session stays open for the next attempt.
    outcome.Status = RestoreStatusCancelled;
    outcome.FilesRestored = placed.FilesCompleted;
    outcome.BytesRestored = placed.BytesCompleted;
  }
  // Only a success closes the session; any other outcome leaves it open, so its checkpoint stays
  // available to a later attempt.
  if (session && outcome.Status == RestoreStatusSucceeded) {
    if (auto st = s.store->CloseSession(ctx, session->ID, SessionStateCompleted); !st) {
      log.Warn("die sitzung konnte nicht geschlossen werden", {logging::Err("grund", st.error())});
    }
  }
  // Cancelled only after CloseSession, which uses the same context.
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
  return Ok();
}

// One queued restore claimed by this instance.
class restoreClaim final : public jobqueue::Claim {
 public:
  // log_ is built from s_ and job_; the members are declared in that order, so both are ready when
  // log_ is initialised.
  restoreClaim(std::shared_ptr<Loop::Shared> shared, RestoreJob job)
      : s_(std::move(shared)), job_(std::move(job)),
        log_(s_->logger.With({logging::Str("restore_id", job_.ID.String()), logging::Str("ziel", job_.TargetRef)})) {}

  // Also the id that the cancellation listener in NewLoop passes to CancelClaim.
  std::string Key() const override { return job_.ID.String(); }

  // The session is read before StartRestore, so a failed read leaves the job untouched in the
  // store. A refused start is logged only at debug level; the text says the job could no longer be
  // started.
  bool Start(const Context& ctx) override {
    auto session = s_->store->GetActiveSession(ctx, job_.ID);
    if (!session) {
      s_->logger.Error("die sitzung war nicht lesbar",
                       {logging::Str("restore_id", Key()), logging::Err("grund", session.error())});
      return false;
    }
    if (auto st = s_->store->StartRestore(ctx, job_.ID, s_->options.InstanceName, s_->options.StaleRestoreTimeout);
        !st) {
      s_->logger.Debug("der auftrag war nicht mehr startbar",
                       {logging::Str("restore_id", Key()), logging::Err("grund", st.error())});
      return false;
    }
    session_ = std::move(*session);
    return true;
  }

  void Execute(const Context& ctx, const CancelFunc& cancel) override {
    const auto started = std::chrono::steady_clock::now();
    std::string resumeAfter;
    // An empty LastCompletedPath means nothing was recorded, and the run starts from the
    // beginning.
    if (session_ && !session_->Checkpoint.LastCompletedPath.empty()) {
      resumeAfter = session_->Checkpoint.LastCompletedPath;
      log_.Info("wiederherstellung wird fortgesetzt", {logging::Str("ab_pfad", resumeAfter),
                                                       logging::Int("bereits_fertig", session_->Checkpoint.FilesCompleted)});
    } else {
      log_.Info("wiederherstellung gestartet", {logging::Bool("ueberschreibt", job_.OverwriteExisting)});
    }
    // The tracker lives on this stack frame and the request's callbacks capture it by reference,
    // so they are valid only until Execute returns.
    checkpointTracker tracker(s_->store, session_, s_->options.CheckpointInterval, s_->options.InstanceName, cancel, log_);
    ExecutionRequest request{job_, resumeAfter,
                             [&tracker](const std::string& path, int64_t size) { tracker.recordEntry(path, size); },
                             [&tracker] { tracker.restart(); },
                             [this](const std::string& realPath) -> Status {
                               // Holds the real path the executor opened, on a background context
                               // bounded by kWriteLimit; a failure makes the executor refuse the
                               // target.
                               auto [hctx, release] = WithTimeout(Context::Background(), kWriteLimit);
                               Status held = s_->store->HoldTarget(hctx, job_.ID, s_->options.InstanceName, realPath);
                               release();
                               return held;
                             }};
    ExecutionAnswer answer;
    // An exception becomes a plain Error, so Finish still records a failed outcome.
    try {
      answer = s_->executor->Execute(ctx, request);
    } catch (const std::exception& e) {
      answer = {ExecutionResult{}, Error(e.what())};
    }
    // Flushed before evaluation, so the stored checkpoint and placed_ agree.
    tracker.flush();
    // Ended by the loss of its hold rather than by a cancel: what it finished counts as such.
    outcome_ = evaluateRestore(answer.first, answer.second, ctx.Done() && CheckHold(ctx));
    // The executor counts only this attempt: a session with 100 files plus 50 now gives 150.
    outcome_.BytesRestored += tracker.baseBytes();
    outcome_.FilesRestored += tracker.baseFiles();
    // A failed or cancelled attempt reports no result, yet what it placed stays in the target: the
    // counters never fall below what the checkpoint covers.
    placed_ = tracker.placed();
    // A failed attempt reports 0 files; a checkpoint of 130 still yields 130.
    outcome_.FilesRestored = std::max(outcome_.FilesRestored, placed_.FilesCompleted);
    outcome_.BytesRestored = std::max(outcome_.BytesRestored, placed_.BytesCompleted);
    elapsed_ = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
  }

  Result<jobqueue::Held> Heartbeat(const Context& ctx) override {
    VANTREL_ASSIGN_OR_RETURN(auto status, s_->store->RecordHeartbeat(ctx, job_.ID, s_->options.InstanceName,
                                                                     s_->options.StaleRestoreTimeout));
    return noteHeld(status);
  }

  Result<jobqueue::Held> Watch(const Context& ctx) override {
    VANTREL_ASSIGN_OR_RETURN(auto status, s_->store->RunsFor(ctx, job_.ID, s_->options.InstanceName));
    return noteHeld(status);
  }

  Status Finish() override { return finishRestore(*s_, job_, session_, outcome_, placed_, elapsed_, log_); }

  // Records a failure built from err with zero elapsed time. Finish's error is discarded, so
  // nothing retries this write.
  void Abandon(const Error& err) override {
    (void)finishRestore(*s_, job_, session_, evaluateRestore({}, err, false), placed_, Duration{0}, log_);
  }

 private:
  // Cancelled through the API (still held here until the execution returned), or reclaimed as
  // lost or taken elsewhere (no longer held): this execution ends.
  jobqueue::Held noteHeld(const std::optional<RestoreStatus>& status) {
    // No row for this instance gives kLost, Running gives kHere, and any other status gives
    // kCancelled.
    const jobqueue::Held held = !status                          ? jobqueue::Held::kLost
                                : *status == RestoreStatusRunning ? jobqueue::Held::kHere
                                                                  : jobqueue::Held::kCancelled;
    // exchange makes the message appear once, even when both Heartbeat and Watch see the change.
    if (held != jobqueue::Held::kHere && !toldGone_.exchange(true)) {
      log_.Info("der auftrag laeuft nicht mehr fuer diese instanz; die ausfuehrung wird abgebrochen");
    }
    return held;
  }

  std::shared_ptr<Loop::Shared> s_;
  RestoreJob job_;
  logging::Logger log_;
  std::optional<RestoreSession> session_;
  // Set by Execute and read by Finish, so Finish reports what the execution produced.
  RestoreOutcome outcome_{};
  Checkpoint placed_{};  // what is in place, as the checkpoint counts it
  Duration elapsed_{0};
  // Atomic so the once-only check holds if Heartbeat and Watch run on different threads.
  std::atomic<bool> toldGone_{false};
};

}  // namespace

// Each claim keeps Shared alive through shared_from_this. That requires Shared to be owned by a
// shared_ptr, which NewLoop ensures.
Result<std::vector<std::unique_ptr<jobqueue::Claim>>> Loop::Shared::ClaimNext(const Context& ctx, int limit,
                                                                              const std::string& instance) {
  VANTREL_ASSIGN_OR_RETURN(auto jobs, store->ClaimQueuedRestores(ctx, limit, instance, options.StaleRestoreTimeout));
  std::vector<std::unique_ptr<jobqueue::Claim>> claims;
  for (RestoreJob& job : jobs) claims.push_back(std::make_unique<restoreClaim>(shared_from_this(), std::move(job)));
  return claims;
}

Status Loop::Run(const Context& ctx) { return loop_->Run(ctx); }

const LoopOptions& Loop::Options() const { return shared_->options; }

Loop::~Loop() = default;

Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store> store, std::shared_ptr<Executor> executor,
                                      const logging::Logger& logger, LoopOptions options) {
  VANTREL_ASSIGN_OR_RETURN(
      jobqueue::Options resolved,
      jobqueue::ResolveOptions(jobqueue::Options{.InstanceName = options.InstanceName,
                                                 .TickInterval = options.TickInterval,
                                                 .Slots = options.MaximumConcurrentRestores,
                                                 .HeartbeatInterval = options.HeartbeatInterval,
                                                 .StaleTimeout = options.StaleRestoreTimeout,
                                                 .ShutdownGracePeriod = options.ShutdownGracePeriod},
                               jobqueue::Options{.TickInterval = kDefaultTickInterval,
                                                 .Slots = kDefaultMaximumConcurrentRestores,
                                                 .HeartbeatInterval = kDefaultHeartbeatInterval,
                                                 .StaleTimeout = kDefaultStaleRestoreTimeout,
                                                 .ShutdownGracePeriod = kDefaultShutdownGracePeriod},
                               "recovery-", kTimesRefused));
  // The resolved values are copied back, so Options() reports what is in effect, not what was
  // passed in.
  options.InstanceName = resolved.InstanceName;
  options.TickInterval = resolved.TickInterval;
  options.MaximumConcurrentRestores = resolved.Slots;
  options.HeartbeatInterval = resolved.HeartbeatInterval;
  options.StaleRestoreTimeout = resolved.StaleTimeout;
  options.ShutdownGracePeriod = resolved.ShutdownGracePeriod;
  // A zero or negative interval falls back to 5 s.
  if (options.CheckpointInterval <= Duration::zero()) options.CheckpointInterval = kDefaultCheckpointInterval;
  // The claim's Watch runs at the checkpoint interval.
  resolved.WatchInterval = options.CheckpointInterval;
  if (!executor) executor = std::make_shared<NotImplementedExecutor>();
  auto shared = std::make_shared<Loop::Shared>();
  shared->store = std::move(store);
  shared->executor = std::move(executor);
  shared->options = std::move(options);
  shared->logger = logger.WithComponent("recovery-loop");
  auto loop = jobqueue::NewLoop(shared, std::move(resolved),
                                jobqueue::Texts{
                                    .KeyAttribute = "restore_id",
                                    .Started = "wiederherstellungsschleife gestartet",
                                    .Stopping = "wiederherstellungsschleife wird beendet",
                                    .AllEnded = "",
                                    .GraceExpired = "",
                                    .GraceExpiredError = "die wiederherstellungsschleife wurde beendet, waehrend noch "
                                                         "auftraege liefen",
                                    .ReclaimFailed = "verwaiste wiederherstellungen konnten nicht freigegeben werden",
                                    .Reclaimed = "verwaiste wiederherstellungen freigegeben",
                                    .ClaimFailed = "anstehende wiederherstellungen konnten nicht uebernommen werden",
                                    .StillExecuting = "der auftrag wird hier noch ausgefuehrt",
                                },
                                shared->logger);
  if (shared->store) {
    // Weak: the store outlives the loop.
    shared->store->SetRestoreCancelledListener([weak = std::weak_ptr<jobqueue::Loop>(loop)](const UUID& id) {
      // If the loop is gone, the cancellation is ignored; otherwise the claim is found by the same
      // id string Key returns.
      if (auto l = weak.lock()) l->CancelClaim(id.String());
    });
  }
  return std::shared_ptr<Loop>(new Loop(std::move(shared), std::move(loop)));
}

}  // namespace vantrel::recovery
