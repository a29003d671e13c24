// The JSON codec of the records of "verification/report.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "verification/report.h"

namespace vantrel::verification {

inline auto JsonFields(const Finding*) {
  using T = Finding;
  return std::make_tuple(json::Field("code", &T::Code), json::Field("severity", &T::Severity),
                         json::Field("message", &T::Message), json::Field("detail", &T::Detail, json::OmitEmpty));
}

inline auto JsonFields(const Report*) {
  using T = Report;
  return std::make_tuple(
      json::Field("backup_id", &T::BackupID), json::Field("verification_type", &T::VerificationType),
      json::Field("findings", &T::Findings), json::Field("chunks_checked", &T::ChunksChecked),
      json::Field("chunks_missing", &T::ChunksMissing), json::Field("chunks_corrupted", &T::ChunksCorrupted),
      json::Field("bytes_read", &T::BytesRead), json::Field("chain_length", &T::ChainLength, json::OmitEmpty),
      json::Field("started_at", &T::StartedAt), json::Field("completed_at", &T::CompletedAt),
      json::Field("duration_seconds", &T::DurationSeconds));
}

inline auto JsonFields(const RestoreTestReport*) {
  using T = RestoreTestReport;
  return std::tuple_cat(JsonFields(static_cast<const Report*>(nullptr)),
                        std::make_tuple(json::Field("files_restored", &T::FilesRestored),
                                        json::Field("files_compared", &T::FilesCompared),
                                        json::Field("files_mismatched", &T::FilesMismatched),
                                        json::Field("bytes_restored", &T::BytesRestored),
                                        json::Field("was_partial_test", &T::WasPartialTest),
                                        json::Field("tested_path_prefix", &T::TestedPathPrefix, json::OmitEmpty)));
}

}  // namespace vantrel::verification
