// The operator routes under "/api/v1/agents" (list, read, health, revoke, rotate credentials,
// enrolment tokens) and the agent's own registration and heartbeat. Operator routes run behind
// the user authentication and permission wrappers, the heartbeat behind the agent-token wrapper,
// the registration without any. The registry service writes the audit events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "agentregistry/service.h"
#include "core/error.h"
#include "core/json.h"
#include "httpapi/http.h"
#include "httpserver/response.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

struct enrollmentTokenRequest {
  std::string agent_name;
  int64_t validity_minutes = 0;
};
inline auto JsonFields(const enrollmentTokenRequest*) {
  return std::make_tuple(json::Field("agent_name", &enrollmentTokenRequest::agent_name, json::NameText),
                         json::Field("validity_minutes", &enrollmentTokenRequest::validity_minutes));
}

// The answer of the health route: either the heartbeat's age or the hint that none came yet.
struct agentHealthResponse {
  UUID agent_id{};
  std::string status{};
  std::string message{};
  std::string version{};
  std::optional<Time> last_heartbeat_at{};
  std::optional<int64_t> heartbeat_age_seconds{};
  std::string hinweis{};
};
inline auto JsonFields(const agentHealthResponse*) {
  using R = agentHealthResponse;
  return std::make_tuple(json::Field("agent_id", &R::agent_id), json::Field("status", &R::status),
                         json::Field("message", &R::message), json::Field("version", &R::version),
                         json::Field("last_heartbeat_at", &R::last_heartbeat_at),
                         json::Field("heartbeat_age_seconds", &R::heartbeat_age_seconds, json::OmitEmpty),
                         json::Field("hinweis", &R::hinweis, json::OmitEmpty));
}

// The agent counts as offline once its latest sign of life lies this far back.
inline constexpr Duration kAgentOfflineAfter = std::chrono::minutes(15);

// The registry's errors as answers; anything unknown is a 500 whose cause only reaches the log.
APIError translateAgentError(const Error& err);

// Serves all requests at once; holds only references.
struct agentHandler {
  std::shared_ptr<agentregistry::Service> agentService;
  logging::Logger logger;

  void handleListAgents(ResponseWriter& w, Request& r) const;
  void handleGetAgent(ResponseWriter& w, Request& r) const;
  void handleAgentHealth(ResponseWriter& w, Request& r) const;
  void handleRevokeAgent(ResponseWriter& w, Request& r) const;
  void handleRotateCredentials(ResponseWriter& w, Request& r) const;
  void handleIssueEnrollmentToken(ResponseWriter& w, Request& r) const;
  void handleRegisterAgent(ResponseWriter& w, Request& r) const;
  void handleHeartbeat(ResponseWriter& w, Request& r) const;
};

}  // namespace vantrel::httpapi
