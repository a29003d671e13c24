// The JSON codec of the records of "scheduler/retry.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "scheduler/retry.h"

namespace vantrel::scheduler {

inline auto JsonFields(const RetryPolicy*) {
  return std::make_tuple(json::Field("maximum_attempts", &RetryPolicy::MaximumAttempts),
                         json::Field("initial_delay", &RetryPolicy::InitialDelay),
                         json::Field("maximum_delay", &RetryPolicy::MaximumDelay),
                         json::Field("jitter_fraction", &RetryPolicy::JitterFraction));
}

}  // namespace vantrel::scheduler
