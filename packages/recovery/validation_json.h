// The JSON codec of the records of "recovery/validation.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "recovery/validation.h"
#include "repository/manifest_json.h"

namespace vantrel::recovery {

inline auto JsonFields(const ValidationFinding*) {
  using T = ValidationFinding;
  return std::make_tuple(json::Field("code", &T::Code), json::Field("severity", &T::Severity),
                         json::Field("message", &T::Message), json::Field("detail", &T::Detail, json::OmitEmpty));
}

inline auto JsonFields(const ValidationReport*) {
  using T = ValidationReport;
  return std::make_tuple(
      json::Field("backup_id", &T::BackupID), json::Field("target_path", &T::TargetPath),
      json::Field("findings", &T::Findings), json::Field("entry_count", &T::EntryCount),
      json::Field("file_count", &T::FileCount), json::Field("total_bytes", &T::TotalBytes),
      json::Field("unique_chunk_count", &T::UniqueChunkCount), json::Field("missing_chunk_count", &T::MissingChunkCount),
      json::Field("available_target_bytes", &T::AvailableTargetBytes), json::Field("checked_at", &T::CheckedAt),
      json::Field("duration_seconds", &T::DurationSeconds));
}

}  // namespace vantrel::recovery
