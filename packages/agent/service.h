// The service loop of `vantrel-agent run` and the execution of claimed tasks.
//
// Runner keeps the agent known to the control plane by heartbeats, backs off while the control
// plane cannot be reached, and between heartbeats claims tasks and executes them one at a time.
// Everything runs on the caller's thread; only the backup engine's workers enter the progress
// callback. TaskExecutor turns a claimed task into a run of the shared backup or restore runner and
// into the one result that is reported back; it never fails, every failure becomes a result.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/client.h"
#include "backupengine/progress.h"
#include "core/context.h"
#include "core/time.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"
#include "runners/discovery.h"

namespace vantrel::agent {

inline constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(60);
inline constexpr Duration kInitialBackoff = std::chrono::seconds(5);
inline constexpr Duration kMaximumBackoff = std::chrono::seconds(300);
using agenttasks::kProgressReportInterval;
// How long a task's result is offered to the control plane, tries again included; the pause
// between tries starts at the first and doubles up to the last.
inline constexpr Duration kResultReportTimeout = std::chrono::seconds(30);
inline constexpr Duration kFirstResultRetry = std::chrono::seconds(1);
inline constexpr Duration kMaximumResultRetry = std::chrono::seconds(5);

struct TaskExecutor {
  std::shared_ptr<const crypto::SecretStore> secretStore;   // null: no key material
  std::shared_ptr<const ProgressReporter> progressReporter;  // null: no progress sent
  logging::Logger logger;
  // Tests move time by hand; null means the system clock.
  std::shared_ptr<const Clock> clock;

  TaskResultPayload ExecuteBackupTask(const Context& ctx, const ClaimedTask& task) const;
  TaskResultPayload ExecuteRestoreTask(const Context& ctx, const ClaimedTask& task) const;
  TaskResultPayload executeTask(const Context& ctx, const ClaimedTask& task) const;
  // Null without a progress reporter.
  backupengine::ProgressCallback buildProgressCallback(const Context& ctx, const std::string& taskID) const;
};

// The checked target: trimmed, absolute and clean, or the refusal.
Result<std::string> validateRestoreTarget(std::string_view path);
bool isWithinRestoreRoot(std::string_view path, std::string_view root);

class Runner {
 public:
  // How the loop pauses: true when the whole time passed, false when the context ended first.
  using SleepFunction = std::function<bool(const Context&, Duration)>;

  std::shared_ptr<Client> client;
  Duration heartbeatInterval{0};
  logging::Logger logger;
  runners::SystemInformation systemInformation;
  std::shared_ptr<const TaskExecutor> taskExecutor;  // null: heartbeats only
  Duration taskPollInterval{0};
  // Tests inject both; NewRunner sets the system clock and ctx.Wait.
  std::shared_ptr<const Clock> clock;
  SleepFunction sleep;

  // Returns no error when the context ends or a claim finds the token rejected; ErrTokenRejected
  // when a heartbeat does.
  Status Run(const Context& ctx);

  struct Registration {
    bool RegisteredNow = false;
    UUID AgentID;
  };
  Result<Registration> RegisterIfNeeded(const Context& ctx, const std::string& enrollmentToken);

  // One claim window; false when the loop must stop.
  bool pollAndExecuteTasks(const Context& ctx, Duration window);
  void executeClaimedTask(const Context& ctx, const ClaimedTask& task);
  // Offers the result until it is taken, refused or kResultReportTimeout has passed: a failed
  // connection or a failed server is tried again, a refusal is not. Not ended by ctx.
  void reportResult(const Context& ctx, const ClaimedTask& task, const TaskResultPayload& result);
};

Runner NewRunner(std::shared_ptr<Client> client, Duration heartbeatInterval, const logging::Logger& logger);

}  // namespace vantrel::agent
