// One execution of a backup job, a row of backup_job_runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/time.h"
#include "core/uuid.h"
#include "scheduler/retry.h"

namespace vantrel::jobs {

// "queued", "running", or one of the terminal "succeeded", "partial_failure", "failed",
// "cancelled".
using RunStatus = std::string;
inline constexpr std::string_view RunStatusQueued = "queued";
inline constexpr std::string_view RunStatusRunning = "running";
inline constexpr std::string_view RunStatusSucceeded = "succeeded";
inline constexpr std::string_view RunStatusPartialFailure = "partial_failure";
inline constexpr std::string_view RunStatusFailed = "failed";
inline constexpr std::string_view RunStatusCancelled = "cancelled";

// "schedule", "manual", "retry"; "dependency" is admitted by the table and never written.
using RunTrigger = std::string;
inline constexpr std::string_view RunTriggerSchedule = "schedule";
inline constexpr std::string_view RunTriggerManual = "manual";
inline constexpr std::string_view RunTriggerRetry = "retry";
inline constexpr std::string_view RunTriggerDependency = "dependency";

struct Run {
  UUID ID{};
  UUID JobID{};
  RunStatus Status{};
  RunTrigger Trigger{};
  int AttemptNumber = 0;
  std::optional<Time> ScheduledFor{};
  std::optional<Time> StartedAt{};
  std::optional<Time> CompletedAt{};
  int64_t BytesProcessed = 0;
  int64_t BytesWritten = 0;
  int64_t FilesProcessed = 0;
  int64_t FilesSkipped = 0;
  std::string ErrorCode{};
  std::string ErrorMessage{};
  scheduler::FailureClass FailureClass{};
  UUID CorrelationID{};
  std::string SchedulerInstance{};
  Time CreatedAt{};

  // completed_at minus started_at when both are set, else zero.
  vantrel::Duration Duration() const {
    if (StartedAt && CompletedAt) return CompletedAt->Sub(*StartedAt);
    return vantrel::Duration::zero();
  }
};

}  // namespace vantrel::jobs
