// The JSON codec of the records of "recovery/store.h": their keys, in order, and which are left out
// when empty, spelled only here. Include it where those records are encoded or decoded; without it
// such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "recovery/store.h"
#include "recovery/validation_json.h"

namespace vantrel::recovery {

// Each overload lists one record's JSON keys in encoding order, each paired with the member it
// reads and writes. The pointer parameter is unnamed and never read; it only lets a call pick the
// overload by record type. Keys marked OmitEmpty are left out when their member is empty.
inline auto JsonFields(const RestoreJob*) {
  using T = RestoreJob;
  // Counters and flags carry no OmitEmpty, so a zero count or a false flag is still written.
  // Optional fields such as started_at, error_code and created_by drop out while empty.
  return std::make_tuple(
      json::Field("id", &T::ID), json::Field("backup_id", &T::BackupID), json::Field("source_type", &T::SourceType),
      json::Field("target_type", &T::TargetType), json::Field("target_ref", &T::TargetRef),
      json::Field("path_prefix", &T::PathPrefix, json::OmitEmpty), json::Field("status", &T::Status),
      json::Field("overwrite_existing", &T::OverwriteExisting),
      json::Field("restore_permissions", &T::RestorePermissions), json::Field("verify_content", &T::VerifyContent),
      json::Field("validation_report", &T::ValidationReport, json::OmitEmpty),
      json::Field("started_at", &T::StartedAt, json::OmitEmpty),
      json::Field("completed_at", &T::CompletedAt, json::OmitEmpty),
      json::Field("bytes_restored", &T::BytesRestored), json::Field("files_restored", &T::FilesRestored),
      json::Field("files_skipped", &T::FilesSkipped), json::Field("error_code", &T::ErrorCode, json::OmitEmpty),
      json::Field("error_message", &T::ErrorMessage, json::OmitEmpty),
      json::Field("correlation_id", &T::CorrelationID), json::Field("created_by", &T::CreatedBy, json::OmitEmpty),
      json::Field("created_at", &T::CreatedAt));
}

inline auto JsonFields(const Checkpoint*) {
  using T = Checkpoint;
  // No key here is omitted, so an empty last_completed_path is written as an empty string.
  return std::make_tuple(json::Field("last_completed_path", &T::LastCompletedPath),
                         json::Field("files_completed", &T::FilesCompleted),
                         json::Field("bytes_completed", &T::BytesCompleted), json::Field("updated_at", &T::UpdatedAt));
}

inline auto JsonFields(const RestoreSession*) {
  using T = RestoreSession;
  // The checkpoint key holds a whole Checkpoint, the record the overload above describes.
  return std::make_tuple(json::Field("id", &T::ID), json::Field("restore_job_id", &T::RestoreJobID),
                         json::Field("state", &T::State), json::Field("checkpoint", &T::Checkpoint),
                         json::Field("attempt_number", &T::AttemptNumber));
}

}  // namespace vantrel::recovery
