/*
 * Serves the agent registry over HTTP through agentHandler's methods. Each handler first parses
 * its path, query or JSON input and answers a parse failure at once through WriteError. It then
 * calls one method of the shared registry service and writes either the result or the error mapped
 * by translateAgentError. Operator handlers pass the acting user plus the request's IP address,
 * user agent and correlation ID to the service. Registration passes only the client IP, and the
 * heartbeat relies on the agent that the token wrapper placed in the context.
 */
#include "httpapi/agent_handler.h"
#include "agentregistry/agent_json.h"

#include <limits>
#include <map>
#include <utility>

#include "agentprotocol/protocol.h"
#include "agentprotocol/protocol_json.h"
#include "core/text.h"
#include "httpapi/agent_auth_middleware.h"
#include "httpapi/auth_middleware.h"
#include "httpserver/middleware.h"
#include "httpserver/request.h"

namespace vantrel::httpapi {

namespace {

// The wrappers in front guarantee the caller; an empty account only reaches a handler that was
// registered without them.
auth::User actingUser(const Request& r) { return AuthenticatedUserFromContext(r.Context()).value_or(auth::User{}); }

// The validity of an enrolment token, or nothing when the minutes do not fit a duration.
std::optional<Duration> validityFromMinutes(int64_t minutes) {
  // The product is handed to Duration as a nanosecond count, so one minute contributes
  // 60,000,000,000.
  constexpr int64_t kNanosPerMinute = 60'000'000'000;
  int64_t nanos = 0;
  // The multiplication overflows int64 above 153,722,867 minutes (about 292 years), and such input
  // yields nothing instead of a wrapped value. Zero and negative minutes are not caught here.
  if (__builtin_mul_overflow(minutes, kNanosPerMinute, &nanos)) return std::nullopt;
  return Duration(nanos);
}

}  // namespace

// The checks run in order and the first matching sentinel decides the answer.
APIError translateAgentError(const Error& err) {
  if (err.Is(agentregistry::ErrEnrollmentTokenInvalid)) {
    // This error has its own code, so a client can tell a refused enrolment token from a refused
    // agent token, which shares the generic unauthenticated code below.
    return NewAPIError(401, "ENROLLMENT_TOKEN_INVALID",
                       "Das Aufnahme-Token ist ungültig, abgelaufen oder wurde bereits verwendet.");
  }
  if (err.Is(agentregistry::ErrAgentTokenInvalid)) {
    // This reuses the wrapper's text, so a refused agent token reads the same whether the wrapper
    // or the service refused it.
    return NewAPIError(401, ErrorCodeUnauthenticated, std::string(kAgentTokenInvalid));
  }
  if (err.Is(agentregistry::ErrAgentNotFound)) return NewAPIError(404, ErrorCodeNotFound, "Der Agent existiert nicht.");
  if (err.Is(agentregistry::ErrAgentRevoked)) return NewAPIError(409, "AGENT_REVOKED", "Der Agent ist gesperrt.");
  if (err.Is(agentregistry::ErrUnsupportedPlatform)) {
    // An unsupported platform counts as a validation failure, and the three accepted values are
    // attached under the "platform" field.
    return withAllowedValues(
        NewValidationFailedError("Die angegebene Plattform wird nicht unterstützt (erlaubt: windows, linux, darwin)."),
        "platform", {"windows", "linux", "darwin"});
  }
  // Any error not matched above becomes an internal error.
  return NewInternalError(err);
}

void agentHandler::handleListAgents(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  Pagination p = parsePagination(r);
  auto status = queryText(r, "status");
  // Status and platform are free-text query values; a malformed one is answered before the service
  // is called.
  if (!status) return WriteError(w, r, log, status.error());
  auto platform = queryText(r, "platform");
  if (!platform) return WriteError(w, r, log, platform.error());
  agentregistry::AgentFilter filter{.Status = std::move(*status),
                                    .Platform = std::move(*platform),
                                    .Page = p.page,
                                    .PageSize = p.page_size};
  auto list = agentService->ListAgents(r.Context(), filter);
  // A listing failure always becomes an internal error, and translateAgentError is not consulted.
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WritePaginatedSuccess(w, r, list->first, p.page, p.page_size, list->second);
}

void agentHandler::handleGetAgent(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  auto agent = agentService->GetAgent(r.Context(), *id);
  if (!agent) return WriteError(w, r, log, translateAgentError(agent.error()));
  WriteSuccess(w, r, 200, *agent);
}

void agentHandler::handleAgentHealth(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  // The agent and the time of reading come back together, so the offline test and the heartbeat
  // age both use that one "now".
  auto read = agentService->GetAgentAt(r.Context(), *id);
  if (!read) return WriteError(w, r, log, translateAgentError(read.error()));
  const agentregistry::Agent* agent = &read->first;
  const Time now = read->second;
  agentHealthResponse health{.agent_id = agent->ID, .version = agent->Version,
                             .last_heartbeat_at = agent->LastHeartbeatAt};
  // The revoked check comes first, so a revoked agent that has also stopped reporting shows
  // "revoked", not "offline".
  if (agent->Status == agentregistry::AgentStatusRevoked) {
    health.status = "revoked";
    health.message = "Der Agent ist gesperrt und sichert nichts mehr.";
  } else if (agent->IsOffline(now, kAgentOfflineAfter)) {
    health.status = "offline";
    health.message = "Der Agent hat sich zu lange nicht gemeldet. Von diesem System kommen derzeit keine Backups.";
  } else {
    health.status = "healthy";
    health.message = "Der Agent meldet sich regelmäßig.";
  }
  if (agent->LastHeartbeatAt) {
    // duration_cast truncates toward zero: a heartbeat 20 minutes and 59.9 seconds before now
    // gives 1259.
    health.heartbeat_age_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.Sub(*agent->LastHeartbeatAt)).count();
  } else {
    // With no heartbeat, the age stays empty and is omitted from the JSON, and only this hint is
    // sent.
    health.hinweis = "Dieser Agent hat sich seit seiner Aufnahme noch nie gemeldet.";
  }
  WriteSuccess(w, r, 200, health);
}

void agentHandler::handleRevokeAgent(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  // The actor is read before the path is parsed; it is used only as audit input for the service.
  auth::User actor = actingUser(r);
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  auth::RequestContext rc = RequestContextFrom(r);
  if (Status st = agentService->RevokeAgent(r.Context(), *id, actor, rc.IPAddress, rc.UserAgent, rc.CorrelationID);
      !st) {
    return WriteError(w, r, log, translateAgentError(st.error()));
  }
  // On success the reply is a fixed status map; the agent itself is not echoed.
  WriteSuccess(w, r, 200, std::map<std::string, std::string>{{"status", "gesperrt"}});
}

void agentHandler::handleRotateCredentials(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auth::User actor = actingUser(r);
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, id.error());
  auth::RequestContext rc = RequestContextFrom(r);
  auto token = agentService->RotateCredentials(r.Context(), *id, actor, rc.IPAddress, rc.UserAgent, rc.CorrelationID);
  if (!token) return WriteError(w, r, log, translateAgentError(token.error()));
  // The new token exists only in this response, so a lost reply leaves the agent without a usable
  // token until the next rotation.
  WriteSuccess(w, r, 200,
               std::map<std::string, std::string>{
                   {"agent_token", *token},
                   {"hinweis", "Dieses Token wird nur einmal angezeigt. Es muss dem Agent übergeben werden, sonst "
                               "kann er sich nicht mehr melden."}});
}

void agentHandler::handleIssueEnrollmentToken(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auth::User actor = actingUser(r);
  enrollmentTokenRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  // A name of only whitespace counts as missing; the untrimmed name is what reaches the service.
  if (TrimSpace(req.agent_name).empty()) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Der Name des Agents ist erforderlich."), "agent_name",
                                "missing"));
  }
  std::optional<Duration> validity = validityFromMinutes(req.validity_minutes);
  if (!validity) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Die Gültigkeitsdauer des Aufnahme-Tokens ist zu groß."),
                                "validity_minutes", "out_of_range"));
  }
  auth::RequestContext rc = RequestContextFrom(r);
  auto token = agentService->IssueEnrollmentToken(r.Context(), req.agent_name, *validity, actor, rc.IPAddress,
                                                  rc.UserAgent, rc.CorrelationID);
  if (!token) return WriteError(w, r, log, translateAgentError(token.error()));
  WriteSuccess(w, r, 201, *token);
}

// This route runs without any wrapper, so the enrolment token in the body is the only credential.
// Only its emptiness is checked here, and the service judges everything else.
void agentHandler::handleRegisterAgent(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  agenttasks::agentRegistrationRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  if (req.EnrollmentToken.empty()) {
    return WriteError(w, r, log,
                      withField(NewValidationFailedError("Das Aufnahme-Token ist erforderlich."), "enrollment_token",
                                "missing"));
  }
  // Hostname, platform, architecture and version go to the service unchecked; an unknown platform
  // returns as ErrUnsupportedPlatform.
  auto result = agentService->Register(r.Context(), req.EnrollmentToken, req.Hostname, req.Platform,
                                       req.Architecture, req.Version, clientIPAddress(r));
  if (!result) return WriteError(w, r, log, translateAgentError(result.error()));
  WriteSuccess(w, r, 201, *result);
}

void agentHandler::handleHeartbeat(ResponseWriter& w, Request& r) const {
  logging::Logger log = logger.WithContext(r.Context());
  auto agent = AuthenticatedAgentFromContext(r.Context());
  // The context lacks an agent only when this handler is registered without the agent-token
  // wrapper.
  if (!agent) return WriteError(w, r, log, newUnauthenticatedError(std::string(kAgentTokenRequired)));
  agenttasks::agentHeartbeatRequest req;
  if (auto bad = decodeJSONBody(r, req)) return WriteError(w, r, log, *bad);
  auto serverTime = agentService->RecordHeartbeat(r.Context(), agent->ID, req.Version, clientIPAddress(r));
  if (!serverTime) return WriteError(w, r, log, translateAgentError(serverTime.error()));
  // The service returns the time at which it recorded the heartbeat, and this reply sends it in
  // UTC.
  WriteSuccess(w, r, 200, agenttasks::HeartbeatResponse{.Acknowledged = true, .ServerTime = serverTime->UTC()});
}

}  // namespace vantrel::httpapi
