/*
 * Runs the registered component checks at the same time, one thread per check per Check call, and
 * folds their results into one report. startCheck derives a time-limited context and creates a
 * Handoff that the check thread, the context's end callback and the waiter share. It also records
 * the thread in tasks_. finishCheck then waits on that Handoff until a timely result or the
 * context's end, whichever comes first. ReapFinished joins finished threads at the start of the
 * next Check, and the destructor joins the rest.
 */
#include "health/registry.h"

#include <array>
#include <condition_variable>
#include <optional>

namespace vantrel::health {

namespace {

// The index is the rank, from healthy at 0 to critical at 4, so a larger index is a worse status.
constexpr std::array<std::string_view, 5> kRanking = {StatusHealthy, StatusDegraded, StatusWarning,
                                                      StatusOffline, StatusCritical};

// The meeting point of one check run and its waiter; the late side finds the other gone.
struct Handoff {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<CheckResult> result;
  std::chrono::steady_clock::time_point result_at;
  bool result_late = false;  // produced after the check's context had ended
  bool context_ended = false;
  std::chrono::steady_clock::time_point ended_at;
};

}  // namespace

int StatusRank(std::string_view status) {
  for (size_t i = 0; i < kRanking.size(); ++i) {
    if (kRanking[i] == status) return static_cast<int>(i);
  }
  // An unknown text ranks like healthy, so it never raises the overall status in Check.
  return 0;
}

Registry::Registry(Duration check_timeout, std::shared_ptr<const Clock> clock)
    : check_timeout_(check_timeout), clock_(clock ? std::move(clock) : SystemClock()) {}

// Blocks until every thread still listed has returned, including a check that has not yet noticed
// its ended context.
Registry::~Registry() {
  std::lock_guard lock(tasks_mutex_);
  for (auto& task : tasks_) {
    if (task.thread.joinable()) task.thread.join();
  }
}

void Registry::Register(std::string component_name, bool critical, CheckFunc check) {
  std::unique_lock lock(mutex_);
  // Duplicate names are kept; in a report, the later check with the same name overwrites the
  // earlier entry.
  checks_.push_back(registeredCheck{std::move(component_name), std::move(check), critical});
}

void Registry::ReapFinished() {
  std::list<Task> done;
  {
    std::lock_guard lock(tasks_mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, because splicing moves it out of tasks_ and into done.
      auto next = std::next(it);
      if (it->finished.load()) done.splice(done.end(), tasks_, it);
      it = next;
    }
  }
  // Joined after the lock is released, so startCheck and the destructor are not held up; finished
  // is the thread's last step, so these joins return promptly.
  for (auto& task : done) task.thread.join();
}

struct Registry::RunningCheck {
  std::shared_ptr<Handoff> handoff;
  CancelFunc cancel;
  std::optional<CallbackHandle> on_done;
  std::chrono::steady_clock::time_point start;
};

Registry::RunningCheck Registry::startCheck(const Context& ctx, const registeredCheck& check) {
  // The check context ends at check_timeout_ or when ctx ends, whichever is first; cancel ends it
  // at once.
  auto [check_ctx, cancel] = WithTimeout(ctx, check_timeout_);
  RunningCheck running;
  running.handoff = std::make_shared<Handoff>();
  running.cancel = std::move(cancel);
  running.start = std::chrono::steady_clock::now();
  running.on_done.emplace(check_ctx.OnDone([handoff = running.handoff] {
    std::lock_guard lock(handoff->mutex);
    handoff->context_ended = true;
    handoff->ended_at = std::chrono::steady_clock::now();
    handoff->cv.notify_all();
  }));

  Task* task = nullptr;
  {
    std::lock_guard lock(tasks_mutex_);
    // A std::list keeps the Task's address stable while other tasks are added or spliced away, so
    // the thread can hold a raw pointer to it.
    task = &tasks_.emplace_back();
  }
  task->thread = std::thread([handoff = running.handoff, task, fn = check.check_function,
                              c = check_ctx] {
    CheckResult result;
    try {
      result = fn(c);
    } catch (...) {
      result = CheckResult{
          .status = std::string(StatusCritical),
          .message = "Die Zustandsprüfung dieser Komponente ist unerwartet abgebrochen.",
          .recommended_action = "Serverlog zu dieser Komponente prüfen.",
          .latency_ms = 0,
          .checked_at = {}};
    }
    // Read after fn returns: a result produced once the context has ended is marked late, and
    // finishCheck will not use it.
    bool late = c.Done();
    {
      std::lock_guard lock(handoff->mutex);
      handoff->result = std::move(result);
      handoff->result_late = late;
      handoff->result_at = std::chrono::steady_clock::now();
      handoff->cv.notify_all();
    }
    task->finished.store(true);
  });
  return running;
}

// Whichever came first, the result or the end of the check's context, decides; a result made
// after the context ended counts as late.
CheckResult Registry::finishCheck(RunningCheck& running) {
  Handoff& handoff = *running.handoff;
  CheckResult out;
  std::chrono::steady_clock::time_point end;
  {
    std::unique_lock lock(handoff.mutex);
    auto in_time = [&] { return handoff.result.has_value() && !handoff.result_late; };
    // An in-time result wins even if the context has also ended, since the check finished before
    // that end.
    handoff.cv.wait(lock, [&] { return in_time() || handoff.context_ended; });
    if (in_time()) {
      out.status = handoff.result->status;
      out.message = handoff.result->message;
      out.recommended_action = handoff.result->recommended_action;
      // A check that reports no status becomes critical, but its recommended action is kept.
      if (out.status.empty()) {
        out.status = std::string(StatusCritical);
        out.message = "Die Komponente hat keinen Zustand gemeldet.";
      }
      end = handoff.result_at;
    } else {
      out.status = std::string(StatusCritical);
      out.message = "Die Komponente hat nicht rechtzeitig geantwortet.";
      out.recommended_action = "Erreichbarkeit und Auslastung der Komponente prüfen.";
      end = handoff.ended_at;
    }
  }
  running.on_done.reset();
  // Ends the check's context, so a late check is told to stop.
  running.cancel();
  // Example: a result stored 12345 microseconds after start gives micros 12345, so latency_ms is
  // 12.345.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(end - running.start).count();
  out.latency_ms = static_cast<double>(micros) / 1000.0;
  out.checked_at = clock_->Now().UTC();
  return out;
}

CheckReport Registry::Check(const Context& ctx) {
  ReapFinished();
  std::vector<registeredCheck> checks;
  {
    std::shared_lock lock(mutex_);
    // A copy, so Register calls during this run neither wait on it nor change the set being run.
    checks = checks_;
  }
  // All checks run at once; each waits on its own deadline, so waiting in turn costs nothing.
  std::vector<RunningCheck> running;
  running.reserve(checks.size());
  for (const auto& check : checks) running.push_back(startCheck(ctx, check));

  CheckReport report;
  report.status = std::string(StatusHealthy);
  for (size_t i = 0; i < checks.size(); ++i) {
    CheckResult result = finishCheck(running[i]);
    // The comparison is strict: degraded (1) then warning (2) gives warning, while an equal rank
    // keeps the earlier status.
    if (StatusRank(result.status) > StatusRank(report.status)) report.status = result.status;
    report.components[checks[i].component_name] = std::move(result);
  }
  report.checked_at = clock_->Now().UTC();
  return report;
}

std::pair<bool, CheckReport> Registry::IsReady(const Context& ctx) {
  CheckReport report = Check(ctx);
  bool ready = true;
  // checks_ is read again after Check, so a critical check registered in between has no entry and
  // makes the result not ready.
  std::shared_lock lock(mutex_);
  for (const auto& check : checks_) {
    if (!check.is_critical) continue;
    auto it = report.components.find(check.component_name);
    // Only the exact text healthy counts for a critical check; non-critical checks never affect
    // readiness.
    if (it == report.components.end() || it->second.status != StatusHealthy) ready = false;
  }
  return {ready, std::move(report)};
}

}  // namespace vantrel::health
