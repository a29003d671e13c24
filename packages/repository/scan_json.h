// The JSON codec of the records of "repository/scan.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "repository/scan.h"

namespace vantrel::repository {

inline auto JsonFields(const ScanFinding*) {
  using T = ScanFinding;
  return std::make_tuple(json::Field("severity", &T::Severity),
                         json::Field("backup_id", &T::BackupID, json::OmitEmpty),
                         json::Field("chunk_id", &T::ChunkIdentifier, json::OmitEmpty),
                         json::Field("message", &T::Message),
                         json::Field("recommended_action", &T::RecommendedAction, json::OmitEmpty));
}

inline auto JsonFields(const ScanReport*) {
  using T = ScanReport;
  return std::make_tuple(
      json::Field("repository_id", &T::RepositoryID), json::Field("started_at", &T::StartedAt),
      json::Field("completed_at", &T::CompletedAt), json::Field("verified_chunk_contents", &T::VerifiedChunkContents),
      json::Field("backups_checked", &T::BackupsChecked), json::Field("backups_healthy", &T::BackupsHealthy),
      json::Field("chunks_checked", &T::ChunksChecked), json::Field("bytes_checked", &T::BytesChecked),
      json::Field("missing_chunks", &T::MissingChunks), json::Field("corrupted_chunks", &T::CorruptedChunks),
      json::Field("orphaned_chunks", &T::OrphanedChunks), json::Field("findings", &T::Findings),
      json::Field("affected_backup_ids", &T::AffectedBackupIDs, json::OmitEmpty));
}

}  // namespace vantrel::repository
