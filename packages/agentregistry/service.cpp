/*
 * Implements Service on top of a Store, an optional audit Recorder, a logger and a clock. Each
 * public call checks its input, turns any plain token into its digest with crypto::HashToken
 * before it reaches the store, delegates the write and then records an audit event; audit failures
 * are only logged and never returned. Register peeks at the enrolment token to refuse a bad one
 * early, then lets one Store::RegisterAgent call spend it and write the agent and its operating
 * token, so a race lost between the two steps also ends in ErrEnrollmentTokenInvalid. Plain tokens
 * are generated here and handed back only to the caller.
 */
#include "agentregistry/service.h"

#include <fmt/format.h>

#include "core/text.h"
#include "crypto/token.h"

namespace vantrel::agentregistry {

namespace {

// A nil ID, as in a default auth::User, becomes nullopt instead of a nil UUID.
std::optional<UUID> actorID(const auth::User& actor) {
  if (actor.ID.IsNil()) return std::nullopt;
  return actor.ID;
}

}  // namespace

// A null clock is replaced by SystemClock, so now() always has a clock to ask.
Service::Service(std::shared_ptr<Store> store, std::shared_ptr<audit::Recorder> auditRecorder, logging::Logger logger,
                 std::shared_ptr<const Clock> timeSource)
    : store_(std::move(store)),
      auditRecorder_(std::move(auditRecorder)),
      logger_(std::move(logger)),
      timeSource_(timeSource ? std::move(timeSource) : SystemClock()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, std::shared_ptr<audit::Recorder> auditRecorder,
                                    logging::Logger logger, std::shared_ptr<const Clock> timeSource) {
  // The component tag is added here and not in the constructor, so a Service built directly keeps
  // the logger as given.
  return std::make_shared<Service>(std::move(store), std::move(auditRecorder), logger.WithComponent("agents"),
                                   std::move(timeSource));
}

void Service::recordAudit(const Context& ctx, const audit::Event& event) {
  // Without a recorder, auditing is skipped; a write failure is logged with its action and
  // swallowed, so it cannot turn an operation that already succeeded into an error.
  if (!auditRecorder_) return;
  if (auto st = auditRecorder_->Record(ctx, event); !st) {
    logger_.Error("auditereignis konnte nicht geschrieben werden",
                  {logging::Str("action", event.Action), logging::Err(st.error())});
  }
}

void Service::recordFailedRegistration(const Context& ctx, std::string_view reason, std::string_view hostname,
                                       std::string_view platform, std::string_view clientAddress) {
  // The caller is unknown, so the event has no user ID and a fixed actor name; hostname and
  // platform are stored as received, untrimmed.
  recordAudit(ctx, audit::Event{.UserID = std::nullopt,
                                .ActorUsername = "unbekannter agent",
                                .Action = "AGENT_REGISTRATION_FAILED",
                                .EntityType = "",
                                .EntityID = std::nullopt,
                                .Result = std::string(audit::ResultFailure),
                                .IPAddress = std::string(clientAddress),
                                .UserAgent = "",
                                .Details = {{"grund", json::Value(std::string(reason))},
                                            {"hostname", json::Value(std::string(hostname))},
                                            {"platform", json::Value(std::string(platform))}},
                                .CorrelationID = ""});
}

Result<EnrollmentToken> Service::IssueEnrollmentToken(const Context& ctx, std::string_view agentName,
                                                      Duration validity, const auth::User& actor,
                                                      std::string_view clientAddress, std::string_view userAgent,
                                                      std::string_view correlationID) {
  // Surrounding whitespace is dropped, e.g. "  buchhaltung-01 " becomes "buchhaltung-01", and the
  // trimmed name is what the stored row, the audit event and the answer carry.
  std::string name(TrimSpace(agentName));
  if (name.empty()) return Fail(Error("der name des agents darf nicht leer sein"));
  VANTREL_ASSIGN_OR_RETURN(std::string token, crypto::GenerateToken());
  // Zero or negative validity falls back to the default, e.g. -5min gives now plus one hour.
  if (validity <= Duration::zero()) validity = kDefaultEnrollmentValidity;
  // Expiry comes from the service clock and is kept in UTC.
  Time expires = now().Add(validity).UTC();
  // Only the digest is stored; the plain token exists only in the return value.
  VANTREL_ASSIGN_OR_RETURN(UUID id, store_->CreateEnrollmentToken(ctx, crypto::HashToken(token), name, expires,
                                                                  actorID(actor)));
  recordAudit(ctx, audit::Event{.UserID = actorID(actor),
                                .ActorUsername = actor.Username,
                                .Action = "AGENT_ENROLLMENT_TOKEN_ISSUED",
                                .EntityType = "agent_enrollment_token",
                                .EntityID = id,
                                .Result = std::string(audit::ResultSuccess),
                                .IPAddress = std::string(clientAddress),
                                .UserAgent = std::string(userAgent),
                                .Details = {{"agent_name", json::Value(name)},
                                            {"gueltig_bis", json::Value(FormatRFC3339(expires))}},
                                .CorrelationID = std::string(correlationID)});
  return EnrollmentToken{.ID = id, .Token = std::move(token), .AgentName = name, .ExpiresAt = expires};
}

Result<RegistrationResult> Service::Register(const Context& ctx, std::string_view enrollmentToken,
                                             std::string_view hostname, std::string_view platform,
                                             std::string_view architecture, std::string_view version,
                                             std::string_view clientAddress) {
  // The platform is checked before hashing or any store call, so an unsupported one costs no
  // database work and leaves no audit event; the error text is the sentinel followed by the quoted
  // platform.
  if (!IsSupported(platform)) return Fail(Errorf("{}: {}", ErrUnsupportedPlatform, Quote(platform)));
  std::string digest = crypto::HashToken(enrollmentToken);
  // Any error from the peek is audited with the same reason, together with the raw hostname, and
  // returned unchanged.
  if (auto peeked = store_->PeekEnrollmentToken(ctx, digest); !peeked) {
    recordFailedRegistration(ctx, "ungültiges aufnahme-token", hostname, platform, clientAddress);
    return Fail(peeked.error());
  }
  // The trimmed hostname goes into the stored agent and the success event, while both failure
  // events keep the raw one.
  std::string host(TrimSpace(hostname));
  // Name stays empty here; the stored agent comes back with the name from the enrolment token,
  // which is why the event and log below use stored->Name.
  Agent agent{.Hostname = host,
              .Platform = std::string(platform),
              .Architecture = std::string(architecture),
              .Version = std::string(version),
              .Status = std::string(AgentStatusActive),
              .RegisteredAt = now().UTC()};
  // The operating token is generated only after the peek has passed.
  VANTREL_ASSIGN_OR_RETURN(std::string token, crypto::GenerateToken());
  // The enrolment token is spent and the agent and operating-token digest are written in this one
  // call; when it fails, none of the three remain, as the tests check.
  auto stored = store_->RegisterAgent(ctx, digest, agent, crypto::HashToken(token));
  if (!stored) {
    // Another registration used the token up between the check and now.
    if (stored.error().Is(ErrEnrollmentTokenInvalid)) {
      // Only a token that was used up or refused here is audited; other store errors, such as a
      // duplicate digest, return without an event.
      recordFailedRegistration(ctx, "ungültiges aufnahme-token", hostname, platform, clientAddress);
    }
    return Fail(stored.error());
  }
  recordAudit(ctx, audit::Event{.UserID = std::nullopt,
                                .ActorUsername = "agent:" + stored->Name,
                                .Action = "AGENT_REGISTERED",
                                .EntityType = "agent",
                                .EntityID = stored->ID,
                                .Result = std::string(audit::ResultSuccess),
                                .IPAddress = std::string(clientAddress),
                                .UserAgent = "",
                                .Details = {{"hostname", json::Value(host)},
                                            {"platform", json::Value(std::string(platform))},
                                            {"version", json::Value(std::string(version))}},
                                .CorrelationID = ""});
  logger_.Info("agent aufgenommen", {logging::Str("agent_id", stored->ID.String()), logging::Str("name", stored->Name),
                                     logging::Str("hostname", host), logging::Str("platform", platform)});
  // The plain operating token leaves the service only in this answer.
  return RegistrationResult{.Agent = std::move(*stored), .AgentToken = std::move(token)};
}

Result<Agent> Service::Authenticate(const Context& ctx, std::string_view token) {
  // Lookup is by digest; the store refuses unknown, expired or revoked tokens and keeps the
  // last-use stamp.
  VANTREL_ASSIGN_OR_RETURN(Agent agent, store_->FindAgentByTokenHash(ctx, crypto::HashToken(token)));
  // A live token of an agent whose status is anything but active, e.g. disabled, is refused as
  // ErrAgentRevoked.
  if (agent.Status != AgentStatusActive) return Fail(ErrAgentRevoked);
  return agent;
}

Status Service::RevokeAgent(const Context& ctx, const UUID& agentID, const auth::User& actor,
                            std::string_view clientAddress, std::string_view userAgent,
                            std::string_view correlationID) {
  // The agent is read first so its name and hostname can go into the event; a revoked agent still
  // passes this read, and a second revoke is refused by the store instead.
  VANTREL_ASSIGN_OR_RETURN(Agent agent, store_->FindAgentByID(ctx, agentID));
  VANTREL_TRY(store_->RevokeAgent(ctx, agentID));
  recordAudit(ctx, audit::Event{.UserID = actorID(actor),
                                .ActorUsername = actor.Username,
                                .Action = "AGENT_REVOKED",
                                .EntityType = "agent",
                                .EntityID = agentID,
                                .Result = std::string(audit::ResultSuccess),
                                .IPAddress = std::string(clientAddress),
                                .UserAgent = std::string(userAgent),
                                .Details = {{"name", json::Value(agent.Name)}, {"hostname", json::Value(agent.Hostname)}},
                                .CorrelationID = std::string(correlationID)});
  logger_.Info("agent gesperrt", {logging::Str("agent_id", agentID.String()), logging::Str("name", agent.Name)});
  return Ok();
}

Result<std::string> Service::RotateCredentials(const Context& ctx, const UUID& agentID, const auth::User& actor,
                                               std::string_view clientAddress, std::string_view userAgent,
                                               std::string_view correlationID) {
  VANTREL_ASSIGN_OR_RETURN(Agent agent, store_->FindAgentByID(ctx, agentID));
  // Only revoked agents are refused here, before any token is generated; a disabled agent can
  // still be rotated.
  if (agent.Status == AgentStatusRevoked) return Fail(ErrAgentRevoked);
  VANTREL_ASSIGN_OR_RETURN(std::string token, crypto::GenerateToken());
  // The store swaps the agent's live tokens for the new digest, so earlier plain tokens stop
  // working at once.
  VANTREL_TRY(store_->RotateAgentToken(ctx, agentID, crypto::HashToken(token)));
  recordAudit(ctx, audit::Event{.UserID = actorID(actor),
                                .ActorUsername = actor.Username,
                                .Action = "AGENT_TOKEN_ROTATED",
                                .EntityType = "agent",
                                .EntityID = agentID,
                                .Result = std::string(audit::ResultSuccess),
                                .IPAddress = std::string(clientAddress),
                                .UserAgent = std::string(userAgent),
                                .Details = {{"name", json::Value(agent.Name)}},
                                .CorrelationID = std::string(correlationID)});
  return token;
}

Result<Agent> Service::GetAgent(const Context& ctx, const UUID& agentID) { return store_->FindAgentByID(ctx, agentID); }

Result<std::pair<Agent, Time>> Service::GetAgentAt(const Context& ctx, const UUID& agentID) {
  VANTREL_ASSIGN_OR_RETURN(Agent agent, store_->FindAgentByID(ctx, agentID));
  // now() is read after the store returns, so the time is never earlier than the read.
  return std::pair{std::move(agent), now()};
}

Result<Time> Service::RecordHeartbeat(const Context& ctx, const UUID& agentID, std::string_view version,
                                      std::string_view clientAddress) {
  // The service time is taken only after the write succeeds; a failure returns the store's error,
  // e.g. ErrAgentNotFound for an unknown or revoked agent.
  VANTREL_TRY(store_->RecordHeartbeat(ctx, agentID, version, clientAddress));
  return now();
}

Result<std::pair<std::vector<Agent>, int64_t>> Service::ListAgents(const Context& ctx, const AgentFilter& filter) {
  // Filtering and paging are left entirely to the store.
  return store_->ListAgents(ctx, filter);
}

}  // namespace vantrel::agentregistry
