// The agent's channel to the control plane: one POST per call to the five agent routes, each
// answer read as the JSON envelope and turned into decoded data or one of the fixed errors.
// Nothing is retried here; back-off and the result report's retries belong to the service loop.
//
// The client is a plain record. Register writes the token and runs before any other call; once
// registered the client is only read, so progress reports may come from the engine's threads while
// the loop waits (the HTTP client allows concurrent requests).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agentprotocol/protocol.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"
#include "httpclient/client.h"

namespace vantrel::agent {

inline const Sentinel ErrNotRegistered{"der agent ist noch nicht registriert"};
inline const Sentinel ErrServerUnreachable{"der control server ist nicht erreichbar"};
inline const Sentinel ErrTokenRejected{"der control server hat das agent-token abgelehnt"};
inline const Sentinel ErrNoContent{"der server hat keinen inhalt geliefert"};
// Marks every answer with a status of 500 or above that is not taken as success: the server (or a
// proxy before it) failed, and the same request may succeed later.
inline const Sentinel ErrServerFailed{"der server konnte die anfrage nicht bearbeiten"};

using agenttasks::ClaimedTask;
using agenttasks::TaskBackupPayload;
using agenttasks::TaskRestorePayload;
using agenttasks::TaskResultPayload;

// Answers read beyond this are cut off.
inline constexpr size_t kMaxAnswerBytes = 4194304;
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual Status ReportProgress(const Context& ctx, const std::string& taskID, int64_t bytesProcessed,
                                int64_t filesProcessed) const = 0;
};

// The platform HTTP client with the agent's settings: 30 s per request, 4 MiB per answer.
Result<std::shared_ptr<httpclient::Client>> NewAgentHTTPClient();

struct Client final : ProgressReporter {
  std::string serverBaseURL;
  std::shared_ptr<httpclient::Client> httpClient;
  std::string agentToken;  // empty: not registered
  std::string agentVersion;

  struct Registration {
    UUID AgentID;
    std::string AgentName;
    std::string AgentToken;
  };
  Result<Registration> Register(const Context& ctx, const std::string& enrollmentToken, const std::string& hostname,
                                const std::string& platform, const std::string& architecture);
  Status SendHeartbeat(const Context& ctx) const;
  // ErrNoContent when there is no task.
  Result<ClaimedTask> ClaimTask(const Context& ctx) const;
  Status ReportProgress(const Context& ctx, const std::string& taskID, int64_t bytesProcessed,
                        int64_t filesProcessed) const override;
  Status ReportResult(const Context& ctx, const std::string& taskID, const TaskResultPayload& result) const;

  // Sends body to path; decodes the envelope's data into target when given.
  Status performRequest(const Context& ctx, std::string_view method, std::string_view path, const std::string& body,
                        json::Value* target, bool authenticate) const;
};

// True when the address is plain http:// to a host other than a loopback one: the token would
// cross the network readable by anyone on the way.
bool IsCleartextRemoteAddress(std::string_view serverBaseURL);

// "/api/v1/agents/tasks/" + id + suffix, the id escaped as one path segment.
std::string taskPath(std::string_view taskID, std::string_view suffix);

}  // namespace vantrel::agent
