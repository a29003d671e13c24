// The JSON codec of the records of "repository/catalog.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "repository/catalog.h"
#include "repository/manifest_json.h"

namespace vantrel::repository {

inline auto JsonFields(const CatalogEntry*) {
  using T = CatalogEntry;
  return std::make_tuple(
      json::Field("backup_id", &T::BackupID), json::Field("chain_id", &T::ChainID),
      json::Field("parent_backup_id", &T::ParentBackupID, json::OmitEmpty), json::Field("backup_type", &T::BackupType),
      json::Field("consistency_level", &T::ConsistencyLevel), json::Field("source_type", &T::SourceType),
      json::Field("source_id", &T::SourceID), json::Field("source_name", &T::SourceName),
      json::Field("started_at", &T::StartedAt), json::Field("completed_at", &T::CompletedAt),
      json::Field("logical_bytes", &T::LogicalBytes), json::Field("stored_bytes", &T::StoredBytes),
      json::Field("chunk_count", &T::ChunkCount), json::Field("entry_count", &T::EntryCount),
      json::Field("immutable_until", &T::ImmutableUntil, json::OmitEmpty),
      json::Field("self_contained_restore", &T::SelfContainedRestore, json::OmitEmpty),
      json::Field("manifest_hash", &T::ManifestHash));
}

inline auto JsonFields(const Catalog*) {
  using T = Catalog;
  return std::make_tuple(json::Field("catalog_version", &T::CatalogVersion),
                         json::Field("repository_id", &T::RepositoryID), json::Field("entries", &T::Entries),
                         json::Field("generated_at", &T::GeneratedAt),
                         json::Field("rebuilt_from_manifests", &T::RebuiltFromManifests));
}

}  // namespace vantrel::repository
