/*
 * Runs the job execution loop as an adapter that plugs the job store into the generic claim loop
 * from jobqueue. Shared implements the queue hooks: ReclaimStale, BeforeClaim (wakes the
 * agent-task pass, claims due jobs and moves their next run time on) and ClaimNext (wraps queued
 * runs as runClaim objects). Each runClaim reads and starts its run in Start, executes it while
 * Heartbeat watches for loss or an API cancel, and writes the result through Finish, Salvage or
 * Abandon. Start must succeed before Execute, Finish or Abandon, since they use the job and logger
 * it sets. NewLoop resolves defaults and wires Shared into the claim loop, and Loop::Run keeps the
 * agent-task thread alive around it.
 */
#include "jobs/loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/durations.h"
#include "core/hold.h"
#include "core/text.h"
#include "database/errors.h"
#include "jobqueue/loop.h"

namespace vantrel::jobs {

namespace {

// Defaults for LoopOptions fields left at zero or empty; ResolveOptions applies them in NewLoop.
constexpr Duration kDefaultTickInterval = std::chrono::seconds(10);
constexpr int kDefaultMaximumConcurrentRuns = 4;
constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);
constexpr Duration kDefaultStaleRunTimeout = std::chrono::minutes(5);
constexpr Duration kDefaultShutdownGracePeriod = std::chrono::seconds(30);
// Bounds each outcome or backup-record write, which runs on a fresh background context so it can
// still finish while the instance shuts down.
constexpr Duration kFinishLimit = std::chrono::seconds(30);

// Shared by evaluateExecution and finishRun's override, so an API cancel reads the same whichever
// path records it.
constexpr std::string_view kCancelledMessage = "Der Lauf wurde abgebrochen.";
// Marks runs ended by this instance's shutdown; finishRun schedules no retry for this code.
constexpr std::string_view kInstanceStoppedCode = "INSTANCE_STOPPED";

// Template handed to ResolveOptions for refusing timings; its first placeholder takes the
// stale-run timeout, its second the heartbeat interval.
constexpr std::string_view kTimesRefused = "die frist für verwaiste läufe ({}) muss über dem meldeabstand ({}) liegen";

}  // namespace

// Copies the counters in every case, then picks the status by precedence: cancel first, then
// error, then skipped files. For example, no error with FilesSkipped 3 and SkipReasons {"a","b"}
// gives PartialFailure, with a message naming the count 3 and only the first reason "a".
RunOutcome evaluateExecution(const ExecutionResult& result, const std::optional<Error>& err, bool cancelled) {
  RunOutcome o;
  o.BytesProcessed = result.BytesProcessed;
  o.BytesWritten = result.BytesWritten;
  o.FilesProcessed = result.FilesProcessed;
  o.FilesSkipped = result.FilesSkipped;
  o.SkipReasons = result.SkipReasons;
  // A cancel outweighs any error the execution returned and sets no FailureClass.
  if (cancelled) {
    o.Status = RunStatusCancelled;
    o.ErrorCode = "CANCELLED";
    o.ErrorMessage = kCancelledMessage;
  } else if (err) {
    o.Status = RunStatusFailed;
    o.ErrorCode = "EXECUTION_FAILED";
    o.ErrorMessage = err->Message();
    // A plain Error counts as permanent; only an ExecutionError can name another class, and an
    // empty class there keeps permanent.
    o.FailureClass = scheduler::FailureClassPermanent;
    if (const ExecutionError* e = err->As<ExecutionError>()) {
      o.ErrorCode = e->Code;
      o.ErrorMessage = e->Message;
      if (!e->FailureClass.empty()) o.FailureClass = e->FailureClass;
    }
  } else if (result.FilesSkipped < 1) {
    o.Status = RunStatusSucceeded;
  } else {
    o.Status = RunStatusPartialFailure;
    o.ErrorCode = "PARTIAL_FAILURE";
    o.ErrorMessage = result.SkipReasons.empty()
                         ? fmt::format("{} Objekte wurden übergangen.", result.FilesSkipped)
                         : fmt::format("{} Objekte wurden übergangen: {}", result.FilesSkipped, result.SkipReasons.front());
  }
  return o;
}

// The job queue's state, shared by the loop, the run claims and their threads.
struct Loop::Shared final : jobqueue::Queue, std::enable_shared_from_this<Loop::Shared> {
  Shared(std::shared_ptr<PostgresStore> s, std::shared_ptr<Executor> e, LoopOptions o, logging::Logger l,
         std::shared_ptr<const Clock> c)
      : store(std::move(s)), executor(std::move(e)), options(std::move(o)), logger(std::move(l)), clock(std::move(c)) {}

  std::shared_ptr<PostgresStore> store;
  std::shared_ptr<Executor> executor;
  LoopOptions options;
  logging::Logger logger;
  std::shared_ptr<const Clock> clock;

  std::mutex mutex;  // guards reclaimer
  // May be replaced by SetAgentTaskReclaimer while the loop runs; null means no agent-task pass.
  std::shared_ptr<AgentTaskReclaimer> reclaimer;

  // The agent-task reclaim looks into repositories, which may answer slowly or not at all: it runs
  // on a thread of the loop's own (lookTasks), woken by each tick and never awaited by it. A tick
  // that comes while a pass still runs starts none.
  std::mutex lookMutex;  // guards lookWanted and lookRunning
  std::condition_variable_any lookWake;
  // Set by BeforeClaim and cleared by lookTasks when a pass begins; while lookRunning is true,
  // BeforeClaim sets nothing, so a tick during a pass is dropped rather than queued.
  bool lookWanted = false;
  bool lookRunning = false;

  // Taken from the injected clock in UTC; it serves as the claim time and the base for retry
  // times.
  Time now() const { return clock->Now().UTC(); }

  // The pending keys are the strings runClaim::Key builds from run IDs, parsed back into UUIDs for
  // the store.
  Result<int64_t> ReclaimStale(const Context& ctx, Duration staleAfter,
                               const std::vector<std::string>& pending) override {
    return store->ReclaimStaleRuns(ctx, staleAfter, UUID::ParseEach(pending));
  }
  void BeforeClaim(const Context& ctx) override;
  void lookTasks(const Context& ctx, std::stop_token stop);
  void reclaimAgentTasks(const Context& ctx);
  Result<std::vector<std::unique_ptr<jobqueue::Claim>>> ClaimNext(const Context& ctx, int limit,
                                                                  const std::string& instance) override;
  // Forwards the claim loop's wake callback to the store; with no store, nothing is registered.
  void SetQueuedListener(std::function<void()> wake) override {
    if (store) store->SetRunQueuedListener(std::move(wake));
  }

  void advanceNextRun(const Context& ctx, const UUID& jobID, Time now);
  void giveUpNextRun(const Context& ctx, const Job& job, const Error& err);
  void failRun(const Context& ctx, const jobs::Run& run, std::string_view code, std::string_view message,
               std::string_view failureClass);
};

namespace {

// Asks the job's retry policy using the current attempt number and the outcome's failure class. If
// a retry is allowed, it queues attempt+1 at now plus the delay. For example, attempt 2 with a 90s
// delay queues attempt 3 at now+90s. Store failures are only logged, so finishRun still reports
// success.
void scheduleRetryIfNeeded(Loop::Shared& s, const Context& ctx, const Run& run, const Job& job,
                           const RunOutcome& outcome, const logging::Logger& log) {
  const scheduler::RetryDecision d = job.RetryPolicy.Decide(run.AttemptNumber, outcome.FailureClass);
  if (!d.Retry) {
    log.Warn("keine weitere wiederholung", {logging::Str("begruendung", d.Reason)});
    return;
  }
  const Time planned = s.now().Add(d.Delay);
  if (auto r = s.store->ScheduleRetry(ctx, job.ID, run.AttemptNumber + 1, planned); !r) {
    log.Error("der wiederholungsversuch konnte nicht eingereiht werden", {logging::Err("grund", r.error())});
    return;
  }
  log.Info("wiederholung eingereiht", {logging::Int("naechster_versuch", run.AttemptNumber + 1),
                                       logging::Str("wartezeit", FormatDuration(RoundDuration(d.Delay, std::chrono::seconds(1)))),
                                       logging::Timestamp("geplant_fuer", planned)});
}

// The records of backups the run committed, apart from its outcome. An error only when the
// write is worth trying again (no answer, or aborted on every run): the claim loop tries again.
Status recordBackups(Loop::Shared& s, const std::vector<catalog::BackupRecord>& backups, const logging::Logger& log) {
  if (backups.empty()) return Ok();
  // A fresh background context bounded by kFinishLimit, not the run's context, so the records can
  // still be written after a cancel or during shutdown.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFinishLimit);
  Status st = s.store->RecordBackups(ctx, backups);
  cancel();
  if (!st) {
    // Writes that failed for good are logged and swallowed; returning them would make the claim
    // loop try again with no chance of success.
    if (database::IsWorthRetrying(st.error())) return st;
    log.Error("das backup liegt im repository, konnte aber nicht in der datenbank vermerkt werden",
              {logging::Err("grund", st.error())});
    return Ok();
  }
  // Each backup is logged by its repository ID, since these records exist without a run outcome.
  for (const catalog::BackupRecord& backup : backups) {
    log.Info("das backup wurde ohne das ergebnis des laufs vermerkt",
             {logging::Str("backup_id", backup.BackupIDInRepository)});
  }
  return Ok();
}

// An error only when the write is worth trying again (no answer, or aborted on every run): the claim
// loop tries again.
Status finishRun(Loop::Shared& s, const Run& run, const Job& job, RunOutcome outcome,
                 const std::vector<catalog::BackupRecord>& backups, const logging::Logger& log) {
  // Not derived from the run or the process: the outcome is written during shutdown as well.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFinishLimit);
  // An outcome that is already cancelled needs no check of the stored row.
  if (outcome.Status != RunStatusCancelled) {
    // Cancelled through the API before the heartbeat passed it on: the cancellation stands and a
    // late finish does not turn the run back.
    if (auto current = s.store->GetRun(ctx, run.ID); current && current->Status == RunStatusCancelled) {
      // Mirrors evaluateExecution's cancel branch and clears the class; because the status is no
      // longer Failed, no retry gets scheduled below.
      outcome.Status = RunStatusCancelled;
      outcome.ErrorCode = "CANCELLED";
      outcome.ErrorMessage = kCancelledMessage;
      outcome.FailureClass.clear();
    }
  }
  // The write carries this instance's name; the store answers ErrRunNotFound when the run is no
  // longer held here, which is handled below.
  if (auto st = s.store->FinishRun(ctx, run.ID, s.options.InstanceName, outcome.Status, outcome.BytesProcessed,
                                   outcome.BytesWritten, outcome.FilesProcessed, outcome.FilesSkipped,
                                   outcome.ErrorCode, outcome.ErrorMessage, outcome.FailureClass, backups);
      !st) {
    // The context is released on every path out: here before the early returns, and at the end
    // otherwise.
    cancel();
    if (database::IsWorthRetrying(st.error())) return st;
    if (st.error().Is(ErrRunNotFound)) {
      // Reclaimed as lost or taken elsewhere meanwhile: that record stands. The backups the run
      // committed are in the repository all the same and get their records.
      log.Warn("das ergebnis wurde verworfen: der lauf läuft nicht mehr für diese instanz",
               {logging::Str("status", outcome.Status)});
      return recordBackups(s, backups, log);
    } else {
      log.Error("das ergebnis konnte nicht festgeschrieben werden", {logging::Err("grund", st.error())});
    }
    // Any other permanent failure is logged and treated as done, so the claim loop does not keep
    // calling Finish.
    return Ok();
  }
  if (outcome.Status == RunStatusCancelled) {
    log.Info("lauf abgebrochen");
  } else if (outcome.Status == RunStatusSucceeded) {
    log.Info("lauf erfolgreich", {logging::Int("bytes", outcome.BytesProcessed),
                                  logging::Int("objekte", outcome.FilesProcessed),
                                  logging::Str("dauer", FormatDuration(RoundDuration(outcome.Duration, std::chrono::milliseconds(1))))});
  } else if (outcome.Status == RunStatusPartialFailure) {
    log.Warn("lauf TEILWEISE FEHLGESCHLAGEN", {logging::Int("gesichert", outcome.FilesProcessed),
                                               logging::Int("uebergangen", outcome.FilesSkipped),
                                               logging::Str("meldung", outcome.ErrorMessage)});
  } else {
    log.Error("lauf gescheitert", {logging::Str("fehlercode", outcome.ErrorCode),
                                   logging::Str("meldung", outcome.ErrorMessage),
                                   logging::Str("fehlerart", outcome.FailureClass)});
  }
  // Only a Failed outcome not caused by shutdown may be retried; succeeded, partial and cancelled
  // runs never are.
  if (outcome.Status == RunStatusFailed && outcome.ErrorCode != kInstanceStoppedCode) {
    // Reuses the write context, so the retry scheduling shares the same kFinishLimit budget.
    scheduleRetryIfNeeded(s, ctx, run, job, outcome, log);
  }
  cancel();
  return Ok();
}

// Returns the reason for the first unmet dependency, or nullopt when every listed job last
// succeeded or none are listed. A dependency blocks when it cannot be read, has never run, or last
// ended with any other status, partial failure included.
std::optional<std::string> checkDependencies(Loop::Shared& s, const Context& ctx, const Job& job) {
  for (const UUID& id : job.DependsOnJobIDs) {
    auto dep = s.store->GetJob(ctx, id);
    if (!dep) return fmt::format("Der vorausgesetzte Auftrag {} ist nicht lesbar.", id.String());
    if (dep->LastOutcome.empty()) return fmt::format("Der vorausgesetzte Auftrag {} ist noch nie gelaufen.", Quote(dep->Name));
    if (dep->LastOutcome != RunStatusSucceeded) {
      return fmt::format("Der vorausgesetzte Auftrag {} endete zuletzt mit {}.", Quote(dep->Name), dep->LastOutcome);
    }
  }
  return std::nullopt;
}

// One queued run claimed by this instance.
class runClaim final : public jobqueue::Claim {
 public:
  runClaim(std::shared_ptr<Loop::Shared> shared, jobs::Run run) : s_(std::move(shared)), run_(std::move(run)) {}

  // The run ID string; the claim loop logs it under the run_id attribute given in NewLoop's texts.
  std::string Key() const override { return run_.ID.String(); }

  // Reads the job, checks dependencies, then marks the run started for this instance, in that
  // order, so a run is never started whose job is unreadable or blocked. Only a true return sets
  // job_ and log_.
  bool Start(const Context& ctx) override {
    auto job = s_->store->GetJob(ctx, run_.JobID);
    if (!job) {
      // Recorded as a Failed run with zero counters and a transient class; nothing is executed.
      s_->failRun(ctx, run_, "JOB_UNREADABLE", "Der zugehörige Auftrag war nicht lesbar.", scheduler::FailureClassTransient);
      return false;
    }
    if (auto reason = checkDependencies(*s_, ctx, *job)) {
      s_->logger.Info("der lauf wartet auf einen vorausgesetzten auftrag",
                      {logging::Str("job_id", job->ID.String()), logging::Str("grund", *reason)});
      // The blocked run is recorded as a transient failure carrying the dependency reason.
      s_->failRun(ctx, run_, "DEPENDENCY_NOT_SATISFIED", *reason, scheduler::FailureClassTransient);
      return false;
    }
    // When the store refuses the start, the refusal is only logged at debug level and no failure
    // is recorded for the run.
    if (auto st = s_->store->StartRun(ctx, run_.ID, s_->options.InstanceName, s_->options.StaleRunTimeout); !st) {
      s_->logger.Debug("der lauf war nicht mehr startbar",
                       {logging::Str("run_id", run_.ID.String()), logging::Err("grund", st.error())});
      return false;
    }
    job_ = std::make_shared<const Job>(std::move(*job));
    log_ = s_->logger.With({logging::Str("job_id", job_->ID.String()), logging::Str("run_id", run_.ID.String()),
                            logging::Str("auftrag", job_->Name), logging::Int("versuch", run_.AttemptNumber)});
    return true;
  }

  // The cancel function is unused; the run stops through ctx, which the claim loop ends.
  void Execute(const Context& ctx, const CancelFunc& /*cancel*/) override {
    const auto started = std::chrono::steady_clock::now();
    log_.Info("lauf gestartet");
    ExecutionRequest request{job_, run_.ID, run_.CorrelationID, run_.AttemptNumber, {}};
    ExecutionAnswer answer;
    try {
      answer = s_->executor->Execute(ctx, request);
    } catch (const std::exception& e) {
      // A thrown exception becomes a plain Error with an empty result; unless the hold was lost,
      // it is then classed as permanent.
      answer = {ExecutionResult{}, Error(e.what())};
    }
    // Ended by the loss of its hold rather than by a cancel: what it finished counts as such, and
    // what it could not finish failed for a reason that passes.
    const Status held = CheckHold(ctx);
    std::optional<Error> err = std::move(answer.second);
    // Only plain errors are rewrapped as transient; an ExecutionError keeps its own code and
    // class.
    if (!held && err && err->As<ExecutionError>() == nullptr) {
      err = NewExecutionError("EXECUTION_FAILED", held.error().Message(), scheduler::FailureClassTransient, *err);
    }
    // Ended with its hold kept, yet not cancelled through the API: the instance is shutting down.
    // That is nobody's cancel; what the run could not finish failed, and it is not retried, as a
    // lost run is not (an agent may still be finishing its backup, which gets its record).
    const bool ended = ctx.Done() && held;
    // Cases: hold lost gives ended=false and no cancel; ctx done with the hold kept after a
    // heartbeat saw the API cancel gives a cancel; ctx done with the hold kept and no such cancel
    // gives stopped, which is shutdown.
    const bool stopped = ended && !cancelRequested_.load();
    if (stopped && err) {
      err = NewExecutionError(std::string(kInstanceStoppedCode),
                              fmt::format("Der Lauf endete, weil die Instanz {} beendet wurde; er wird nicht "
                                          "wiederholt.",
                                          s_->options.InstanceName),
                              scheduler::FailureClassTransient, *err);
    }
    // The cancelled flag equals ended && cancelRequested_: only an API cancel seen by a heartbeat
    // counts, so a stopped run without an error can still succeed.
    outcome_ = evaluateExecution(answer.first, err, ended && !stopped);
    // Measured on the steady clock, so changes to the wall or injected clock do not distort it.
    outcome_.Duration = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
    // Moved out after evaluateExecution has copied the counters; kept for Finish or Salvage to
    // record.
    backups_ = std::move(answer.first.Backups);
  }

  // An empty status means the row is no longer held here, giving kLost. A cancelled status sets
  // the flag before returning kCancelled, so Execute treats the resulting end of its context as an
  // API cancel.
  Result<jobqueue::Held> Heartbeat(const Context& ctx) override {
    VANTREL_ASSIGN_OR_RETURN(auto status, s_->store->RecordHeartbeat(ctx, run_.ID, s_->options.InstanceName,
                                                                     s_->options.StaleRunTimeout));
    if (!status) return jobqueue::Held::kLost;
    // A cancellation through the API only marks the row, on whichever instance took it; the
    // instance executing the run learns of it here and stops the execution.
    if (*status != RunStatusCancelled) return jobqueue::Held::kHere;
    cancelRequested_.store(true);
    return jobqueue::Held::kCancelled;
  }

  // finishRun takes the outcome by value, so its cancel override does not change outcome_, and a
  // repeated Finish after a retriable error starts from the same outcome.
  Status Finish() override { return finishRun(*s_, run_, *job_, outcome_, backups_, log_); }
  // Writes only the backup records, not the outcome.
  Status Salvage() override { return recordBackups(*s_, backups_, log_); }

  // Records a failure built from err with zero counters and no backups, and drops finishRun's
  // status. Being Failed, it may schedule a retry unless err is an ExecutionError coded
  // INSTANCE_STOPPED.
  void Abandon(const Error& err) override {
    (void)finishRun(*s_, run_, *job_, evaluateExecution({}, err, false), {}, s_->logger);
  }

 private:
  std::shared_ptr<Loop::Shared> s_;
  jobs::Run run_;
  // Held as shared const so the ExecutionRequest can share it with the executor.
  std::shared_ptr<const Job> job_;
  logging::Logger log_;
  // Written by Execute and read by Finish.
  RunOutcome outcome_;
  std::vector<catalog::BackupRecord> backups_;  // records still to be written with the outcome
  std::atomic<bool> cancelRequested_{false};    // a heartbeat found the run cancelled through the API
};

}  // namespace

// Zero counters and no backups; a failed write is only logged, and the caller carries on as if the
// run were recorded.
void Loop::Shared::failRun(const Context& ctx, const jobs::Run& run, std::string_view code, std::string_view message,
                           std::string_view failureClass) {
  if (auto st = store->FinishRun(ctx, run.ID, options.InstanceName, RunStatusFailed, 0, 0, 0, 0, code, message,
                                 failureClass);
      !st) {
    logger.Error("der gescheiterte lauf konnte nicht festgeschrieben werden",
                 {logging::Str("run_id", run.ID.String()), logging::Err("grund", st.error())});
  }
}

void Loop::Shared::giveUpNextRun(const Context& ctx, const Job& job, const Error& err) {
  // The schedule will not give a time again: the job keeps no next run rather than being
  // claimed, and this logged, on every tick.
  logger.Error("der nächste zeitpunkt war nicht berechenbar",
               {logging::Str("job_id", job.ID.String()), logging::Err("grund", err)});
  // nullopt clears the stored next run time.
  if (auto st = store->SetNextRun(ctx, job.ID, std::nullopt); !st) {
    logger.Error("der nächste zeitpunkt konnte nicht gespeichert werden",
                 {logging::Str("job_id", job.ID.String()), logging::Err("grund", st.error())});
  }
}

// Manual jobs keep what they have. The base is the earlier of the stored NextRunAt and now, so the
// schedule steps on from a missed slot. For example, with an hourly schedule, NextRunAt 09:00 and
// now 11:30, it gives first 10:00, then 11:00 (two skipped), then 12:00, which is stored with a
// warning.
void Loop::Shared::advanceNextRun(const Context& ctx, const UUID& jobID, Time now) {
  auto job = store->GetJob(ctx, jobID);
  if (!job) {
    logger.Error("der auftrag konnte für die zeitplanung nicht gelesen werden",
                 {logging::Str("job_id", jobID.String()), logging::Err("grund", job.error())});
    return;
  }
  if (job->Schedule.ScheduleType == scheduler::ScheduleTypeManual) return;
  const Time base = job->NextRunAt && *job->NextRunAt < now ? *job->NextRunAt : now;
  auto first = job->Schedule.NextRun(base);
  if (!first) {
    giveUpNextRun(ctx, *job, first.error());
    return;
  }
  Time candidate = *first;
  int64_t skipped = 0;
  std::optional<Error> stepError;
  // A candidate equal to now ends the loop and is kept.
  while (candidate < now) {
    ++skipped;
    auto next = job->Schedule.NextRun(candidate);
    if (!next) {
      stepError = next.error();
      break;
    }
    candidate = *next;
  }
  // Taken when a step fails partway; skipped still holds the count reached and is reported below.
  if (stepError) {
    // A time in the past would make the job due on every tick; the next one after now decides.
    auto fromNow = job->Schedule.NextRun(now);
    if (!fromNow) {
      giveUpNextRun(ctx, *job, fromNow.error());
      return;
    }
    candidate = *fromNow;
  }
  if (skipped > 0) {
    logger.Warn("versäumte läufe übersprungen",
                {logging::Str("job_id", job->ID.String()), logging::Str("auftrag", job->Name),
                 logging::Int("uebersprungen", skipped), logging::Timestamp("naechster_lauf", candidate)});
  }
  if (options.MaintenanceWindows) {
    // Windows can only replace the candidate; if no allowed time can be found, the unshifted
    // candidate is still stored.
    auto allowed = options.MaintenanceWindows->NextAllowedTime(candidate, job->ID.String());
    if (!allowed) {
      logger.Error("es war kein zulässiger zeitpunkt zu finden",
                   {logging::Str("job_id", job->ID.String()), logging::Err("grund", allowed.error())});
    } else if (*allowed != candidate) {
      logger.Info("der lauf wurde wegen eines wartungsfensters verschoben",
                  {logging::Str("job_id", job->ID.String()), logging::Timestamp("geplant", candidate),
                   logging::Timestamp("verschoben_auf", *allowed)});
      candidate = *allowed;
    }
  }
  if (auto st = store->SetNextRun(ctx, job->ID, candidate); !st) {
    logger.Error("der nächste zeitpunkt konnte nicht gespeichert werden",
                 {logging::Str("job_id", job->ID.String()), logging::Err("grund", st.error())});
  }
}

// Copies the reclaimer under the mutex, so a concurrent SetAgentTaskReclaimer cannot race, and the
// slow pass runs without holding the lock.
void Loop::Shared::reclaimAgentTasks(const Context& ctx) {
  std::shared_ptr<AgentTaskReclaimer> tasks;
  {
    std::lock_guard lock(mutex);
    tasks = reclaimer;
  }
  if (!tasks) return;
  auto n = tasks->ReclaimStaleTasks(ctx, options.StaleRunTimeout);
  if (!n) {
    // Cut short by the shutdown: nothing to report.
    if (!ctx.Done()) {
      logger.Error("verwaiste agentenauftraege konnten nicht freigegeben werden", {logging::Err("grund", n.error())});
    }
    return;
  }
  if (n->Completed > 0) {
    logger.Warn("verwaiste agentenauftraege hatten ihr backup abgeschlossen; es wurde vermerkt",
                {logging::Int("anzahl", n->Completed), logging::Dur("frist", n->Limit)});
  }
  if (n->Recovered > 0) {
    logger.Warn("das backup frueher verlorener agentenauftraege liegt nun abgeschlossen vor und wurde vermerkt",
                {logging::Int("anzahl", n->Recovered)});
  }
  for (const auto& u : n->Unreadable) {
    logger.Error("das repository eines verwaisten agentenauftrags war nicht lesbar; sein backup wird spaeter "
                 "erneut gesucht",
                 {logging::Str("auftrag", u.Task), logging::Str("repository", u.RepositoryPath),
                  logging::Str("grund", u.Cause)});
  }
  if (n->Lost > 0) {
    logger.Warn("verwaiste agentenauftraege freigegeben",
                {logging::Int("anzahl", n->Lost), logging::Dur("frist", n->Limit)});
  }
}

void Loop::Shared::lookTasks(const Context& ctx, std::stop_token stop) {
  std::unique_lock lock(lookMutex);
  // The wait returns false once stop is requested, ending the thread; the lock is released during
  // each pass so BeforeClaim never blocks on a slow repository.
  while (lookWake.wait(lock, stop, [&] { return lookWanted; })) {
    lookWanted = false;
    lookRunning = true;
    lock.unlock();
    reclaimAgentTasks(ctx);
    lock.lock();
    lookRunning = false;
  }
}

// Wakes the agent-task pass first, without waiting for it, then claims due jobs.
void Loop::Shared::BeforeClaim(const Context& ctx) {
  {
    std::lock_guard lock(lookMutex);
    if (!lookRunning) {
      lookWanted = true;
      lookWake.notify_one();
    }
  }
  // Due jobs are claimed whatever the free slots: their runs wait in the queue.
  const Time claimTime = now();
  // Claims up to twice the slot count; for example, with 4 slots, at most 8 due jobs per tick. All
  // of them share one claimTime for advancing their schedules.
  if (auto due = store->ClaimDueJobs(ctx, claimTime, 2 * int64_t{options.MaximumConcurrentRuns}, options.InstanceName,
                                     options.StaleRunTimeout);
      !due) {
    logger.Error("fällige aufträge konnten nicht übernommen werden", {logging::Err("grund", due.error())});
  } else {
    for (const UUID& id : *due) advanceNextRun(ctx, id, claimTime);
  }
}

// Each claimed run becomes a runClaim holding the shared state; shared_from_this relies on NewLoop
// having created Shared with make_shared.
Result<std::vector<std::unique_ptr<jobqueue::Claim>>> Loop::Shared::ClaimNext(const Context& ctx, int limit,
                                                                              const std::string& instance) {
  VANTREL_ASSIGN_OR_RETURN(auto runs, store->ClaimQueuedRuns(ctx, now(), limit, instance, options.StaleRunTimeout));
  std::vector<std::unique_ptr<jobqueue::Claim>> claims;
  for (jobs::Run& run : runs) claims.push_back(std::make_unique<runClaim>(shared_from_this(), std::move(run)));
  return claims;
}

Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<PostgresStore> store, std::shared_ptr<Executor> executor,
                                      const logging::Logger& logger, LoopOptions options,
                                      std::shared_ptr<const Clock> clock) {
  // Generated instance names get the "control-" prefix. A failure here, such as refused timings,
  // returns before anything is built.
  VANTREL_ASSIGN_OR_RETURN(
      jobqueue::Options resolved,
      jobqueue::ResolveOptions(jobqueue::Options{.InstanceName = options.InstanceName,
                                                 .TickInterval = options.TickInterval,
                                                 .Slots = options.MaximumConcurrentRuns,
                                                 .HeartbeatInterval = options.HeartbeatInterval,
                                                 .StaleTimeout = options.StaleRunTimeout,
                                                 .ShutdownGracePeriod = options.ShutdownGracePeriod},
                               jobqueue::Options{.TickInterval = kDefaultTickInterval,
                                                 .Slots = kDefaultMaximumConcurrentRuns,
                                                 .HeartbeatInterval = kDefaultHeartbeatInterval,
                                                 .StaleTimeout = kDefaultStaleRunTimeout,
                                                 .ShutdownGracePeriod = kDefaultShutdownGracePeriod},
                               "control-", kTimesRefused));
  // The resolved values are written back so Options() reports what the loop actually uses.
  options.InstanceName = resolved.InstanceName;
  options.TickInterval = resolved.TickInterval;
  options.MaximumConcurrentRuns = resolved.Slots;
  options.HeartbeatInterval = resolved.HeartbeatInterval;
  options.StaleRunTimeout = resolved.StaleTimeout;
  options.ShutdownGracePeriod = resolved.ShutdownGracePeriod;
  // With no executor, a NotImplementedExecutor fills in; with no clock, the system clock does.
  if (!executor) executor = std::make_shared<NotImplementedExecutor>();
  if (!clock) clock = SystemClock();
  const logging::Logger log = logger.WithComponent("job-loop");
  auto shared = std::make_shared<Loop::Shared>(std::move(store), std::move(executor), std::move(options), log,
                                               std::move(clock));
  // The same resolved options drive the generic loop; the Texts are its log messages.
  auto loop = jobqueue::NewLoop(shared, std::move(resolved),
                                jobqueue::Texts{
                                    .KeyAttribute = "run_id",
                                    .Started = "ausführungsschleife gestartet",
                                    .Stopping = "ausführungsschleife wird beendet",
                                    .AllEnded = "alle läufe beendet",
                                    .GraceExpired = "die frist verstrich, während noch läufe aktiv waren; sie werden "
                                                    "nach Ablauf der Frist für verwaiste Läufe freigegeben",
                                    .GraceExpiredError = "die ausführungsschleife wurde beendet, während noch läufe "
                                                         "aktiv waren",
                                    .ReclaimFailed = "verwaiste läufe konnten nicht freigegeben werden",
                                    .Reclaimed = "verwaiste läufe freigegeben",
                                    .ClaimFailed = "anstehende läufe konnten nicht übernommen werden",
                                    .StillExecuting = "der lauf wird hier noch ausgeführt",
                                },
                                log);
  // Built with new because the constructor is private and reachable only through this friend.
  return std::shared_ptr<Loop>(new Loop(std::move(shared), std::move(loop)));
}

Loop::~Loop() = default;

// Takes effect on the next pass; passing null turns the agent-task pass off.
void Loop::SetAgentTaskReclaimer(std::shared_ptr<AgentTaskReclaimer> reclaimer) {
  std::lock_guard lock(shared_->mutex);
  shared_->reclaimer = std::move(reclaimer);
}

const LoopOptions& Loop::Options() const { return shared_->options; }

Status Loop::Run(const Context& ctx) {
  // The passes end with ctx, which cancels their statements; one that hangs in a read of the file
  // system (a share that does not answer) keeps Run from returning until the read comes back.
  std::jthread looks;
  try {
    // The thread holds its own reference to the shared state and a copy of ctx. If the thread
    // cannot be created, Run fails before the claim loop starts.
    looks = std::jthread([s = shared_, ctx](std::stop_token stop) { s->lookTasks(ctx, stop); });
  } catch (const std::system_error& e) {
    return Fail(Errorf("die suche nach verwaisten agentenauftraegen liess sich nicht starten: {}", e.what()));
  }
  Status st = loop_->Run(ctx);
  // Stopping wakes a waiting thread; join then waits for any pass in progress to return.
  looks.request_stop();
  looks.join();
  return st;
}

}  // namespace vantrel::jobs
