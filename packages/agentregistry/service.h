// Service holds the rules of the agent registry: issuing enrolment tokens, registering agents,
// authenticating operating tokens, revoking agents and rotating their tokens, each change with
// its audit event. It keeps no state between calls, so one Service serves every request thread.
// Plain tokens leave it only in the answers of issuing, registration and rotation; the store
// sees their digests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentregistry/agent.h"
#include "agentregistry/store.h"
#include "audit/recorder.h"
#include "auth/user.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "logging/logger.h"

namespace vantrel::agentregistry {

// The validity of an enrolment token when none (zero or negative) is given.
inline constexpr Duration kDefaultEnrollmentValidity = std::chrono::hours(1);

class Service {
 public:
  Service(std::shared_ptr<Store> store, std::shared_ptr<audit::Recorder> auditRecorder, logging::Logger logger,
          std::shared_ptr<const Clock> timeSource);

  Result<EnrollmentToken> IssueEnrollmentToken(const Context& ctx, std::string_view agentName, Duration validity,
                                               const auth::User& actor, std::string_view clientAddress,
                                               std::string_view userAgent, std::string_view correlationID);
  Result<RegistrationResult> Register(const Context& ctx, std::string_view enrollmentToken, std::string_view hostname,
                                      std::string_view platform, std::string_view architecture,
                                      std::string_view version, std::string_view clientAddress);
  // The active agent of a live operating token: ErrAgentTokenInvalid, ErrAgentRevoked (a status
  // other than "active"), or a database failure.
  Result<Agent> Authenticate(const Context& ctx, std::string_view token);
  Status RevokeAgent(const Context& ctx, const UUID& agentID, const auth::User& actor, std::string_view clientAddress,
                     std::string_view userAgent, std::string_view correlationID);
  // The new plain operating token; every earlier token of the agent stops working at once.
  Result<std::string> RotateCredentials(const Context& ctx, const UUID& agentID, const auth::User& actor,
                                        std::string_view clientAddress, std::string_view userAgent,
                                        std::string_view correlationID);
  Result<Agent> GetAgent(const Context& ctx, const UUID& agentID);
  Result<std::pair<std::vector<Agent>, int64_t>> ListAgents(const Context& ctx, const AgentFilter& filter);

  // The agent and the service's time at which it was read, so that its heartbeat age is judged
  // against the clock it was read by.
  Result<std::pair<Agent, Time>> GetAgentAt(const Context& ctx, const UUID& agentID);
  // Records the agent's sign of life with its version and address; answers the service's time.
  Result<Time> RecordHeartbeat(const Context& ctx, const UUID& agentID, std::string_view version,
                               std::string_view clientAddress);

  Time now() const { return timeSource_->Now(); }

 private:
  void recordAudit(const Context& ctx, const audit::Event& event);
  void recordFailedRegistration(const Context& ctx, std::string_view reason, std::string_view hostname,
                                std::string_view platform, std::string_view clientAddress);

  std::shared_ptr<Store> store_;
  std::shared_ptr<audit::Recorder> auditRecorder_;
  logging::Logger logger_;
  std::shared_ptr<const Clock> timeSource_;
};

// Cannot fail. Logs with component "agents" under the given root logger; a null clock means the
// system clock.
std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, std::shared_ptr<audit::Recorder> auditRecorder,
                                    logging::Logger logger, std::shared_ptr<const Clock> timeSource = nullptr);

}  // namespace vantrel::agentregistry
