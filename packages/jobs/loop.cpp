#include "jobs/loop.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/durations.h"
#include "core/text.h"
#include "core/tick_wait.h"
#include "core/uuid.h"

namespace vantrel::jobs {

namespace {

constexpr Duration kDefaultTickInterval = std::chrono::seconds(10);
constexpr int kDefaultMaximumConcurrentRuns = 4;
constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(30);
constexpr Duration kDefaultStaleRunTimeout = std::chrono::minutes(5);
constexpr Duration kDefaultShutdownGracePeriod = std::chrono::seconds(30);
constexpr Duration kHeartbeatWriteLimit = std::chrono::seconds(5);
constexpr Duration kFinishLimit = std::chrono::seconds(30);

constexpr std::string_view kCancelledMessage = "Der Lauf wurde abgebrochen.";

// Run threads that outlived the shutdown's grace period. Kept for the rest of the process and
// never joined, so neither a destructor nor the exit waits for a run that ignores cancellation.
void abandonThread(std::thread thread) {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<std::thread>();
  std::lock_guard lock(mutex);
  abandoned->push_back(std::move(thread));
}

}  // namespace

Status LoopOptions::Validate() const {
  if (HeartbeatInterval >= StaleRunTimeout) {
    return Fail(Error(fmt::format("die frist für verwaiste läufe ({}) muss über dem meldeabstand ({}) liegen",
                                  FormatDuration(StaleRunTimeout), FormatDuration(HeartbeatInterval))));
  }
  return Ok();
}

RunOutcome evaluateExecution(const ExecutionResult& result, const std::optional<Error>& err, bool cancelled) {
  RunOutcome o;
  o.BytesProcessed = result.BytesProcessed;
  o.BytesWritten = result.BytesWritten;
  o.FilesProcessed = result.FilesProcessed;
  o.FilesSkipped = result.FilesSkipped;
  o.SkipReasons = result.SkipReasons;
  if (cancelled) {
    o.Status = RunStatusCancelled;
    o.ErrorCode = "CANCELLED";
    o.ErrorMessage = kCancelledMessage;
  } else if (err) {
    o.Status = RunStatusFailed;
    o.ErrorCode = "EXECUTION_FAILED";
    o.ErrorMessage = err->Message();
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

struct Loop::Shared {
  Shared(std::shared_ptr<PostgresStore> s, std::shared_ptr<Executor> e, LoopOptions o, logging::Logger l,
         std::shared_ptr<const Clock> c)
      : store(std::move(s)), executor(std::move(e)), options(std::move(o)), queue(options.ConcurrencyLimits),
        logger(std::move(l)), clock(std::move(c)) {}

  std::shared_ptr<PostgresStore> store;
  std::shared_ptr<Executor> executor;
  LoopOptions options;
  scheduler::Queue queue;
  logging::Logger logger;
  std::shared_ptr<const Clock> clock;

  std::mutex mutex;  // guards the fields below
  std::condition_variable runEnded;
  std::shared_ptr<AgentTaskReclaimer> reclaimer;
  std::map<std::string, CancelFunc> activeRuns;
  int running = 0;  // the wait group of executing runs
  TickWait ticks;  // woken when a run was queued for now or a slot came free

  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> counted;  // the run has taken itself out of `running`
  };
  // Touched only by the thread that runs Run and by the destructor of Loop.
  std::vector<RunThread> threads;

  std::weak_ptr<Shared> self_;

  Time now() const { return clock->Now().UTC(); }

  void performTick(const Context& ctx);
  void advanceNextRun(const Context& ctx, const UUID& jobID, Time now);
  void giveUpNextRun(const Context& ctx, const Job& job, const Error& err);
  void startRun(const Context& ctx, const jobs::Run& run);
  std::optional<std::string> checkDependencies(const Context& ctx, const Job& job);
  void failRun(const Context& ctx, const jobs::Run& run, std::string_view code, std::string_view message,
               std::string_view failureClass);
  void reapThreads();
  Status shutdown();
};

namespace {

void heartbeat(Loop::Shared& s, const Context& ctx, const UUID& runID, const CancelFunc& cancelRun) {
  while (ctx.Wait(s.options.HeartbeatInterval)) {
    auto [hctx, hcancel] = WithTimeout(Context::Background(), kHeartbeatWriteLimit);
    if (auto st = s.store->RecordHeartbeat(hctx, runID); !st) {
      s.logger.Warn("die lebendmeldung schlug fehl",
                    {logging::Str("run_id", runID.String()), logging::Err("grund", st.error())});
      hcancel();
      continue;
    }
    // A cancellation through the API only marks the row, on whichever instance took it; the
    // instance executing the run learns of it here and stops the execution.
    auto current = s.store->GetRun(hctx, runID);
    hcancel();
    if (current && current->Status == RunStatusCancelled) {
      cancelRun();
      return;
    }
  }
}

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

void finishRun(Loop::Shared& s, const Run& run, const Job& job, RunOutcome outcome, const logging::Logger& log) {
  // Not derived from the run or the process: the outcome is written during shutdown as well.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kFinishLimit);
  if (outcome.Status != RunStatusCancelled) {
    // Cancelled through the API before the heartbeat passed it on: the cancellation stands and a
    // late finish does not turn the run back.
    if (auto current = s.store->GetRun(ctx, run.ID); current && current->Status == RunStatusCancelled) {
      outcome.Status = RunStatusCancelled;
      outcome.ErrorCode = "CANCELLED";
      outcome.ErrorMessage = kCancelledMessage;
      outcome.FailureClass.clear();
    }
  }
  if (auto st = s.store->FinishRun(ctx, run.ID, outcome.Status, outcome.BytesProcessed, outcome.BytesWritten,
                                   outcome.FilesProcessed, outcome.FilesSkipped, outcome.ErrorCode,
                                   outcome.ErrorMessage, outcome.FailureClass);
      !st) {
    log.Error("das ergebnis konnte nicht festgeschrieben werden", {logging::Err("grund", st.error())});
  }
  s.queue.MarkFinished(job.ID.String(), outcome.Status);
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
  if (outcome.Status == RunStatusFailed) scheduleRetryIfNeeded(s, ctx, run, job, outcome, log);
  cancel();
}

void executeRun(Loop::Shared& s, const Context& ctx, const CancelFunc& cancelRun, const Run& run,
                const std::shared_ptr<const Job>& job) {
  const auto started = std::chrono::steady_clock::now();
  const logging::Logger log = s.logger.With({logging::Str("job_id", job->ID.String()),
                                             logging::Str("run_id", run.ID.String()),
                                             logging::Str("auftrag", job->Name),
                                             logging::Int("versuch", run.AttemptNumber)});
  log.Info("lauf gestartet");
  auto [beatCtx, stopBeat] = WithCancel(ctx);
  std::thread beat([&s, beatCtx = beatCtx, id = run.ID, &cancelRun] { heartbeat(s, beatCtx, id, cancelRun); });

  ExecutionRequest request{job, run.ID, run.CorrelationID, run.AttemptNumber, {}};
  ExecutionAnswer answer;
  try {
    answer = s.executor->Execute(ctx, request);
  } catch (const std::exception& e) {
    answer = {ExecutionResult{}, Error(e.what())};
  }
  RunOutcome outcome = evaluateExecution(answer.first, answer.second, ctx.Done());
  outcome.Duration = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
  stopBeat();
  beat.join();
  finishRun(s, run, *job, std::move(outcome), log);
}

}  // namespace

void Loop::Shared::failRun(const Context& ctx, const jobs::Run& run, std::string_view code, std::string_view message,
                           std::string_view failureClass) {
  if (auto st = store->FinishRun(ctx, run.ID, RunStatusFailed, 0, 0, 0, 0, code, message, failureClass); !st) {
    logger.Error("der gescheiterte lauf konnte nicht festgeschrieben werden",
                 {logging::Str("run_id", run.ID.String()), logging::Err("grund", st.error())});
  }
}

std::optional<std::string> Loop::Shared::checkDependencies(const Context& ctx, const Job& job) {
  for (const UUID& id : job.DependsOnJobIDs) {
    auto dep = store->GetJob(ctx, id);
    if (!dep) return fmt::format("Der vorausgesetzte Auftrag {} ist nicht lesbar.", id.String());
    if (dep->LastOutcome.empty()) return fmt::format("Der vorausgesetzte Auftrag {} ist noch nie gelaufen.", Quote(dep->Name));
    if (dep->LastOutcome != RunStatusSucceeded) {
      return fmt::format("Der vorausgesetzte Auftrag {} endete zuletzt mit {}.", Quote(dep->Name), dep->LastOutcome);
    }
  }
  return std::nullopt;
}

void Loop::Shared::startRun(const Context& ctx, const jobs::Run& run) {
  auto job = store->GetJob(ctx, run.JobID);
  if (!job) {
    failRun(ctx, run, "JOB_UNREADABLE", "Der zugehörige Auftrag war nicht lesbar.", scheduler::FailureClassTransient);
    return;
  }
  if (auto reason = checkDependencies(ctx, *job)) {
    logger.Info("der lauf wartet auf einen vorausgesetzten auftrag",
                {logging::Str("job_id", job->ID.String()), logging::Str("grund", *reason)});
    failRun(ctx, run, "DEPENDENCY_NOT_SATISFIED", *reason, scheduler::FailureClassTransient);
    return;
  }
  if (auto st = store->StartRun(ctx, run.ID, options.InstanceName); !st) {
    logger.Debug("der lauf war nicht mehr startbar",
                 {logging::Str("run_id", run.ID.String()), logging::Err("grund", st.error())});
    return;
  }
  queue.MarkRunning(job->ID.String(), now());
  // The run keeps the tick's values but not the process-wide cancellation: only its own cancel
  // function (shutdown, or a cancellation through the API) stops it.
  auto [runCtx, cancelRun] = WithCancel(WithoutCancel(ctx));
  const std::string key = run.ID.String();
  {
    std::lock_guard lock(mutex);
    activeRuns[key] = cancelRun;
    ++running;
  }
  auto counted = std::make_shared<std::atomic<bool>>(false);
  auto sharedJob = std::make_shared<const Job>(std::move(*job));
  // The thread holds the shared state, so that everything it uses outlives the loop if need be.
  std::shared_ptr<Shared> self = self_.lock();
  auto body = [self, runCtx = runCtx, cancelRun = cancelRun, run, sharedJob, key, counted] {
    executeRun(*self, runCtx, cancelRun, run, sharedJob);
    {
      std::lock_guard lock(self->mutex);
      self->activeRuns.erase(key);
    }
    cancelRun();
    {
      std::lock_guard lock(self->mutex);
      --self->running;
      counted->store(true);
      self->runEnded.notify_all();
    }
    // The freed slot takes the next queued run now rather than at the next tick.
    self->ticks.Wake();
  };
  try {
    threads.push_back({std::thread(body), counted});
  } catch (const std::exception& e) {
    // No thread for the run: it ends here as a failed execution.
    {
      std::lock_guard lock(mutex);
      activeRuns.erase(key);
      --running;
    }
    cancelRun();
    RunOutcome outcome = evaluateExecution({}, Error(e.what()), false);
    finishRun(*this, run, *sharedJob, std::move(outcome), logger);
  }
}

void Loop::Shared::giveUpNextRun(const Context& ctx, const Job& job, const Error& err) {
  // The schedule will not give a time again: the job keeps no next run rather than being
  // claimed, and this logged, on every tick.
  logger.Error("der nächste zeitpunkt war nicht berechenbar",
               {logging::Str("job_id", job.ID.String()), logging::Err("grund", err)});
  if (auto st = store->SetNextRun(ctx, job.ID, std::nullopt); !st) {
    logger.Error("der nächste zeitpunkt konnte nicht gespeichert werden",
                 {logging::Str("job_id", job.ID.String()), logging::Err("grund", st.error())});
  }
}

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
  while (candidate < now) {
    ++skipped;
    auto next = job->Schedule.NextRun(candidate);
    if (!next) {
      stepError = next.error();
      break;
    }
    candidate = *next;
  }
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

void Loop::Shared::performTick(const Context& ctx) {
  if (ctx.Done()) return;
  if (auto n = store->ReclaimStaleRuns(ctx, options.StaleRunTimeout); !n) {
    logger.Error("verwaiste läufe konnten nicht freigegeben werden", {logging::Err("grund", n.error())});
  } else if (*n > 0) {
    logger.Warn("verwaiste läufe freigegeben",
                {logging::Int("anzahl", *n), logging::Dur("frist", options.StaleRunTimeout)});
  }
  std::shared_ptr<AgentTaskReclaimer> tasks;
  {
    std::lock_guard lock(mutex);
    tasks = reclaimer;
  }
  if (tasks) {
    if (auto n = tasks->ReclaimStaleTasks(ctx, options.StaleRunTimeout); !n) {
      logger.Error("verwaiste agentenauftraege konnten nicht freigegeben werden", {logging::Err("grund", n.error())});
    } else if (*n > 0) {
      logger.Warn("verwaiste agentenauftraege freigegeben",
                  {logging::Int("anzahl", *n), logging::Dur("frist", options.StaleRunTimeout)});
    }
  }
  const Time claimTime = now();
  if (auto due = store->ClaimDueJobs(ctx, claimTime, 2 * int64_t{options.MaximumConcurrentRuns}, options.InstanceName);
      !due) {
    logger.Error("fällige aufträge konnten nicht übernommen werden", {logging::Err("grund", due.error())});
  } else {
    for (const UUID& id : *due) advanceNextRun(ctx, id, claimTime);
  }
  const int free = options.MaximumConcurrentRuns - queue.RunningCount();
  if (free <= 0) return;
  auto runs = store->ClaimQueuedRuns(ctx, now(), free, options.InstanceName);
  if (!runs) {
    logger.Error("anstehende läufe konnten nicht übernommen werden", {logging::Err("grund", runs.error())});
    return;
  }
  for (const jobs::Run& run : *runs) startRun(ctx, run);
}

void Loop::Shared::reapThreads() {
  std::erase_if(threads, [](RunThread& t) {
    if (!t.counted->load()) return false;
    t.thread.join();  // only the return of its body is left
    return true;
  });
}

Status Loop::Shared::shutdown() {
  logger.Info("ausführungsschleife wird beendet", {logging::Dur("frist", options.ShutdownGracePeriod)});
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, cancel] : activeRuns) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) cancel();
  bool ended;
  {
    std::unique_lock lock(mutex);
    ended = runEnded.wait_for(lock, options.ShutdownGracePeriod, [&] { return running == 0; });
  }
  reapThreads();
  if (ended) {
    logger.Info("alle läufe beendet");
    return Ok();
  }
  logger.Warn(
      "die frist verstrich, während noch läufe aktiv waren; sie werden nach Ablauf der Frist für verwaiste Läufe "
      "freigegeben");
  return Fail(Error("die ausführungsschleife wurde beendet, während noch läufe aktiv waren"));
}

Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<PostgresStore> store, std::shared_ptr<Executor> executor,
                                      const logging::Logger& logger, LoopOptions options,
                                      std::shared_ptr<const Clock> clock) {
  if (options.InstanceName.empty()) {
    options.InstanceName = "control-" + UUID::MustNewRandom().String().substr(0, 8);
  }
  if (options.TickInterval <= Duration::zero()) options.TickInterval = kDefaultTickInterval;
  if (options.MaximumConcurrentRuns <= 0) options.MaximumConcurrentRuns = kDefaultMaximumConcurrentRuns;
  if (options.HeartbeatInterval <= Duration::zero()) options.HeartbeatInterval = kDefaultHeartbeatInterval;
  if (options.StaleRunTimeout <= Duration::zero()) options.StaleRunTimeout = kDefaultStaleRunTimeout;
  if (options.ShutdownGracePeriod <= Duration::zero()) options.ShutdownGracePeriod = kDefaultShutdownGracePeriod;
  VANTREL_TRY(options.Validate());
  if (!executor) executor = std::make_shared<NotImplementedExecutor>();
  if (!clock) clock = SystemClock();
  auto shared = std::make_shared<Loop::Shared>(std::move(store), std::move(executor), std::move(options),
                                               logger.WithComponent("job-loop"), std::move(clock));
  shared->self_ = shared;
  if (shared->store) {
    // Weak: the store may outlive the loop.
    shared->store->SetRunQueuedListener([weak = std::weak_ptr<Loop::Shared>(shared)] {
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

void Loop::SetAgentTaskReclaimer(std::shared_ptr<AgentTaskReclaimer> reclaimer) {
  std::lock_guard lock(shared_->mutex);
  shared_->reclaimer = std::move(reclaimer);
}

const LoopOptions& Loop::Options() const { return shared_->options; }

Status Loop::Run(const Context& ctx) {
  Shared& s = *shared_;
  s.logger.Info("ausführungsschleife gestartet", {logging::Str("instanz", s.options.InstanceName),
                                                   logging::Dur("takt", s.options.TickInterval),
                                                   logging::Int("gleichzeitig", s.options.MaximumConcurrentRuns)});
  const Duration interval = s.options.TickInterval;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    s.performTick(ctx);
    s.reapThreads();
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

}  // namespace vantrel::jobs
