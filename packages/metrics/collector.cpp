/*
 * Runs the collector's passes. A collection pass lists the repositories, probes each location
 * through boundedProbe so that one hanging file system costs only its own repository, and records
 * each result. It then records the optional security score, and every write carries one time taken
 * before the loop. boundedProbe starts each probe on a thread of its own and waits on a condition
 * variable in short slices until a result arrives, the time-out passes or the context ends. Probes
 * that have not returned stay in late_ and are reaped on later calls. Run drives Collect and Prune
 * from two deadlines on the calling thread until the context is done.
 */
#include "metrics/collector.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include <fmt/format.h>

namespace vantrel::metrics {

namespace {

// Defaults that applyDefaults gives to options left at zero or below; the prune interval has no
// option and is always one day.
constexpr Duration kDefaultInterval = std::chrono::minutes(5);
constexpr Duration kDefaultRetention = std::chrono::hours(24 * 400);
constexpr Duration kDefaultProbeTimeout = std::chrono::seconds(30);
constexpr Duration kPruneInterval = std::chrono::hours(24);
// How often a waiting pass looks at its context.
constexpr Duration kCancellationCheck = std::chrono::milliseconds(50);

}  // namespace

// Only values at zero or below are replaced, so any positive setting stays as given; for example,
// an Interval of -1s becomes 5 minutes.
void CollectorOptions::applyDefaults() {
  if (Interval <= Duration::zero()) Interval = kDefaultInterval;
  if (RetentionPeriod <= Duration::zero()) RetentionPeriod = kDefaultRetention;
  if (ProbeTimeout <= Duration::zero()) ProbeTimeout = kDefaultProbeTimeout;
}

// Shared between the waiting pass and the probe's thread, so that either may go first.
struct boundedProbe::State {
  std::mutex mutex;
  std::condition_variable finished;
  // Stays empty until the probe thread stores its result under the mutex. A filled optional
  // therefore means the thread has left its critical section and only has to return.
  std::optional<Result<CapacityMeasurement>> result;
};

boundedProbe::~boundedProbe() {
  // Joins the probes that have already returned, so only threads still running reach the detach
  // below.
  reapFinished();
  // A probe stuck in the kernel (statfs on a dead mount) cannot be interrupted or joined; it
  // touches only the state it shares, so it is left to end with the process.
  for (Running& r : late_) r.thread.detach();
}

// Removes and joins each late probe whose result is set and keeps the rest. Joining while holding
// the mutex cannot block for long: a set result seen under the lock means the thread has already
// released the lock and is only returning.
void boundedProbe::reapFinished() {
  std::erase_if(late_, [](Running& r) {
    std::lock_guard lock(r.state->mutex);
    if (!r.state->result) return false;
    r.thread.join();
    return true;
  });
}

size_t boundedProbe::Outstanding() {
  // Reaping first makes the count cover only probes still running.
  reapFinished();
  return late_.size();
}

Result<CapacityMeasurement> boundedProbe::Measure(const Context& ctx, const std::string& location,
                                                  Duration timeout) {
  // Reaping first lets a location whose earlier probe has since returned be probed again in this
  // call.
  reapFinished();
  // At most one probe runs per location. While an earlier one is outstanding, the call fails at
  // once and starts no thread.
  for (const Running& r : late_) {
    if (r.location == location) {
      return Fail(Errorf("die vorige messung von {} ist noch nicht zurückgekehrt", location));
    }
  }
  auto state = std::make_shared<State>();
  // The thread holds copies of the probe and the location and a shared reference to state, so it
  // needs nothing from this object once detached.
  std::thread thread([probe = probe_, location, state] {
    Result<CapacityMeasurement> result = probe(location);
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->finished.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(state->mutex);
    // Waits in slices of at most 50 ms because ending the context does not notify this condition
    // variable; each wake rechecks the result, ctx.Done and the deadline. A 200 ms time-out gives
    // about four slices, the last ending exactly at the deadline.
    while (!state->result && !ctx.Done() && std::chrono::steady_clock::now() < deadline) {
      auto slice = std::min<std::chrono::steady_clock::time_point>(deadline, std::chrono::steady_clock::now() +
                                                                                 kCancellationCheck);
      state->finished.wait_until(lock, slice);
    }
    // Checked again after the loop because the result may arrive on the same wake that sees the
    // deadline or the cancellation; a result wins over both.
    if (state->result) {
      Result<CapacityMeasurement> result = std::move(*state->result);
      // The lock is released before join, so this side never waits on the thread while it holds
      // the mutex.
      lock.unlock();
      thread.join();
      return result;
    }
  }
  // The thread that has not returned is kept together with its state, so later calls can join it
  // or refuse its location.
  late_.push_back(Running{.location = location, .state = state, .thread = std::move(thread)});
  // Cancellation takes precedence over the time-out in the returned error.
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(Errorf("die messung blieb nach {} ohne antwort", FormatDuration(timeout)));
}

Collector::Collector(std::shared_ptr<Store> store, std::shared_ptr<RepositorySource> repositories,
                     CapacityProbe probe, CollectorOptions options, logging::Logger logger)
    : store_(std::move(store)),
      repositorySource_(std::move(repositories)),
      options_(options),
      logger_(std::move(logger)),
      probe_(std::move(probe)) {}

// Checks the three required parts in order and returns the first missing one's error; options get
// their defaults here, before the Collector is built.
Result<std::shared_ptr<Collector>> NewCollector(std::shared_ptr<Store> store,
                                                std::shared_ptr<RepositorySource> repositories, CapacityProbe probe,
                                                CollectorOptions options, const logging::Logger& logger) {
  if (!store) return Fail(Error("die erfassung braucht eine datenzugriffsschicht"));
  if (!repositories) return Fail(Error("die erfassung braucht eine quelle fuer repositories"));
  if (!probe) return Fail(Error("die erfassung braucht eine messung fuer belegung und kapazitaet"));
  options.applyDefaults();
  return std::make_shared<Collector>(std::move(store), std::move(repositories), std::move(probe), options,
                                     logger.WithComponent("metrics-collector"));
}

void Collector::Collect(const Context& ctx) {
  auto repositories = repositorySource_->MeasurableRepositories(ctx);
  if (!repositories) {
    logger_.Error("die repositories konnten nicht ermittelt werden", {logging::Err("grund", repositories.error())});
    return;
  }
  // One time for the whole pass, so all samples of a pass fall into the same minute however long
  // the probes take.
  Time now = Now();
  for (const MeasurableRepository& repo : *repositories) {
    // Checked before each repository, so a cancelled pass stops between probes.
    if (ctx.Done()) return;
    auto usage = probe_.Measure(ctx, repo.Location, options_.ProbeTimeout);
    if (!usage) {
      // A probe failure that coincides with cancellation ends the pass without a warning.
      if (ctx.Done()) return;
      logger_.Warn("ein repository liess sich nicht vermessen",
                   {logging::Str("repository", repo.Name), logging::Err("grund", usage.error())});
      continue;
    }
    // A store error is logged and the pass goes on with the next repository.
    if (auto st = store_->RecordRepositoryMeasurement(ctx, now, repo.ID, usage->UsedBytes, usage->CapacityBytes); !st) {
      logger_.Error("eine messung konnte nicht abgelegt werden",
                    {logging::Str("repository", repo.Name), logging::Err("grund", st.error())});
    }
  }
  // The score is taken only after all repositories and only when a source was set; a failed
  // listing above returns before it as well.
  if (!securityScoreSource_) return;
  auto score = securityScoreSource_->CurrentSecurityScore(ctx);
  if (!score) {
    logger_.Warn("die sicherheitsbewertung liess sich nicht erheben", {logging::Err("grund", score.error())});
    return;
  }
  if (auto st = store_->RecordSecurityScore(ctx, now, *score); !st) {
    logger_.Error("die sicherheitsbewertung konnte nicht abgelegt werden", {logging::Err("grund", st.error())});
  }
}

void Collector::Prune(const Context& ctx) {
  // Rows count as old by the database's clock; see Store::PruneSamples.
  auto deleted = store_->PruneSamples(ctx, options_.RetentionPeriod);
  if (!deleted) {
    logger_.Error("alte messungen konnten nicht entfernt werden", {logging::Err("grund", deleted.error())});
    return;
  }
  // Nothing is logged when no rows were deleted.
  if (*deleted > 0) logger_.Info("alte messungen entfernt", {logging::Int("anzahl", *deleted)});
}

Status Collector::Run(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  logger_.Info("die kennzahlenerfassung beginnt", {logging::Dur("abstand", options_.Interval)});
  Collect(ctx);
  // The tickers start after the first pass; ticks that fall due during a pass collapse into one.
  Clock::time_point start = Clock::now();
  // Deadlines count from the end of the first pass, not from the start of Run.
  Clock::time_point nextCollect = start + options_.Interval;
  Clock::time_point nextPrune = start + kPruneInterval;
  // Moves a deadline forward in whole steps until it lies in the future. With a 5-minute interval,
  // a pass due at t+5 that ends at t+17 moves next to t+20, so the missed ticks give no extra
  // pass.
  auto advance = [](Clock::time_point& next, Duration every) {
    auto now = Clock::now();
    while (next <= now) next += every;
  };
  while (!ctx.Done()) {
    Clock::time_point due = std::min(nextCollect, nextPrune);
    // A false return from Wait ends the loop; a due time already past waits zero.
    if (!ctx.Wait(std::max(Duration::zero(), std::chrono::duration_cast<Duration>(due - Clock::now())))) break;
    auto now = Clock::now();
    // When both are due, prune runs first and the collection follows on the next turn with a zero
    // wait.
    if (now >= nextPrune) {
      Prune(ctx);
      advance(nextPrune, kPruneInterval);
    } else if (now >= nextCollect) {
      Collect(ctx);
      advance(nextCollect, options_.Interval);
    }
  }
  logger_.Info("die kennzahlenerfassung wird beendet");
  return Ok();
}

}  // namespace vantrel::metrics
