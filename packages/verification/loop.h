// The verification loop, the verification queue's adapter over the claim loop (jobqueue/loop.h):
// on every tick it fails jobs whose holder went silent, claims as many queued jobs as it has free
// slots and runs each on a thread of its own with a heartbeat beside it, then records the outcome
// through the store. The shutdown cancels the runner's context, so it stops chunk checks and
// restore tests early; their outcome says nothing about the backup and is recorded as a failed
// job. Outcomes are written under a context of their own, bounded by the grace period, so they
// are kept during shutdown as well. A job that outlasts the grace period is left behind.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "logging/logger.h"
#include "verification/runner.h"
#include "verification/store.h"

namespace vantrel::verification {

struct LoopOptions {
  std::string InstanceName;              // default "verification-" and 8 characters of a new UUID
  Duration TickInterval{0};              // default 5s; the first tick comes one interval after the start
  int MaximumConcurrentVerifications = 0;  // default 1
  Duration HeartbeatInterval{0};         // default 30s
  Duration StaleJobTimeout{0};           // default 30m
  Duration ShutdownGracePeriod{0};       // default 30s; also bounds the recording of each outcome
};

}  // namespace vantrel::verification

namespace vantrel::jobqueue {
class Loop;
}

namespace vantrel::verification {

class Loop {
 public:
  struct Shared;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Ticks until ctx ends, then waits for the running jobs up to the grace period. Never fails.
  Status Run(const Context& ctx);
  const LoopOptions& Options() const;

 private:
  friend Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store>, std::shared_ptr<Runner>,
                                               const logging::Logger&, LoopOptions);
  Loop(std::shared_ptr<Shared> shared, std::shared_ptr<jobqueue::Loop> loop)
      : shared_(std::move(shared)), loop_(std::move(loop)) {}
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<jobqueue::Loop> loop_;
};

// Applies the defaults and refuses a missing store or runner and a heartbeat interval not below
// the stale-job timeout.
Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store> store, std::shared_ptr<Runner> runner,
                                      const logging::Logger& logger, LoopOptions options);

}  // namespace vantrel::verification
