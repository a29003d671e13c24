// The agent-token wrapper of the agent calls (heartbeat, claim, progress, result): it turns the
// operating token of the "Authorization" header into the authenticated agent in the request
// context. Every failure to authenticate, a database failure included, answers the same 401, so
// an agent never learns why its token was refused. Holds no mutable state.
#pragma once

#include <memory>
#include <optional>

#include "agentregistry/agent.h"
#include "agentregistry/service.h"
#include "core/context.h"
#include "httpapi/http.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

inline constexpr std::string_view kAgentTokenRequired = "Für diesen Zugriff ist ein Agent-Token erforderlich.";
inline constexpr std::string_view kAgentTokenInvalid = "Das Agent-Token ist ungültig oder wurde widerrufen.";

// The agent the wrapper placed into the context, or nothing.
std::optional<agentregistry::Agent> AuthenticatedAgentFromContext(const Context& ctx);
Context ContextWithAgent(const Context& ctx, agentregistry::Agent agent);

Middleware AgentAuthenticationMiddleware(logging::Logger logger, std::shared_ptr<agentregistry::Service> agentService);

}  // namespace vantrel::httpapi
