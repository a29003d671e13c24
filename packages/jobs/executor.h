// The contract between the job loop and whatever carries a run out: the request it hands over,
// the counters it gets back (the executor and failure shapes are the claim loop's), and the
// stand-in executor of a service without backup execution.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/repository.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "jobqueue/execution.h"
#include "jobs/job.h"
#include "scheduler/retry.h"

namespace vantrel::jobs {

struct ExecutionProgress {
  int64_t BytesProcessed = 0;
  int64_t FilesProcessed = 0;
  std::string CurrentSource{};
};

struct ExecutionRequest {
  std::shared_ptr<const jobs::Job> Job{};  // as read when the run started
  UUID RunID{};
  UUID CorrelationID{};
  int AttemptNumber = 1;
  std::function<void(const ExecutionProgress&)> ProgressCallback;  // optional
};

// Counted whatever the outcome: an executor returns what it managed before failing.
struct ExecutionResult {
  int64_t BytesProcessed = 0;
  int64_t BytesWritten = 0;
  int64_t FilesProcessed = 0;
  int64_t FilesSkipped = 0;
  std::vector<std::string> SkipReasons{};
  // Backups in the repository whose records could not be written yet: they are written with the
  // run's outcome.
  std::vector<catalog::BackupRecord> Backups{};
};

// A classified failure: the payload of an error built with NewExecutionError (its text is
// Message and it wraps Cause), with a failure class of scheduler/failure_class.h.
using jobqueue::ExecutionError;
using jobqueue::NewExecutionError;

using Executor = jobqueue::Executor<ExecutionRequest, ExecutionResult>;
// The result and, when the run failed, its error.
using ExecutionAnswer = Executor::Answer;

// A repository that a pass could not read where a silent task's backup may lie.
struct UnreadableRepository {
  std::string Task;
  std::string RepositoryPath;
  std::string Cause;
};

// What one pass over silent agent tasks did.
struct ReclaimedAgentTasks {
  int64_t Lost = 0;       // failed as lost
  int64_t Completed = 0;  // their backup lay committed in the repository and was recorded
  int64_t Recovered = 0;  // lost earlier without their backup, which now lay committed and was recorded
  Duration Limit{0};      // the silence after which a task counted as stale
  std::vector<UnreadableRepository> Unreadable{};  // of the tasks failed as lost
};

// Ends agent tasks whose heartbeat is older than timeout (or than the least silence the agents'
// pace allows, when that is longer). The job loop calls it on a thread of its own, one pass at a
// time, so a pass may read slow repositories; ctx ends when the loop does.
class AgentTaskReclaimer {
 public:
  virtual ~AgentTaskReclaimer() = default;
  virtual Result<ReclaimedAgentTasks> ReclaimStaleTasks(const Context& ctx, Duration timeout) = 0;
};

inline constexpr std::string_view kExecutorNotConfiguredCode = "EXECUTOR_NOT_CONFIGURED";

// Fails every run with EXECUTOR_NOT_CONFIGURED, class "configuration" (never retried).
class NotImplementedExecutor final : public Executor {
 public:
  ExecutionAnswer Execute(const Context& ctx, const ExecutionRequest& request) override;
};

}  // namespace vantrel::jobs
