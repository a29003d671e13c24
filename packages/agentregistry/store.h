// The statements of the agent registry on the tables agents, agent_tokens and
// agent_enrollment_tokens. Store is the seam the service is written against; PostgresStore holds
// only the shared pool, so any number of threads may use one at once. Each operation is one
// statement or one transaction; points in time it writes come from the database clock, except
// the times its callers pass in.
//
// The registry's sentinels come back unwrapped; every other failure is wrapped in the operation's
// German sentence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentregistry/agent.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

namespace vantrel::database {
class Pool;
}

namespace vantrel::agentregistry {

class Store {
 public:
  virtual ~Store() = default;
  // Marks an unused, unexpired enrolment token as used by the agent; answers its agent name.
  virtual Result<std::string> ConsumeEnrollmentToken(const Context& ctx, std::string_view tokenHash,
                                                     const UUID& agentID) = 0;
  // Empty host name, architecture and version are stored as none.
  virtual Result<UUID> CreateAgent(const Context& ctx, const Agent& agent) = 0;
  virtual Result<UUID> CreateAgentToken(const Context& ctx, const UUID& agentID, std::string_view tokenHash) = 0;
  virtual Result<UUID> CreateEnrollmentToken(const Context& ctx, std::string_view tokenHash,
                                             std::string_view agentName, Time expiresAt,
                                             const std::optional<UUID>& createdBy) = 0;
  // Revoked or not; ErrAgentNotFound.
  virtual Result<Agent> FindAgentByID(const Context& ctx, const UUID& id) = 0;
  // The agent of a live token of a not revoked agent (ErrAgentTokenInvalid otherwise); stamps the
  // token's last use.
  virtual Result<Agent> FindAgentByTokenHash(const Context& ctx, std::string_view tokenHash) = 0;
  // The page ordered by name, and the number of agents that match.
  virtual Result<std::pair<std::vector<Agent>, int64_t>> ListAgents(const Context& ctx,
                                                                    const AgentFilter& filter) = 0;
  // The agent name of an unused, unexpired enrolment token, without using it up.
  virtual Result<std::string> PeekEnrollmentToken(const Context& ctx, std::string_view tokenHash) = 0;
  // Heartbeat time now, the version unless empty, the address unless empty or not a plain IP
  // address. ErrAgentNotFound for an unknown or revoked agent.
  virtual Status RecordHeartbeat(const Context& ctx, const UUID& agentID, std::string_view version,
                                 std::string_view clientAddress) = 0;
  // Revokes the agent and all its tokens together; ErrAgentNotFound when it is unknown or revoked.
  virtual Status RevokeAgent(const Context& ctx, const UUID& agentID) = 0;
  // Adds the new token and revokes every other live token of the agent, pointing them to it.
  virtual Status RotateAgentToken(const Context& ctx, const UUID& agentID, std::string_view newTokenHash) = 0;
  // The whole registration in one transaction: uses up the enrolment token, creates the agent
  // (named after the token) and its operating token, and reads the agent back. Nothing stays when
  // any step fails; of two registrations with one token exactly one succeeds, the other fails
  // with ErrEnrollmentTokenInvalid.
  virtual Result<Agent> RegisterAgent(const Context& ctx, std::string_view enrollmentTokenHash, const Agent& agent,
                                      std::string_view agentTokenHash) = 0;
};

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(std::shared_ptr<database::Pool> connectionPool)
      : connectionPool_(std::move(connectionPool)) {}

  Result<std::string> ConsumeEnrollmentToken(const Context& ctx, std::string_view tokenHash,
                                             const UUID& agentID) override;
  Result<UUID> CreateAgent(const Context& ctx, const Agent& agent) override;
  Result<UUID> CreateAgentToken(const Context& ctx, const UUID& agentID, std::string_view tokenHash) override;
  Result<UUID> CreateEnrollmentToken(const Context& ctx, std::string_view tokenHash, std::string_view agentName,
                                     Time expiresAt, const std::optional<UUID>& createdBy) override;
  Result<Agent> FindAgentByID(const Context& ctx, const UUID& id) override;
  Result<Agent> FindAgentByTokenHash(const Context& ctx, std::string_view tokenHash) override;
  Result<std::pair<std::vector<Agent>, int64_t>> ListAgents(const Context& ctx, const AgentFilter& filter) override;
  Result<std::string> PeekEnrollmentToken(const Context& ctx, std::string_view tokenHash) override;
  Status RecordHeartbeat(const Context& ctx, const UUID& agentID, std::string_view version,
                         std::string_view clientAddress) override;
  Status RevokeAgent(const Context& ctx, const UUID& agentID) override;
  Status RotateAgentToken(const Context& ctx, const UUID& agentID, std::string_view newTokenHash) override;
  Result<Agent> RegisterAgent(const Context& ctx, std::string_view enrollmentTokenHash, const Agent& agent,
                              std::string_view agentTokenHash) override;

 private:
  std::shared_ptr<database::Pool> connectionPool_;
};

std::shared_ptr<PostgresStore> NewPostgresStore(std::shared_ptr<database::Pool> connectionPool);

// The address when it is a plain IPv4 or IPv6 address, else nothing: the INET column takes no
// zones, ports or proxy texts.
std::optional<std::string> plainIPAddress(std::string_view address);

}  // namespace vantrel::agentregistry
