#include "httpapi/agent_auth_middleware.h"

#include <utility>

#include "httpapi/auth_middleware.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {

namespace {

// A key of its own type, so no other component can read or overwrite the agent by accident.
struct agentContextKeyType {
  ContextKey<agentregistry::Agent> key;
};
const agentContextKeyType agentContextKey;

}  // namespace

std::optional<agentregistry::Agent> AuthenticatedAgentFromContext(const Context& ctx) {
  const agentregistry::Agent* agent = ctx.Value(agentContextKey.key);
  if (!agent) return std::nullopt;
  return *agent;
}

Context ContextWithAgent(const Context& ctx, agentregistry::Agent agent) {
  return ctx.WithValue(agentContextKey.key, std::move(agent));
}

Middleware AgentAuthenticationMiddleware(logging::Logger logger, std::shared_ptr<agentregistry::Service> agentService) {
  return [logger = std::move(logger), agentService = std::move(agentService)](Handler next) -> Handler {
    return [logger, agentService, next = std::move(next)](ResponseWriter& w, Request& r) {
      logging::Logger log = logger.WithContext(r.Context());
      auto token = extractBearerToken(r);
      if (!token) return WriteError(w, r, log, newUnauthenticatedError(std::string(kAgentTokenRequired)));
      auto agent = agentService->Authenticate(r.Context(), *token);
      if (!agent) {
        // The cause reaches the log through the error writer, never the agent.
        APIError refused = newUnauthenticatedError(std::string(kAgentTokenInvalid));
        refused.cause = agent.error();
        return WriteError(w, r, log, refused);
      }
      Request inner = r.WithContext(ContextWithAgent(r.Context(), std::move(*agent)));
      next(w, inner);
    };
  };
}

}  // namespace vantrel::httpapi
