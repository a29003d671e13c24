// The verification loop: on every tick it fails jobs whose holder went silent, claims as many
// queued jobs as it has free slots and runs each on a thread of its own with a heartbeat beside
// it, then records the outcome through the store. The runner sees the loop's context, so a
// shutdown stops chunk checks and restore tests early; their outcome says nothing about the
// backup and is recorded as a failed job. Outcomes are written under a context of their own,
// bounded by the grace period, so they are kept during shutdown as well.
//
// What the job threads use lives in state they share with the loop; a thread that outlasts the
// grace period keeps that state alive and is left behind instead of being joined.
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

  // After the defaults: the heartbeat interval must lie below the stale-job timeout.
  Status Validate() const;
};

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
  explicit Loop(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

Result<std::shared_ptr<Loop>> NewLoop(std::shared_ptr<Store> store, std::shared_ptr<Runner> runner,
                                      const logging::Logger& logger, LoopOptions options);

}  // namespace vantrel::verification
