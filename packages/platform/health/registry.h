// The health registry: named component checks, run all at once under a per-check time limit and
// folded into one overall status.
//
// Each check runs on a thread of its own per Check call and receives a context that ends at the
// time limit or with the caller's context. A check must return soon after its context ends (the
// database check cancels its query): a late check is reported as not answering in time, its
// result is dropped, and its thread is joined by a later Check or by the registry's destructor.
// So a hanging component does not leave a blocked thread behind per health request.
//
// Register, Check and IsReady may be called concurrently; check functions must bear being called
// from several threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/time.h"

namespace vantrel::health {

// One of the five statuses, from best to worst.
using Status = std::string;
inline constexpr std::string_view StatusHealthy = "healthy";
inline constexpr std::string_view StatusDegraded = "degraded";
inline constexpr std::string_view StatusWarning = "warning";
inline constexpr std::string_view StatusOffline = "offline";
inline constexpr std::string_view StatusCritical = "critical";

// 0 (healthy) to 4 (critical); a text outside the five ranks 0.
int StatusRank(std::string_view status);

struct CheckResult {
  Status status;
  std::string message;             // German sentence, left out of JSON when empty
  std::string recommended_action;  // German sentence, left out of JSON when empty
  double latency_ms = 0;
  Time checked_at;
};

// Only status, message and recommended action of the returned result are used.
using CheckFunc = std::function<CheckResult(const Context&)>;

struct CheckReport {
  Status status;  // the worst status of all results; healthy without checks
  std::map<std::string, CheckResult> components;
  Time checked_at;  // UTC
};

class Registry {
 public:
  explicit Registry(Duration check_timeout, std::shared_ptr<const Clock> clock = SystemClock());
  ~Registry();  // joins the threads of checks that are still running
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends a check; names are not checked for uniqueness.
  void Register(std::string component_name, bool critical, CheckFunc check);
  // Runs every check at once and waits for each until its result or its time limit.
  CheckReport Check(const Context& ctx);
  // Check, and whether every critical component is exactly healthy.
  std::pair<bool, CheckReport> IsReady(const Context& ctx);

 private:
  struct registeredCheck {
    std::string component_name;
    CheckFunc check_function;
    bool is_critical;
  };
  struct Task {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  struct RunningCheck;
  RunningCheck startCheck(const Context& ctx, const registeredCheck& check);
  CheckResult finishCheck(RunningCheck& running);
  void ReapFinished();

  std::shared_mutex mutex_;
  std::vector<registeredCheck> checks_;
  const Duration check_timeout_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex tasks_mutex_;
  std::list<Task> tasks_;
};

}  // namespace vantrel::health
