#include "repository/catalog.h"
#include "repository/catalog_json.h"

#include <algorithm>
#include <cerrno>

#include "core/files.h"
#include "repository/repository.h"
#include "repository/repository_json.h"

namespace vantrel::repository {

CatalogEntry catalogEntryFromManifest(const Manifest& m) {
  return CatalogEntry{
      .BackupID = m.BackupID,
      .ChainID = m.ChainID,
      .ParentBackupID = m.ParentBackupID,
      .BackupType = m.BackupType,
      .ConsistencyLevel = m.ConsistencyLevel,
      .SourceType = m.Source.SourceType,
      .SourceID = m.Source.SourceID,
      .SourceName = m.Source.SourceName,
      .StartedAt = m.StartedAt,
      .CompletedAt = m.CompletedAt,
      .LogicalBytes = m.Statistics.LogicalBytes,
      .StoredBytes = m.Statistics.StoredBytes,
      .ChunkCount = m.TotalChunkCount(),
      .EntryCount = m.Entries ? static_cast<int>(m.Entries->size()) : 0,
      .ImmutableUntil = m.ImmutableUntil,
      .SelfContainedRestore = m.SelfContainedRestore,
      .ManifestHash = m.ContentHash,
  };
}

void sortCatalogEntries(std::vector<CatalogEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    if (a.CompletedAt != b.CompletedAt) return a.CompletedAt > b.CompletedAt;
    return a.BackupID < b.BackupID;
  });
}

Result<std::string> encodeCatalog(const Catalog& catalog) {
  auto bytes = json::Encode(catalog, true);
  if (!bytes) return Fail(bytes.error());
  return *bytes + "\n";
}

Result<Catalog> decodeCatalog(std::string_view bytes) {
  Catalog c;
  if (auto st = json::DecodeLenient(bytes, c); !st) return Fail(Errorf("der katalog ist unlesbar: {}", st.error()));
  return c;
}

Result<Catalog> LocalRepository::Catalog(const Context& ctx) {
  std::lock_guard lock(catalogMutex_);
  return loadCatalogLocked(ctx);
}

Result<Catalog> LocalRepository::RebuildCatalog(const Context& ctx) {
  std::lock_guard lock(catalogMutex_);
  return rebuildCatalogLocked(ctx);
}

// Far beyond any catalog of a real repository (a row takes well under a kilobyte); a longer file
// is damage and is rebuilt like any unreadable catalog, never read into memory.
constexpr size_t kMaximumCatalogLength = size_t{1} << 30;

Result<Catalog> LocalRepository::loadCatalogLocked(const Context& ctx, std::string_view rowFollows) {
  auto raw = ReadFile(catalogPath(), kMaximumCatalogLength);
  if (!raw && raw.error().Errno() == EFBIG) {
    logger_.Warn("der katalog ist unlesbar und wird aus den manifesten neu aufgebaut", {logging::Err(raw.error())});
    return rebuildCatalogLocked(ctx, rowFollows);
  }
  if (!raw) {
    if (raw.error().Errno() != ENOENT) return Fail(Errorf("der katalog konnte nicht gelesen werden: {}", raw.error()));
    logger_.Warn("der katalog fehlt und wird aus den manifesten neu aufgebaut");
    return rebuildCatalogLocked(ctx, rowFollows);
  }
  auto catalog = decodeCatalog(*raw);
  if (!catalog) {
    logger_.Warn("der katalog ist unlesbar und wird aus den manifesten neu aufgebaut", {logging::Err(catalog.error())});
    return rebuildCatalogLocked(ctx, rowFollows);
  }
  if (catalog->RepositoryID != descriptor_.RepositoryID) {
    logger_.Warn("der katalog gehört zu einem anderen repository und wird neu aufgebaut",
                 {logging::Str("catalog_repository_id", catalog->RepositoryID),
                  logging::Str("repository_id", descriptor_.RepositoryID)});
    return rebuildCatalogLocked(ctx, rowFollows);
  }
  return catalog;
}

Result<Catalog> LocalRepository::rebuildCatalogLocked(const Context& ctx, std::string_view rowFollows) {
  VANTREL_ASSIGN_OR_RETURN(std::vector<std::string> ids, ListManifestBackupIDs());
  repository::Catalog catalog{.CatalogVersion = kCatalogVersion,
                              .RepositoryID = descriptor_.RepositoryID,
                              .Entries = {},
                              .GeneratedAt = timeSource_->Now().UTC(),
                              .RebuiltFromManifests = true};
  int64_t skipped = 0;
  for (const auto& id : ids) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (!rowFollows.empty() && id == rowFollows) continue;
    auto manifest = readManifestFile(manifestPath(id));
    if (!manifest && !manifest.error().Is(ErrManifestCorrupted)) {
      logger_.Error("ein manifest konnte beim wiederaufbau nicht gelesen werden",
                    {logging::Str("backup_id", id), logging::Err(manifest.error())});
      ++skipped;
      continue;
    }
    if (!manifest) {
      logger_.Error("ein manifest ist beschädigt und wird nicht in den katalog aufgenommen",
                    {logging::Str("backup_id", id), logging::Err(manifest.error())});
      ++skipped;
      continue;
    }
    if (auto st = VerifyManifest(*manifest); !st) {
      logger_.Error("ein backup ist unvollständig und wird nicht in den katalog aufgenommen",
                    {logging::Str("backup_id", id), logging::Err(st.error())});
      ++skipped;
      continue;
    }
    catalog.Entries.push_back(catalogEntryFromManifest(*manifest));
  }
  sortCatalogEntries(catalog.Entries);
  VANTREL_TRY(writeCatalog(catalog));
  logger_.Info("katalog aus den manifesten neu aufgebaut",
               {logging::Int("backups", static_cast<int64_t>(catalog.Entries.size())),
                logging::Int("uebersprungene_manifeste", skipped)});
  return catalog;
}

Status LocalRepository::appendToCatalog(const Manifest& manifest) {
  return appendToCatalog(catalogEntryFromManifest(manifest));
}

Status LocalRepository::appendToCatalog(CatalogEntry row) {
  std::lock_guard lock(catalogMutex_);
  VANTREL_ASSIGN_OR_RETURN(repository::Catalog catalog, loadCatalogLocked(Context::Background(), row.BackupID));
  auto it = std::find_if(catalog.Entries.begin(), catalog.Entries.end(),
                         [&](const CatalogEntry& e) { return e.BackupID == row.BackupID; });
  if (it != catalog.Entries.end()) {
    *it = std::move(row);
  } else {
    catalog.Entries.push_back(std::move(row));
  }
  sortCatalogEntries(catalog.Entries);
  catalog.GeneratedAt = timeSource_->Now().UTC();
  catalog.RebuiltFromManifests = false;
  return writeCatalog(catalog);
}

Status LocalRepository::removeFromCatalog(std::string_view backupID) {
  std::lock_guard lock(catalogMutex_);
  VANTREL_ASSIGN_OR_RETURN(repository::Catalog catalog, loadCatalogLocked(Context::Background()));
  std::erase_if(catalog.Entries, [&](const CatalogEntry& e) { return e.BackupID == backupID; });
  catalog.GeneratedAt = timeSource_->Now().UTC();
  return writeCatalog(catalog);
}

Status LocalRepository::writeCatalog(const repository::Catalog& catalog) {
  auto bytes = encodeCatalog(catalog);
  if (!bytes) return Fail(Errorf("der katalog konnte nicht erzeugt werden: {}", bytes.error()));
  if (auto st = ensureDirectory(JoinPath({rootPath_, "indexes"})); !st) {
    return Fail(Errorf("das katalogverzeichnis konnte nicht angelegt werden: {}", st.error()));
  }
  if (auto st = writeFileAtomically(catalogPath(), *bytes, 0600); !st) {
    return Fail(Errorf("der katalog konnte nicht geschrieben werden: {}", st.error()));
  }
  return Ok();
}

}  // namespace vantrel::repository
