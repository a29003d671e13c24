#include "httpapi/agent_routes.h"

#include <memory>

#include "httpapi/agent_auth_middleware.h"
#include "httpapi/agent_handler.h"
#include "httpapi/agent_task_handler.h"
#include "httpapi/auth_middleware.h"

namespace vantrel::httpapi {

void registerAgentRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.AgentService || !deps.AuthService || !deps.AuditRecorder) return;
  auto agents = std::make_shared<agentHandler>(
      agentHandler{.agentService = deps.AgentService, .logger = deps.Logger.WithComponent("agents")});
  auto agentToken = [&](Handler handler) {
    return AgentAuthenticationMiddleware(deps.Logger, deps.AgentService)(std::move(handler));
  };

  mux.Handle("GET /api/v1/agents",
             protectedHandler(deps, "agents.read", bind(agents, &agentHandler::handleListAgents)));
  mux.Handle("GET /api/v1/agents/{id}",
             protectedHandler(deps, "agents.read", bind(agents, &agentHandler::handleGetAgent)));
  mux.Handle("GET /api/v1/agents/{id}/health",
             protectedHandler(deps, "agents.read", bind(agents, &agentHandler::handleAgentHealth)));
  mux.Handle("POST /api/v1/agents/{id}/revoke",
             protectedHandler(deps, "agents.write", bind(agents, &agentHandler::handleRevokeAgent)));
  mux.Handle("POST /api/v1/agents/{id}/rotate-credentials",
             protectedHandler(deps, "agents.write", bind(agents, &agentHandler::handleRotateCredentials)));
  mux.Handle("POST /api/v1/agents/enrollment-tokens",
             protectedHandler(deps, "agents.enroll", bind(agents, &agentHandler::handleIssueEnrollmentToken)));
  mux.Handle("POST /api/v1/agents/register", bind(agents, &agentHandler::handleRegisterAgent));
  mux.Handle("POST /api/v1/agents/heartbeat", agentToken(bind(agents, &agentHandler::handleHeartbeat)));

  if (!deps.AgentTaskStore) return;
  auto tasks = std::make_shared<agentTaskHandler>(
      agentTaskHandler{.taskStore = deps.AgentTaskStore, .logger = deps.Logger.WithComponent("agent-tasks")});
  mux.Handle("POST /api/v1/agents/tasks/claim", agentToken(bind(tasks, &agentTaskHandler::handleClaimTask)));
  mux.Handle("POST /api/v1/agents/tasks/{id}/progress",
             agentToken(bind(tasks, &agentTaskHandler::handleReportProgress)));
  mux.Handle("POST /api/v1/agents/tasks/{id}/result", agentToken(bind(tasks, &agentTaskHandler::handleReportResult)));
}

}  // namespace vantrel::httpapi
