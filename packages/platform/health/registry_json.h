// The JSON codec of the records of "health/registry.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "health/registry.h"

namespace vantrel::health {

inline auto JsonFields(const CheckResult*) {
  return std::make_tuple(json::Field("status", &CheckResult::status),
                         json::Field("message", &CheckResult::message, json::OmitEmpty),
                         json::Field("recommended_action", &CheckResult::recommended_action,
                                     json::OmitEmpty),
                         json::Field("latency_ms", &CheckResult::latency_ms),
                         json::Field("checked_at", &CheckResult::checked_at));
}

}  // namespace vantrel::health
