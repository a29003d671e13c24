// The catalog: a summary of every complete backup of a repository in indexes/catalog.json. It is
// derived data; the manifests are the truth, and the catalog is rebuilt from them whenever it is
// missing, unparsable or belongs to another repository. Reads and changes go through
// LocalRepository (Catalog, RebuildCatalog), which serialises them per instance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "repository/manifest.h"

namespace vantrel::repository {

inline constexpr int kCatalogVersion = 1;

struct CatalogEntry {
  std::string BackupID;
  std::string ChainID;
  std::string ParentBackupID;
  std::string BackupType;
  std::string ConsistencyLevel;
  std::string SourceType;
  std::string SourceID;
  std::string SourceName;
  Time StartedAt;
  Time CompletedAt;
  int64_t LogicalBytes = 0;
  int64_t StoredBytes = 0;
  int64_t ChunkCount = 0;
  int EntryCount = 0;
  std::optional<Time> ImmutableUntil;
  bool SelfContainedRestore = false;
  std::string ManifestHash;
};

struct Catalog {
  int CatalogVersion = 0;
  std::string RepositoryID;
  std::vector<CatalogEntry> Entries;  // catalog order: later completed_at first, then backup_id
  Time GeneratedAt;
  bool RebuiltFromManifests = false;
};

// The row of a committed backup, every value taken from its manifest.
CatalogEntry catalogEntryFromManifest(const Manifest& manifest);
// Stable: later completed_at first; equal instants by backup_id in byte order.
void sortCatalogEntries(std::vector<CatalogEntry>& entries);
// Indented form with the final line feed.
Result<std::string> encodeCatalog(const Catalog& catalog);
// Lenient; failure "der katalog ist unlesbar: %w".
Result<Catalog> decodeCatalog(std::string_view bytes);

}  // namespace vantrel::repository
