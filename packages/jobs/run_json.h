// The JSON codec of the records of "jobs/run.h": their keys, in order, and which are left out when
// empty, spelled only here. Include it where those records are encoded or decoded; without it such
// a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "jobs/run.h"

namespace vantrel::jobs {

inline auto JsonFields(const Run*) {
  return std::make_tuple(
      json::Field("id", &Run::ID), json::Field("job_id", &Run::JobID), json::Field("status", &Run::Status),
      json::Field("trigger", &Run::Trigger), json::Field("attempt_number", &Run::AttemptNumber),
      json::Field("scheduled_for", &Run::ScheduledFor, json::OmitEmpty),
      json::Field("started_at", &Run::StartedAt, json::OmitEmpty),
      json::Field("completed_at", &Run::CompletedAt, json::OmitEmpty),
      json::Field("bytes_processed", &Run::BytesProcessed), json::Field("bytes_written", &Run::BytesWritten),
      json::Field("files_processed", &Run::FilesProcessed), json::Field("files_skipped", &Run::FilesSkipped),
      json::Field("error_code", &Run::ErrorCode, json::OmitEmpty),
      json::Field("error_message", &Run::ErrorMessage, json::OmitEmpty),
      json::Field("failure_class", &Run::FailureClass, json::OmitEmpty),
      json::Field("correlation_id", &Run::CorrelationID),
      json::Field("scheduler_instance", &Run::SchedulerInstance, json::OmitEmpty),
      json::Field("created_at", &Run::CreatedAt));
}

}  // namespace vantrel::jobs
