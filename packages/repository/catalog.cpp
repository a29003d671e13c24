#include "repository/catalog.h"
#include "repository/catalog_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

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

Result<Catalog> LocalRepository::loadCatalogLocked(const Context& ctx, std::string_view rowFollows, bool* rebuilt) {
  auto rebuild = [&]() -> Result<repository::Catalog> {
    if (rebuilt != nullptr) *rebuilt = true;
    return rebuildCatalogLocked(ctx, rowFollows);
  };
  auto raw = ReadFile(catalogPath(), kMaximumCatalogLength);
  if (!raw && raw.error().Errno() == EFBIG) {
    logger_.Warn("der katalog ist unlesbar und wird aus den manifesten neu aufgebaut", {logging::Err(raw.error())});
    return rebuild();
  }
  if (!raw) {
    if (raw.error().Errno() != ENOENT) return Fail(Errorf("der katalog konnte nicht gelesen werden: {}", raw.error()));
    logger_.Warn("der katalog fehlt und wird aus den manifesten neu aufgebaut");
    return rebuild();
  }
  auto catalog = decodeCatalog(*raw);
  if (!catalog) {
    logger_.Warn("der katalog ist unlesbar und wird aus den manifesten neu aufgebaut", {logging::Err(catalog.error())});
    return rebuild();
  }
  if (catalog->RepositoryID != descriptor_.RepositoryID) {
    logger_.Warn("der katalog gehört zu einem anderen repository und wird neu aufgebaut",
                 {logging::Str("catalog_repository_id", catalog->RepositoryID),
                  logging::Str("repository_id", descriptor_.RepositoryID)});
    return rebuild();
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
    if (auto st = checkManifestNamed(*manifest, id); !st) {
      logger_.Error("ein manifest ist beschädigt und wird nicht in den katalog aufgenommen",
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

Result<bool> LocalRepository::commitEnded(std::string_view backupID) const {
  VANTREL_TRY(validateBackupIdentifier(backupID));
  // A session's journal is its backup's (the session is named by the backup identifier).
  const std::string journal = journalPath(backupID);
  struct stat journalStat {};
  if (::lstat(journal.c_str(), &journalStat) != 0) {
    if (errno == ENOENT) return true;
    return Fail(Errorf("das journal von {} konnte nicht geprüft werden: {}", backupID,
                       Error::FromErrno(errno, "lstat " + journal)));
  }
  // A journal left after the row was written (its removal failed, or is just about to happen).
  // The catalog is read only when it changed since the journal's last write, before which it
  // cannot list this session's backup: a writer that died inside its commit leaves both as they
  // are, and is asked about again and again until the next writable open.
  struct stat catalogStat {};
  if (::stat(catalogPath().c_str(), &catalogStat) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Errorf("der katalog konnte nicht geprüft werden: {}", Error::FromErrno(errno, "stat " + catalogPath())));
  }
  auto since = [](const struct stat& s) { return std::pair(s.st_mtim.tv_sec, s.st_mtim.tv_nsec); };
  if (since(catalogStat) < since(journalStat)) return false;
  auto raw = ReadFile(catalogPath(), kMaximumCatalogLength);
  if (!raw) {
    if (raw.error().Errno() == ENOENT) return false;
    return Fail(Errorf("der katalog konnte nicht gelesen werden: {}", raw.error()));
  }
  auto catalog = decodeCatalog(*raw);
  if (!catalog || catalog->RepositoryID != descriptor_.RepositoryID) return false;
  return std::any_of(catalog->Entries.begin(), catalog->Entries.end(),
                     [&](const CatalogEntry& e) { return e.BackupID == backupID; });
}

Status LocalRepository::appendToCatalog(const Manifest& manifest) {
  return appendToCatalog(catalogEntryFromManifest(manifest));
}

Status LocalRepository::appendToCatalog(CatalogEntry row, const PlaceGuard& guard) {
  return updateCatalog(row.BackupID, [&](repository::Catalog& catalog) {
    auto it = std::find_if(catalog.Entries.begin(), catalog.Entries.end(),
                           [&](const CatalogEntry& e) { return e.BackupID == row.BackupID; });
    if (it != catalog.Entries.end()) {
      *it = row;
    } else {
      catalog.Entries.push_back(row);
    }
    sortCatalogEntries(catalog.Entries);
    catalog.RebuiltFromManifests = false;
  }, guard);
}

Status LocalRepository::removeFromCatalog(std::string_view backupID) {
  return updateCatalog({}, [&](repository::Catalog& catalog) {
    std::erase_if(catalog.Entries, [&](const CatalogEntry& e) { return e.BackupID == backupID; });
  });
}

namespace {

// What tells one catalog file from the next: every write is a rename of a new file.
struct catalogStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNanos = 0;
  int64_t changedNanos = 0;
  bool operator==(const catalogStamp&) const = default;
};

std::optional<catalogStamp> stampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return catalogStamp{st.st_dev, st.st_ino, st.st_size,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

const Sentinel errCatalogChanged{"der katalog wurde inzwischen geändert"};
constexpr int kCatalogUpdateAttempts = 5;

}  // namespace

Status LocalRepository::updateCatalog(std::string_view rowFollows,
                                      const std::function<void(repository::Catalog&)>& change,
                                      const PlaceGuard& guard) {
  std::lock_guard lock(catalogMutex_);
  // Under the lock only this instance commits and deletes; a rebuild through a read-only instance
  // may still replace the file. So the change is applied to the file as it is when the new one
  // goes in place, and an update whose lock is gone (removed by hand, taken by another writer)
  // writes nothing: the copy it read may lack what the new holder committed.
  if (guard) VANTREL_TRY(guard());
  VANTREL_TRY(checkLockHeld());
  for (int attempt = 1;; ++attempt) {
    const auto before = stampOf(catalogPath());
    bool rebuilt = false;
    VANTREL_ASSIGN_OR_RETURN(repository::Catalog catalog, loadCatalogLocked(Context::Background(), rowFollows, &rebuilt));
    const auto basis = rebuilt ? stampOf(catalogPath()) : before;
    change(catalog);
    catalog.GeneratedAt = timeSource_->Now().UTC();
    // Asked once the new file is durable, right before it goes in place.
    Status written = writeCatalog(catalog, [&]() -> Status {
      if (guard) VANTREL_TRY(guard());
      VANTREL_TRY(checkLockHeld());
      if (stampOf(catalogPath()) != basis) return Fail(Error(errCatalogChanged));
      return Ok();
    });
    if (written || !written.error().Is(errCatalogChanged)) return written;
    if (attempt == kCatalogUpdateAttempts) {
      return Fail(Errorf("der katalog konnte nicht aktualisiert werden: {}", written.error()));
    }
    logger_.Info("der katalog wurde während der aktualisierung geändert; die änderung wird auf den neuen stand angewandt");
  }
}

Status LocalRepository::writeCatalog(const repository::Catalog& catalog, const PlaceGuard& guard) {
  auto bytes = encodeCatalog(catalog);
  if (!bytes) return Fail(Errorf("der katalog konnte nicht erzeugt werden: {}", bytes.error()));
  if (auto st = ensureDirectory(JoinPath({rootPath_, "indexes"})); !st) {
    return Fail(Errorf("das katalogverzeichnis konnte nicht angelegt werden: {}", st.error()));
  }
  // A refusal of the guard (a lost lock or hold, a changed file) is returned as it stands.
  std::optional<Error> refused;
  PlaceGuard checked;
  if (guard) {
    checked = [&]() -> Status {
      auto st = guard();
      if (!st) refused = st.error();
      return st;
    };
  }
  if (auto st = writeFileAtomically(catalogPath(), *bytes, 0600, /*noReplace=*/false, checked); !st) {
    if (refused) return Fail(*refused);
    return Fail(Errorf("der katalog konnte nicht geschrieben werden: {}", st.error()));
  }
  return Ok();
}

}  // namespace vantrel::repository
