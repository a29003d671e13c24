// The records of the agent registry: agents, enrolment tokens, registration results and the list
// filter, with the registry's sentinel errors. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agentprotocol/protocol.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::agentregistry {

// "active", "disabled" or "revoked", as the agent protocol names them.
using AgentStatus = std::string;
using agenttasks::AgentStatusActive;
using agenttasks::AgentStatusDisabled;
using agenttasks::AgentStatusRevoked;

using Platform = std::string;
// Exactly "windows", "linux" or "darwin"; letter case matters.
bool IsSupported(std::string_view platform);

inline const Sentinel ErrEnrollmentTokenInvalid{"das aufnahme-token ist ungültig, abgelaufen oder bereits verwendet"};
inline const Sentinel ErrAgentTokenInvalid{"das agent-token ist ungültig oder widerrufen"};
inline const Sentinel ErrAgentNotFound{"der agent existiert nicht"};
inline const Sentinel ErrAgentRevoked{"der agent ist gesperrt"};
inline const Sentinel ErrUnsupportedPlatform{"die plattform wird nicht unterstützt"};

struct Agent {
  UUID ID{};
  std::string Name{};
  std::string Hostname{};
  agentregistry::Platform Platform{};
  std::string Architecture{};
  std::string Version{};
  AgentStatus Status{};
  std::optional<Time> LastHeartbeatAt{};
  std::string LastIPAddress{};  // without netmask
  Time RegisteredAt{};

  // Whether the latest heartbeat (or the registration, without one) lies more than threshold
  // before now.
  bool IsOffline(Time now, Duration threshold) const;
};

// The answer of issuing an enrolment token; Token is the only copy of the plain token.
struct EnrollmentToken {
  UUID ID{};
  std::string Token{};
  std::string AgentName{};
  Time ExpiresAt{};
};

// The answer of a registration; AgentToken is the only copy of the plain operating token.
struct RegistrationResult {
  agentregistry::Agent Agent{};
  std::string AgentToken{};
};

// Empty texts match any value.
struct AgentFilter {
  std::string Status{};
  std::string Platform{};
  int64_t Page = 1;
  int64_t PageSize = 50;
};

}  // namespace vantrel::agentregistry
