// How a failed run is repeated: the retry policy with its decision, the failure classes and the
// job-level texts (priorities, outcomes) that travel with a job.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "core/time.h"
#include "agentprotocol/failure_class.h"

namespace vantrel::scheduler {

// The failure classes come with the agent's protocol, which carries them.
using agenttasks::FailureClass;
using agenttasks::FailureClassConfiguration;
using agenttasks::FailureClassNetwork;
using agenttasks::FailureClassPermanent;
using agenttasks::FailureClassRepository;
using agenttasks::FailureClassSource;
using agenttasks::FailureClassTransient;

// "critical", "high", "normal" or "low"; stored with a job, never used for ordering.
using Priority = std::string;
inline constexpr std::string_view PriorityCritical = "critical";
inline constexpr std::string_view PriorityHigh = "high";
inline constexpr std::string_view PriorityNormal = "normal";
inline constexpr std::string_view PriorityLow = "low";
// True for the four priorities.
bool IsValid(std::string_view priority);

// Outcome of a job's last run: one of the terminal run statuses.
using JobOutcome = std::string;

struct RetryDecision {
  bool Retry = false;
  vantrel::Duration Delay{0};
  std::string Reason{};
};

struct RetryPolicy {
  int MaximumAttempts = 0;            // attempts in all, the first included: 1..10
  vantrel::Duration InitialDelay{0};  // wait before the second attempt; 0 retries at once
  vantrel::Duration MaximumDelay{0};  // cap of the wait; 0 means no cap
  double JitterFraction = 0;          // share of the wait taken off at random: 0..1

  // Errors carry no sentinel; job validation wraps them.
  Status Validate() const;
  // After attempt `attempt` (the first is 1) failed with `failureClass`: whether to retry, the
  // wait before the next attempt and a German reason. Draws jitter from RandomFraction.
  RetryDecision Decide(int attempt, std::string_view failureClass) const;
  // The wait before the attempt after `attempt`. Saturates instead of overflowing.
  vantrel::Duration delayForAttempt(int attempt) const;
};

// A uniform fraction in [0, 1) with 53 random bits from the process-wide pseudo-random source;
// safe from any thread.
double RandomFraction();
// Replaces the source of RandomFraction (tests only); nullptr restores the process-wide one.
void SetRandomFractionSourceForTesting(std::function<double()> source);

}  // namespace vantrel::scheduler
