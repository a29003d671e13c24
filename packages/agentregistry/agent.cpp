/*
 * Checks platform names against the three supported ones and judges an agent offline from its last
 * heartbeat or registration.
 */
#include "agentregistry/agent.h"

namespace vantrel::agentregistry {

bool IsSupported(std::string_view platform) {
  return platform == "windows" || platform == "linux" || platform == "darwin";
}

bool Agent::IsOffline(Time now, Duration threshold) const {
  Time reference = LastHeartbeatAt.value_or(RegisteredAt);
  return now.Sub(reference) > threshold;
}

}  // namespace vantrel::agentregistry
