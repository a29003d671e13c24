// The job execution loop, the job queue's adapter over the claim loop (jobqueue/loop.h): every
// tick it fails runs whose holder fell silent, claims due jobs and moves their next run time on,
// and starts queued runs in its free slots. Each tick also wakes the agent-task reclaim, which
// reads repositories and so runs on a thread of the loop's own: a slow or hanging repository
// delays only that, never the tick. Each started run executes on a
// thread of its own with a heartbeat beside it; a heartbeat that finds the run cancelled through
// the API stops the execution. A run that outlasts the shutdown's grace period is left behind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "jobs/executor.h"
#include "jobs/store.h"
#include "logging/logger.h"
#include "scheduler/window.h"

namespace vantrel::jobs {

struct LoopOptions {
  std::string InstanceName{};       // default "control-" and 8 characters of a new UUID
  Duration TickInterval{0};         // default 10s; the first tick runs at once
  int MaximumConcurrentRuns = 0;    // default 4
  Duration HeartbeatInterval{0};    // default 30s
  Duration StaleRunTimeout{0};      // default 5m
  Duration ShutdownGracePeriod{0};  // default 30s
  std::optional<scheduler::WindowSet> MaintenanceWindows{};
};

// How a run ended, as the loop records it.
struct RunOutcome {
  RunStatus Status{};
  int64_t BytesProcessed = 0;
  int64_t BytesWritten = 0;
  int64_t FilesProcessed = 0;
  int64_t FilesSkipped = 0;
  std::vector<std::string> SkipReasons{};
  scheduler::FailureClass FailureClass{};
  std::string ErrorCode{};
  std::string ErrorMessage{};
  vantrel::Duration Duration{0};
};

// The outcome of one execution; `cancelled` says whether a cancel through the API ended its context.
RunOutcome evaluateExecution(const ExecutionResult& result, const std::optional<Error>& err, bool cancelled);

}  // namespace vantrel::jobs

namespace vantrel::jobqueue {
class Loop;
}

namespace vantrel::jobs {

class Loop {
 public:
  struct Shared;  // what the loop and its run threads share
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Frees silent agent tasks and looks again for lost backups; one pass at a time, woken by the
  // ticks.
  void SetAgentTaskReclaimer(std::shared_ptr<AgentTaskReclaimer> reclaimer);
  // Ticks until ctx ends, then shuts down: cancels every executing run and waits for them up to
  // the grace period. A run so stopped that did not finish fails as INSTANCE_STOPPED, without a
  // retry. The context is never handed to the runs themselves. The reclaimer's pass gets ctx and
  // Run returns once that pass has returned.
  Status Run(const Context& ctx);

  const LoopOptions& Options() const;

 private:
  friend Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<PostgresStore>, std::shared_ptr<Executor>,
                                               const logging::Logger&, LoopOptions, std::shared_ptr<const Clock>);
  Loop(std::shared_ptr<Shared> shared, std::shared_ptr<jobqueue::Loop> loop)
      : shared_(std::move(shared)), loop_(std::move(loop)) {}
  std::shared_ptr<Shared> shared_{};
  std::shared_ptr<jobqueue::Loop> loop_{};
};

// Applies the defaults, refuses a heartbeat interval not below the stale-run timeout and puts
// NotImplementedExecutor in for a missing executor. The clock gives "now" (the system clock
// when null).
Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<PostgresStore> store, std::shared_ptr<Executor> executor,
                                      const logging::Logger& logger, LoopOptions options,
                                      std::shared_ptr<const Clock> clock = nullptr);

}  // namespace vantrel::jobs
