/*
 * Adapts the verification queue to the generic claim loop. Shared answers the loop's queue calls
 * through the store, ClaimNext wraps each claimed job in a jobClaim, and NewLoop resolves the
 * options before wiring both together. A jobClaim is started in the store, executed, kept alive by
 * heartbeats and then finished or abandoned. Execute runs the runner and keeps the outcome and any
 * stop message in members, and Finish later turns them into a finished or failed job. Every claim
 * holds a shared_ptr to Shared, so the store, runner and options stay alive while any claim does.
 */
#include "verification/loop.h"

#include <optional>
#include <string>
#include <vector>

#include "database/errors.h"
#include "jobqueue/loop.h"

namespace vantrel::verification {

namespace {

// Fallbacks handed to ResolveOptions; they match the defaults documented on LoopOptions.
constexpr Duration kDefaultTick = std::chrono::seconds(5);
constexpr Duration kDefaultHeartbeat = std::chrono::seconds(30);
constexpr Duration kDefaultStale = std::chrono::minutes(30);
constexpr Duration kDefaultGrace = std::chrono::seconds(30);
constexpr std::string_view kTimesRefused =
    "die frist fuer verwaiste pruefungen ({}) muss ueber dem meldeabstand ({}) liegen";

}  // namespace

// The verification queue's state, shared by the loop, the job claims and their threads.
struct Loop::Shared final : jobqueue::Queue, std::enable_shared_from_this<Loop::Shared> {
  std::shared_ptr<Store> store;
  std::shared_ptr<Runner> runner;
  // The resolved options that NewLoop writes back, so claims read the effective instance name,
  // stale timeout and grace period here.
  LoopOptions options;
  logging::Logger logger;

  Result<int64_t> ReclaimStale(const Context& ctx, Duration staleAfter,
                               const std::vector<std::string>& pending) override {
    // The pending strings are claim keys, which jobClaim forms from job IDs, so they are parsed
    // back into UUIDs for the store.
    return store->ReclaimStaleJobs(ctx, staleAfter, UUID::ParseEach(pending));
  }
  Result<std::vector<std::unique_ptr<jobqueue::Claim>>> ClaimNext(const Context& ctx, int limit,
                                                                  const std::string& instance) override;
  void SetQueuedListener(std::function<void()> wake) override { store->SetJobQueuedListener(std::move(wake)); }
};

namespace {

// One queued verification claimed by this instance.
class jobClaim final : public jobqueue::Claim {
 public:
  // Every log line of this claim carries the job, its backup, the verification type and the
  // correlation ID.
  jobClaim(std::shared_ptr<Loop::Shared> shared, Job job)
      : s_(std::move(shared)), job_(std::move(job)),
        log_(s_->logger.With({logging::Str("pruefung", job_.ID.String()), logging::Str("backup", job_.BackupID.String()),
                              logging::Str("art", job_.VerificationType),
                              logging::Str("correlation_id", job_.CorrelationID.String())})) {}

  // The job ID as text; ReclaimStale parses these keys back into UUIDs.
  std::string Key() const override { return job_.ID.String(); }

  bool Start(const Context& ctx) override {
    // The store marks the job started for this instance under the stale timeout; on failure the
    // reason is logged and false is returned.
    if (auto st = s_->store->StartJob(ctx, job_.ID, s_->options.InstanceName, s_->options.StaleJobTimeout); !st) {
      s_->logger.Warn("eine uebernommene pruefung liess sich nicht starten",
                      {logging::Str("pruefung", Key()), logging::Err("grund", st.error())});
      return false;
    }
    return true;
  }

  void Execute(const Context& ctx, const CancelFunc& /*cancel*/) override {
    log_.Info("die pruefung beginnt");
    started_ = std::chrono::steady_clock::now();
    // Saved so that Finish can derive its recording context from the run's context.
    ctx_ = ctx;
    outcome_ = s_->runner->Run(ctx, job_);
    elapsed_ = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started_);
    // A runner error stays in outcome_, and record later fails the job with its message.
    if (!outcome_) {
      log_.Error("die pruefung konnte nicht durchgefuehrt werden", {logging::Err("grund", outcome_.error())});
      return;
    }
    // A stopped check says nothing about the backup: no verdict, the classification stays.
    for (const Finding& f : outcome_->Report.Findings) {
      // Either code marks a cancelled run; the first match's message becomes the recorded failure
      // in place of a verdict.
      if (f.Code == "VERIFICATION_CANCELLED" || f.Code == "TEST_CANCELLED") {
        log_.Error("die pruefung konnte nicht durchgefuehrt werden", {logging::Str("grund", f.Message)});
        stopped_ = f.Message;
        return;
      }
    }
  }

  Result<jobqueue::Held> Heartbeat(const Context& ctx) override {
    VANTREL_ASSIGN_OR_RETURN(auto status, s_->store->RecordHeartbeat(ctx, job_.ID, s_->options.InstanceName,
                                                                     s_->options.StaleJobTimeout));
    // An empty status maps to kLost, kStatusCancelled to kCancelled and any other status to kHere;
    // a store error is returned as is.
    if (!status) return jobqueue::Held::kLost;
    return *status == kStatusCancelled ? jobqueue::Held::kCancelled : jobqueue::Held::kHere;
  }

  Status Finish() override {
    // WithoutCancel drops ctx_'s cancellation, so a shutdown that stopped the run does not also
    // stop the write; the grace period bounds the write instead.
    auto [rctx, release] = WithTimeout(WithoutCancel(ctx_), s_->options.ShutdownGracePeriod);
    Status written = record(rctx);
    release();
    return written;
  }

  void Abandon(const Error& err) override {
    // A fresh background context is used because ctx_ is only set once Execute runs; the FailJob
    // result is discarded.
    auto [rctx, cancel] = WithTimeout(Context::Background(), s_->options.ShutdownGracePeriod);
    (void)s_->store->FailJob(rctx, job_.ID, err.Message(), s_->options.InstanceName);
    cancel();
  }

 private:
  // Errors only when the database did not answer, or aborted every run of the write (a deadlock, a
  // serialization failure): the claim loop tries again.
  Status fail(const Context& ctx, std::string_view message) {
    if (auto st = s_->store->FailJob(ctx, job_.ID, message, s_->options.InstanceName); !st) {
      // Retryable errors go back to the caller; any other failure is only logged and reported as
      // success.
      if (database::IsWorthRetrying(st.error())) return st;
      log_.Error("der fehlschlag konnte nicht vermerkt werden", {logging::Err("grund", st.error())});
    }
    return Ok();
  }

  Status record(const Context& ctx) {
    // Checked in order: a runner error, then a stop, and only then the verdict is written.
    if (!outcome_) return fail(ctx, outcome_.error().Message());
    if (stopped_) return fail(ctx, *stopped_);
    // Null when the outcome carries no restore-test report.
    const RestoreTestReport* test = outcome_->RestoreTest ? &*outcome_->RestoreTest : nullptr;
    if (auto st = s_->store->FinishJob(ctx, job_.ID, outcome_->Report, test, s_->options.InstanceName); !st) {
      // Same split as fail: retryable errors are returned, all others are only logged.
      if (database::IsWorthRetrying(st.error())) return st;
      log_.Error("das ergebnis konnte nicht festgeschrieben werden", {logging::Err("grund", st.error())});
      return Ok();
    }
    const Report& r = outcome_->Report;
    std::vector<logging::Attr> attrs{logging::Str("ergebnis", r.Summary()), logging::Int("geprueft", r.ChunksChecked),
                                     logging::Int("fehlend", r.ChunksMissing),
                                     logging::Int("beschaedigt", r.ChunksCorrupted), logging::Dur("dauer", elapsed_)};
    // A clean report logs at info level, any other report at error level.
    log_.Log(r.IsClean() ? logging::Level::kInfo : logging::Level::kError, "die pruefung ist abgeschlossen", attrs);
    return Ok();
  }

  std::shared_ptr<Loop::Shared> s_;
  Job job_;
  logging::Logger log_;
  Context ctx_ = Context::Background();
  std::chrono::steady_clock::time_point started_{};
  Duration elapsed_{0};
  std::optional<std::string> stopped_;  // the message of a check that was stopped
  // Starts as an error, so a claim finished without Execute is recorded as a failed job.
  Result<RunOutcome> outcome_ = Fail(Error("die pruefung lief nicht"));
};

}  // namespace

Result<std::vector<std::unique_ptr<jobqueue::Claim>>> Loop::Shared::ClaimNext(const Context& ctx, int limit,
                                                                              const std::string& instance) {
  // The store claims at most limit queued jobs for this instance, under the stale timeout.
  VANTREL_ASSIGN_OR_RETURN(auto jobs, store->ClaimQueuedJobs(ctx, limit, instance, options.StaleJobTimeout));
  std::vector<std::unique_ptr<jobqueue::Claim>> claims;
  // shared_from_this needs Shared to be owned by a shared_ptr, which the make_shared in NewLoop
  // provides.
  for (Job& job : jobs) claims.push_back(std::make_unique<jobClaim>(shared_from_this(), std::move(job)));
  return claims;
}

Loop::~Loop() = default;

const LoopOptions& Loop::Options() const { return shared_->options; }

Status Loop::Run(const Context& ctx) { return loop_->Run(ctx); }

Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store> store, std::shared_ptr<Runner> runner,
                                      const logging::Logger& logger, LoopOptions options) {
  if (!store) return Fail(Error("die pruefschleife braucht eine datenzugriffsschicht"));
  if (!runner) return Fail(Error("die pruefschleife braucht einen ausfuehrenden"));
  // Fills unset fields from the fallbacks, so an unset instance name becomes verification- plus
  // part of a new UUID, and refuses a heartbeat interval not below the stale timeout.
  VANTREL_ASSIGN_OR_RETURN(
      jobqueue::Options resolved,
      jobqueue::ResolveOptions(jobqueue::Options{.InstanceName = options.InstanceName,
                                                 .TickInterval = options.TickInterval,
                                                 .Slots = options.MaximumConcurrentVerifications,
                                                 .HeartbeatInterval = options.HeartbeatInterval,
                                                 .StaleTimeout = options.StaleJobTimeout,
                                                 .ShutdownGracePeriod = options.ShutdownGracePeriod,
                                                 .FirstTickAtOnce = false},
                               jobqueue::Options{.TickInterval = kDefaultTick,
                                                 .Slots = 1,
                                                 .HeartbeatInterval = kDefaultHeartbeat,
                                                 .StaleTimeout = kDefaultStale,
                                                 .ShutdownGracePeriod = kDefaultGrace},
                               "verification-", kTimesRefused));
  // One heartbeat may take up to the interval between two.
  resolved.HeartbeatWriteLimit = resolved.HeartbeatInterval;
  // Written back so that Options() and the claims see the effective values; for example, a
  // TickInterval left at 0 reads as 5s afterwards.
  options.InstanceName = resolved.InstanceName;
  options.TickInterval = resolved.TickInterval;
  options.MaximumConcurrentVerifications = resolved.Slots;
  options.HeartbeatInterval = resolved.HeartbeatInterval;
  options.StaleJobTimeout = resolved.StaleTimeout;
  options.ShutdownGracePeriod = resolved.ShutdownGracePeriod;
  auto shared = std::make_shared<Loop::Shared>();
  shared->store = std::move(store);
  shared->runner = std::move(runner);
  shared->options = std::move(options);
  shared->logger = logger.WithComponent("verification-loop");
  auto loop = jobqueue::NewLoop(shared, std::move(resolved),
                                jobqueue::Texts{
                                    .KeyAttribute = "pruefung",
                                    .Started = "die pruefschleife beginnt",
                                    .Stopping = "die pruefschleife wird beendet",
                                    .AllEnded = "alle pruefungen wurden abgeschlossen",
                                    .GraceExpired = "pruefungen liefen beim beenden noch",
                                    .GraceExpiredError = "",
                                    .ReclaimFailed = "verwaiste pruefungen konnten nicht freigegeben werden",
                                    .Reclaimed = "verwaiste pruefungen wurden freigegeben",
                                    .ClaimFailed = "anstehende pruefungen konnten nicht ermittelt werden",
                                    .StillExecuting = "die pruefung wird hier noch ausgefuehrt",
                                },
                                shared->logger);
  // Built with new because the constructor is private and only this friend function may call it.
  return std::shared_ptr<Loop>(new Loop(std::move(shared), std::move(loop)));
}

}  // namespace vantrel::verification
