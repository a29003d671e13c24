// The restore loop, the restore queue's adapter over the claim loop (jobqueue/loop.h): every tick
// it fails jobs whose executing instance fell silent, claims queued jobs up to its free slots and
// runs each on a thread of its own through the Executor, with a heartbeat beside it and the
// session's checkpoint written from the executor's per-file callback.
//
// A restore runs only while its row says it runs for this instance. A cancel through this
// instance's store stops the execution at once; one through another instance is seen by a look
// at the row every checkpoint interval (and by the heartbeat and the checkpoints). A cancelled
// execution stops before its next file, flushes its checkpoint and records its counters under
// the cancel's mark; its target stays held until then. A row reclaimed as lost keeps its state
// and the execution's outcome is dropped. A job the loop is still executing is never started a
// second time.
//
// A restore that outlasts the shutdown's grace period is left behind, never joined.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "jobqueue/execution.h"
#include "logging/logger.h"
#include "recovery/store.h"

namespace vantrel::recovery {

struct ExecutionRequest {
  RestoreJob Job;
  std::string ResumeAfterPath;  // empty: from the beginning
  // Called after each file written back, with its manifest path and size, on the executing thread.
  std::function<void(const std::string& path, int64_t size)> EntryRestoredCallback;
  // Called before anything is written when the executor starts from the beginning although a
  // resume position was given; the progress of earlier attempts no longer counts.
  std::function<void()> ResumeDeclined;
  // Called with the target's real place right before anything is written: the job holds that
  // place from then on. An error (ErrTargetBusy: another job holds it) stops the restore.
  std::function<Status(const std::string& realPath)> HoldTarget;
};

struct ExecutionResult {
  int64_t BytesRestored = 0;
  int64_t FilesRestored = 0;
  int64_t FilesSkipped = 0;
  std::vector<std::string> SkipReasons;
};

// A classified failure (the claim loop's payload, without a failure class): the error's text is
// Message and it wraps Cause.
using jobqueue::ExecutionError;
Error NewExecutionError(std::string code, std::string message, std::optional<Error> cause = std::nullopt);

// Returns when the restore is done or failed, and promptly once ctx ends; when it failed, the
// result is empty.
using Executor = jobqueue::Executor<ExecutionRequest, ExecutionResult>;
using ExecutionAnswer = Executor::Answer;

class NotImplementedExecutor : public Executor {
 public:
  ExecutionAnswer Execute(const Context& ctx, const ExecutionRequest& request) override;
};

struct LoopOptions {
  std::string InstanceName{};        // default "recovery-" and 8 characters of a new UUID
  Duration TickInterval{0};          // default 5s; the first tick runs at once
  int MaximumConcurrentRestores = 0; // default 1
  Duration HeartbeatInterval{0};     // default 30s
  Duration StaleRestoreTimeout{0};   // default 5m
  Duration ShutdownGracePeriod{0};   // default 30s
  Duration CheckpointInterval{0};    // default 5s; also how often a running job's row is read
};

// How one execution ended, as the loop records it.
struct RestoreOutcome {
  RestoreStatus Status;
  int64_t BytesRestored = 0;
  int64_t FilesRestored = 0;
  int64_t FilesSkipped = 0;
  std::string ErrorCode;
  std::string ErrorMessage;
};
RestoreOutcome evaluateRestore(const ExecutionResult& result, const std::optional<Error>& err, bool cancelled);

}  // namespace vantrel::recovery

namespace vantrel::jobqueue {
class Loop;
}

namespace vantrel::recovery {

class Loop {
 public:
  struct Shared;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Ticks until ctx ends, then cancels the running restores and waits for them up to the grace
  // period. The context is never handed to the restores themselves.
  Status Run(const Context& ctx);
  const LoopOptions& Options() const;

 private:
  friend Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store>, std::shared_ptr<Executor>,
                                               const logging::Logger&, LoopOptions);
  Loop(std::shared_ptr<Shared> shared, std::shared_ptr<jobqueue::Loop> loop)
      : shared_(std::move(shared)), loop_(std::move(loop)) {}
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<jobqueue::Loop> loop_;
};

// Applies the defaults, refuses a heartbeat interval not below the stale timeout and puts
// NotImplementedExecutor in for a missing executor.
Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store> store, std::shared_ptr<Executor> executor,
                                      const logging::Logger& logger, LoopOptions options);

}  // namespace vantrel::recovery
