// The JSON codec of the records of "apps/agent/cmd/vantrel-agent/state.h": their keys, in order,
// and which are left out when empty, spelled only here. Include it where those records are encoded
// or decoded; without it such a use does not compile.
#pragma once

#include <tuple>

#include "apps/agent/cmd/vantrel-agent/state.h"
#include "core/json.h"

namespace vantrel::agentcmd {

inline auto JsonFields(const agentState*) {
  return std::make_tuple(json::Field("server_base_url", &agentState::ServerBaseURL),
                         json::Field("agent_token", &agentState::AgentToken),
                         json::Field("agent_id", &agentState::AgentID),
                         json::Field("registered_at", &agentState::RegisteredAt));
}

}  // namespace vantrel::agentcmd
