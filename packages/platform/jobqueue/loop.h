// One claim loop for work that waits in a database queue. Every tick it reclaims work whose holder
// fell silent (its holder's deadline passed), claims as much queued work as it has free slots and
// carries each claim out on a thread of its own, with a heartbeat beside it. A wake ("work was queued here", or a slot came
// free) brings the next tick forward without moving the regular ones. At the end of the context
// it cancels every executing claim and waits for them up to the grace period.
//
// Each execution carries a Hold in its context (core/hold.h): held while a heartbeat was confirmed
// within HoldBound, lost for good once none was (lapsed) or once a heartbeat found the work taken
// from this instance. A lost execution is cancelled: it writes no more data. What it finished is
// still recorded unless the work was taken: an outcome that cannot be written (the database does
// not answer) is tried again, with a backoff, until it is written, until the write finds the work
// no longer this instance's, or until the shutdown ends the tries. The heartbeat goes on meanwhile,
// moving the work's deadline once the database answers again, and this instance's own reclaim
// passes over its pending work. Work found taken gets no outcome from here, only what outlasts it
// (Claim::Salvage).
//
// The queue's SQL and what a claim means live in an adapter (a Queue and its Claims); the loop
// knows neither. What the claim threads use lives in state they share with the loop, so a claim
// that outlasts the grace period (an executor that ignores cancellation) keeps it alive until it
// ends; such a thread is left behind, never joined, instead of taking the process down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "logging/logger.h"

namespace vantrel::jobqueue {

struct Options {
  std::string InstanceName{};      // stamped on what this loop claims
  Duration TickInterval{0};
  int Slots = 0;                   // claims executing at once
  Duration HeartbeatInterval{0};   // must lie below StaleTimeout
  Duration StaleTimeout{0};        // this instance's deadlines lie this far after each stamp
  Duration ShutdownGracePeriod{0};
  Duration HeartbeatWriteLimit{0};  // bounds one heartbeat, and the start of a claim; default 5s
  // Between heartbeats, a look every WatchInterval whether the work is still wanted here (Watch),
  // for work that must stop soon after a cancel on another instance. Zero: heartbeats only.
  Duration WatchInterval{0};
  // True: the first tick runs at once. False: the start reclaims stale work only and the first
  // claim comes one interval later (or at the first wake).
  bool FirstTickAtOnce = true;
  // The waits between tries of an outcome that could not be written: the first, doubled up to the
  // ceiling. Defaults: the ceiling is the tick interval, the first wait 1s or the ceiling if less.
  Duration FinishRetryInitial{0};
  Duration FinishRetryCeiling{0};
  // The clock the holds are judged by: it must go on while the process is stopped or the machine
  // suspended, as the database's clock does. Empty: CLOCK_BOOTTIME.
  std::function<Duration()> HoldClock{};
};

// How long an execution keeps its hold without a confirmed heartbeat: the stale timeout less a
// margin (a tenth, at most half the room above the heartbeat interval), so that it always gives up
// before another instance may reclaim its work. NewLoop cuts the heartbeat write limit so that a
// beat sent on time is answered within the bound.
Duration HoldBound(const Options& options);

// Fills every unset field (zero, negative or empty) from defaults; an unset instance name becomes
// instancePrefix and 8 characters of a new UUID. Then checks that the heartbeat lies below the
// stale timeout: otherwise the error is refusal, formatted with the stale timeout and the
// heartbeat interval as duration texts ("5m0s").
Result<Options> ResolveOptions(Options options, const Options& defaults, std::string_view instancePrefix,
                               std::string_view refusal);

// The loop's log texts, in the words of its kind of work. An empty text is not logged.
struct Texts {
  std::string KeyAttribute;     // the log attribute that names a claim ("run_id")
  std::string Started;          // the loop begins
  std::string Stopping;         // its shutdown begins
  std::string AllEnded;         // every claim ended within the grace period
  std::string GraceExpired;     // claims still executed when the grace period ended
  std::string GraceExpiredError;  // Run's error then; empty: Run returns Ok all the same
  std::string ReclaimFailed;
  std::string Reclaimed;
  std::string ClaimFailed;
  std::string StillExecuting;   // a claim whose key still executes here is left alone
};

// What a heartbeat or a watch found out about claimed work.
enum class Held {
  kHere,       // it runs here and is wanted
  kCancelled,  // cancelled, yet still held here: the execution stops and holds it until it returned
  kLost,       // reclaimed or taken by another instance: the execution stops and writes nothing more
};

// One piece of claimed work, from its claim to its end. The loop calls Start on its own thread;
// when Start agrees, Execute and then Finish on the claim's thread, with Heartbeat (and Watch) on
// a thread beside them until the outcome is written, cancelled or not (never at the same time as
// Finish); Abandon instead of both when no thread could be made.
class Claim {
 public:
  virtual ~Claim() = default;
  // Names the work: the loop never executes two claims of one key at once.
  virtual std::string Key() const = 0;
  // Marks the work started for this instance; false leaves it alone (taken meanwhile, refused).
  virtual bool Start(const Context& ctx) = 0;
  // Carries the work out and throws nothing; returns when done or failed, and promptly once ctx
  // ends. cancel ends ctx, for work that learns on its own way that it is no longer held here.
  virtual void Execute(const Context& ctx, const CancelFunc& cancel) = 0;
  // Records that the work is alive and moves its deadline. kHere and kCancelled say that the write
  // reached the work's row as this instance's: they confirm the hold, and an error or kLost
  // confirms nothing. Anything but kHere cancels the execution. Beats go on after that until the
  // outcome is written, so that what the work still holds is not taken for lost meanwhile.
  virtual Result<Held> Heartbeat(const Context& ctx) = 0;
  // A look without a write, between heartbeats, as for Heartbeat; it never confirms the hold.
  virtual Result<Held> Watch(const Context& /*ctx*/) { return Held::kHere; }
  // Records how the execution ended, under a context of its own: it runs during shutdown too. An
  // error means only "the outcome could not be written, try again" (the database did not answer);
  // the loop then calls it again later, so a try whose commit landed but whose answer was lost
  // must be safe to repeat. Also called after the hold lapsed: the write must then take effect
  // only while the work is still this instance's and not reclaimed. Any other failure (the work
  // is no longer this instance's) is the claim's to log; it returns Ok then. Not called once a
  // heartbeat found the work taken.
  virtual Status Finish() = 0;
  // Called instead of Finish once a heartbeat found the work taken: records what the execution
  // made that stands whoever holds the work now (a backup committed to the repository), never the
  // outcome. Errors and repeats as for Finish; nothing by default.
  virtual Status Salvage() { return Ok(); }
  // No thread could be made for the work: record it as failed with err.
  virtual void Abandon(const Error& err) = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  // Frees work whose holder's deadline has passed (work stamped without one: whose heartbeat is
  // older than staleAfter), except the keys in pending: this instance's claims that execute or
  // wait for their outcome to be written. Returns how many pieces.
  virtual Result<int64_t> ReclaimStale(const Context& ctx, Duration staleAfter,
                                       const std::vector<std::string>& pending) = 0;
  // The tick's own work before its claim, whatever the free slots (the job loop queues the runs of
  // due jobs here); none by default.
  virtual void BeforeClaim(const Context& /*ctx*/) {}
  // Claims up to limit pieces of queued work for instance.
  virtual Result<std::vector<std::unique_ptr<Claim>>> ClaimNext(const Context& ctx, int limit,
                                                                const std::string& instance) = 0;
  // Installs the call that wakes the loop when work was queued for it; the loop passes a call that
  // does nothing once the loop is gone.
  virtual void SetQueuedListener(std::function<void()> wake) = 0;
};

class Loop {
 public:
  struct Shared;  // what the loop and its claim threads share
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Ticks until ctx ends, then shuts down: cancels every executing claim and waits for them up to
  // the grace period. The context is never handed to the claims themselves; their contexts keep
  // its values.
  Status Run(const Context& ctx);
  const Options& options() const;
  // Cancels the execution of the claim with that key when it runs here; true when it did.
  bool CancelClaim(const std::string& key);

 private:
  friend std::shared_ptr<Loop> NewLoop(std::shared_ptr<Queue>, Options, Texts, logging::Logger);
  explicit Loop(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Options as ResolveOptions gives them. Installs the queue's listener when there is a queue.
std::shared_ptr<Loop> NewLoop(std::shared_ptr<Queue> queue, Options options, Texts texts, logging::Logger logger);

}  // namespace vantrel::jobqueue
