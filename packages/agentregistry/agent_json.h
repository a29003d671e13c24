// The JSON codec of the records of "agentregistry/agent.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "agentprotocol/protocol_json.h"
#include "agentregistry/agent.h"
#include "core/json.h"

namespace vantrel::agentregistry {

inline auto JsonFields(const Agent*) {
  using json::Field;
  using json::OmitEmpty;
  return std::make_tuple(Field("id", &Agent::ID), Field("name", &Agent::Name),
                         Field("hostname", &Agent::Hostname, OmitEmpty), Field("platform", &Agent::Platform),
                         Field("architecture", &Agent::Architecture, OmitEmpty),
                         Field("version", &Agent::Version, OmitEmpty), Field("status", &Agent::Status),
                         Field("last_heartbeat_at", &Agent::LastHeartbeatAt, OmitEmpty),
                         Field("last_ip_address", &Agent::LastIPAddress, OmitEmpty),
                         Field("registered_at", &Agent::RegisteredAt));
}

inline auto JsonFields(const EnrollmentToken*) {
  using json::Field;
  return std::make_tuple(Field("id", &EnrollmentToken::ID), Field("token", &EnrollmentToken::Token),
                         Field("agent_name", &EnrollmentToken::AgentName),
                         Field("expires_at", &EnrollmentToken::ExpiresAt));
}

inline auto JsonFields(const RegistrationResult*) {
  using json::Field;
  return std::make_tuple(Field("agent", &RegistrationResult::Agent),
                         Field("agent_token", &RegistrationResult::AgentToken));
}

}  // namespace vantrel::agentregistry
