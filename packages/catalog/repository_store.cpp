/*
 * Implements PostgresStore's operations on repository registrations, backup chains and backup
 * records, plus free functions that run inside a caller's transaction. Each method sends one or
 * two SQL statements through the shared connection pool and scans the result into the records of
 * repository.h. Database errors become the catalog's sentinels (not found, name or location taken,
 * deleted) or German messages that wrap the cause. Repository reads share one column list and one
 * scan helper, so the SELECT order and the Scan order must change together. Backup inserts share
 * one statement that either returns the new id or, in the transactional form, skips a record
 * already present.
 */
#include "catalog/store.h"

#include <fmt/format.h>

#include "core/json.h"
#include "database/errors.h"
#include "database/pool.h"

namespace vantrel::catalog {

using database::Row;

// Every method sends its statements through this shared pool.
PostgresStore::PostgresStore(std::shared_ptr<database::Pool> connectionPool)
    : connectionPool(std::move(connectionPool)) {}

// An empty map yields nullopt, which the insert stores as SQL NULL; a failed encoding does too.
// Otherwise it returns compact JSON text, keys in map order, e.g. {{"txt",3},{"bin",1}} gives
// {"bin":1,"txt":3}.
std::optional<std::string> encodeExtensionDistribution(const std::map<std::string, int64_t>& counts) {
  if (counts.empty()) return std::nullopt;
  auto text = json::Encode(counts);
  if (!text) return std::nullopt;
  return *text;
}

namespace {

// True when the error's chain carries SQLSTATE 23505 raised by exactly that constraint.
bool isUniqueViolationOn(const Error& err, std::string_view constraint) {
  // SQLSTATE 23505 alone does not say which unique key failed; comparing the constraint name lets
  // RegisterRepository tell a taken name from a taken location.
  const auto* db = err.As<database::DatabaseError>();
  return db != nullptr && db->sqlstate == "23505" && db->constraint == constraint;
}

// COALESCE turns a NULL repository_uuid or enforcement_level into an empty string, matching the
// Repository fields where empty means not recorded. The column order must match scanRepository.
constexpr std::string_view kRepositoryColumns =
    "id, name, repository_type, location, COALESCE(repository_uuid,''), status, hardened, "
    "COALESCE(enforcement_level,''), enforcement_measured_at, created_at";

// The status is fixed to 'complete'. $19 is cast to jsonb, so the encoded distribution text, or
// NULL, becomes a jsonb value. insertBackup appends either RETURNING or ON CONFLICT.
constexpr std::string_view kInsertBackup = R"sql(
INSERT INTO backups (job_run_id, chain_id, repository_id, parent_backup_id, backup_id_in_repository, backup_type,
                     consistency_level, status, manifest_ref, logical_bytes, unique_bytes, encrypted_bytes,
                     encrypted, started_at, completed_at, incompressible_chunks, new_chunk_count, changed_file_count,
                     deleted_file_count, extension_distribution)
VALUES ($1, $2, $3, $4, $5, $6, $7, 'complete', $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19::jsonb))sql";

// RepositoryStatus derives from std::string, so it is scanned through its string base.
Status scanRepository(const Row& row, Repository& r) {
  return row.Scan(r.ID, r.Name, r.RepositoryType, r.Location, r.RepositoryUUID, static_cast<std::string&>(r.Status),
                  r.Hardened, r.EnforcementLevel, r.EnforcementMeasuredAt, r.CreatedAt);
}

}  // namespace

// A failed query and a failed scan both end up in st, so ErrNoRows from either is reported as
// ErrRepositoryNotFound followed by the id. Any other error is wrapped.
Result<Repository> PostgresStore::GetRepository(const Context& ctx, const UUID& id) {
  auto row = connectionPool->QueryRow(ctx, fmt::format("SELECT {} FROM repositories WHERE id = $1", kRepositoryColumns), id);
  Repository r;
  Status st = row ? scanRepository(*row, r) : Status(Fail(row.error()));
  if (!st) {
    if (st.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrRepositoryNotFound, id.String()));
    return Fail(Errorf("das repository konnte nicht gelesen werden: {}", st.error()));
  }
  return r;
}

// Sorted by name. One row that fails to scan fails the whole list rather than being skipped.
Result<std::vector<Repository>> PostgresStore::ListRepositories(const Context& ctx) {
  auto rows = connectionPool->Query(ctx, fmt::format("SELECT {} FROM repositories ORDER BY name", kRepositoryColumns));
  if (!rows) return Fail(Errorf("die repositoryliste konnte nicht gelesen werden: {}", rows.error()));
  std::vector<Repository> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    Repository r;
    if (auto st = scanRepository(row, r); !st) {
      return Fail(Errorf("ein repository konnte nicht gelesen werden: {}", st.error()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An empty Status is stored as "active". NULLIF stores an empty RepositoryUUID as NULL, and
// COALESCE reads it back as empty. A unique violation on name or location returns the bare
// sentinel, so its message is exactly the sentinel text. Any other refusal, such as a status the
// database rejects, is wrapped.
Result<Repository> PostgresStore::RegisterRepository(const Context& ctx, const RepositoryRegistration& reg) {
  std::string status = reg.Status.empty() ? std::string(RepositoryStatusActive) : std::string(reg.Status);
  auto row = connectionPool->QueryRow(
      ctx,
      fmt::format("INSERT INTO repositories (name, repository_type, location, status, hardened, repository_uuid) "
                  "VALUES ($1, $2, $3, $4, $5, NULLIF($6, '')) RETURNING {}",
                  kRepositoryColumns),
      reg.Name, reg.RepositoryType, reg.Location, status, reg.Hardened, reg.RepositoryUUID);
  Repository r;
  Status st = row ? scanRepository(*row, r) : Status(Fail(row.error()));
  if (!st) {
    if (isUniqueViolationOn(st.error(), "repositories_name_key")) return Fail(ErrRepositoryNameTaken);
    if (isUniqueViolationOn(st.error(), "repositories_location_key")) return Fail(ErrRepositoryLocationTaken);
    return Fail(Errorf("das repository konnte nicht eingetragen werden: {}", st.error()));
  }
  return r;
}

// Also sets updated_at. An unknown id makes RETURNING yield no row, which is reported as the bare
// ErrRepositoryNotFound, without the id that GetRepository appends.
Result<Repository> PostgresStore::UpdateRepositoryStatus(const Context& ctx, const UUID& id,
                                                         const RepositoryStatus& status) {
  auto row = connectionPool->QueryRow(
      ctx, fmt::format("UPDATE repositories SET status = $2, updated_at = NOW() WHERE id = $1 RETURNING {}", kRepositoryColumns),
      id, static_cast<const std::string&>(status));
  Repository r;
  Status st = row ? scanRepository(*row, r) : Status(Fail(row.error()));
  if (!st) {
    if (st.error().Is(database::ErrNoRows)) return Fail(ErrRepositoryNotFound);
    return Fail(Errorf("der zustand konnte nicht geändert werden: {}", st.error()));
  }
  return r;
}

// Exec does not look at the number of rows changed, so an unknown id matches nothing and still
// returns Ok.
Status PostgresStore::RecordRepositoryIdentity(const Context& ctx, const UUID& id, std::string_view repositoryUUID) {
  auto res = connectionPool->Exec(
      ctx, "UPDATE repositories SET repository_uuid = $2, last_checked_at = now(), updated_at = now() WHERE id = $1", id,
      repositoryUUID);
  if (!res) return Fail(Errorf("die repository-kennung konnte nicht vermerkt werden: {}", res.error()));
  return Ok();
}

// Ordered by name like ListRepositories, so both lists line up entry by entry over the same rows.
Result<std::vector<MeasurableRepository>> PostgresStore::MeasurableRepositories(const Context& ctx) {
  auto rows = connectionPool->Query(ctx, "SELECT id, name, location FROM repositories ORDER BY name");
  if (!rows) return Fail(Errorf("die zu erfassenden repositories konnten nicht gelesen werden: {}", rows.error()));
  std::vector<MeasurableRepository> out;
  out.reserve(rows->size());
  for (Row row : *rows) {
    MeasurableRepository m;
    if (auto st = row.Scan(m.ID, m.Name, m.Location); !st) {
      return Fail(Errorf("ein repository konnte nicht gelesen werden: {}", st.error()));
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Reuses the newest active chain for this source and repository, or inserts a new one. A
// repository id the database does not know makes the insert fail, and that failure is reported as
// a chain that could not be created.
Result<UUID> PostgresStore::EnsureChain(const Context& ctx, std::string_view sourceReference, const UUID& repositoryID) {
  auto found = connectionPool->Query(ctx,
                                     "SELECT id FROM backup_chains WHERE source_reference = $1 AND repository_id = $2 "
                                     "AND status = 'active' ORDER BY created_at DESC LIMIT 1",
                                     sourceReference, repositoryID);
  if (!found) return Fail(Errorf("die sicherungskette konnte nicht gesucht werden: {}", found.error()));
  UUID id;
  // Only when the search found nothing does the function fall through to the insert.
  if (!found->empty()) {
    if (auto st = found->front().Scan(id); !st) {
      return Fail(Errorf("die sicherungskette konnte nicht gesucht werden: {}", st.error()));
    }
    return id;
  }
  auto row = connectionPool->QueryRow(
      ctx, "INSERT INTO backup_chains (source_reference, repository_id) VALUES ($1, $2) RETURNING id", sourceReference,
      repositoryID);
  Status st = row ? row->Scan(id) : Status(Fail(row.error()));
  if (!st) return Fail(Errorf("die sicherungskette konnte nicht angelegt werden: {}", st.error()));
  return id;
}

// Picks the complete, undeleted backup of the chain with the latest completed_at, leaving out
// every id in skip. With no candidate it returns a default LatestBackup, whose ID is nil and whose
// name is empty.
Result<LatestBackup> PostgresStore::FindLatestBackup(const Context& ctx, const UUID& chainID,
                                                     const std::vector<UUID>& skip) {
  // A deleted backup keeps its row (and its status) but is no parent: its manifest is gone.
  auto rows = connectionPool->Query(ctx,
                                    "SELECT id, backup_id_in_repository FROM backups WHERE chain_id = $1 "
                                    "AND status = 'complete' AND deleted_at IS NULL AND NOT (id = ANY($2::uuid[])) "
                                    "ORDER BY completed_at DESC LIMIT 1",
                                    chainID, skip);
  if (!rows) return Fail(Errorf("das elternbackup konnte nicht gesucht werden: {}", rows.error()));
  LatestBackup latest;
  // No row is not an error: the empty result means the chain has no usable parent.
  if (rows->empty()) return latest;
  if (auto st = rows->front().Scan(latest.ID, latest.BackupIDInRepository); !st) {
    return Fail(Errorf("das elternbackup konnte nicht gesucht werden: {}", st.error()));
  }
  return latest;
}

namespace {

// onlyOnce: a record whose identifier the repository already has is left alone, no row returned.
Result<database::Rows> insertBackup(const Context& ctx, database::Querier& q, const BackupRecord& rec, bool onlyOnce) {
  // An empty consistency level is passed as nullopt, so the column is stored as NULL rather than
  // as an empty string.
  std::optional<std::string> consistency;
  if (!rec.ConsistencyLevel.empty()) consistency = rec.ConsistencyLevel;
  std::optional<std::string> distribution = encodeExtensionDistribution(rec.ExtensionDistribution);
  // Both statement texts are built once, on first use, and are reused by every later call.
  static const std::string returningID = std::string(kInsertBackup) + " RETURNING id";
  // The identifier names the run and the source: a conflict is this record, written before.
  static const std::string once =
      std::string(kInsertBackup) + " ON CONFLICT (repository_id, backup_id_in_repository) DO NOTHING";
  // The arguments must follow $1..$19 of kInsertBackup: run, chain, repository, parent,
  // identifier, type, consistency, manifest, the three byte counts, the encrypted flag, start,
  // completion, the four counts and the distribution.
  return q.Query(ctx, onlyOnce ? once : returningID, rec.RunID, rec.ChainID, rec.RepositoryID,
                 rec.ParentBackupID, rec.BackupIDInRepository, rec.BackupType, consistency, rec.ManifestRef,
                 rec.LogicalBytes, rec.UniqueBytes, rec.EncryptedBytes, rec.Encrypted, rec.StartedAt, rec.CompletedAt,
                 rec.IncompressibleChunks, rec.NewChunkCount, rec.ChangedFileCount, rec.DeletedFileCount, distribution);
}

}  // namespace

// Inserts with RETURNING id and scans the first returned row. A duplicate identifier or any other
// row the database refuses fails the query, and the error is wrapped.
Result<UUID> PostgresStore::RecordBackup(const Context& ctx, const BackupRecord& rec) {
  auto rows = insertBackup(ctx, *connectionPool, rec, false);
  UUID id;
  Status st = rows ? rows->front().Scan(id) : Status(Fail(rows.error()));
  if (!st) return Fail(Errorf("das backup konnte nicht vermerkt werden: {}", st.error()));
  return id;
}

// Runs on the caller's querier, e.g. a transaction. A record whose repository already holds its
// identifier inserts nothing and still returns Ok; no id is returned either way.
Status RecordBackupOnce(const Context& ctx, database::Querier& tx, const BackupRecord& rec) {
  if (auto rows = insertBackup(ctx, tx, rec, true); !rows) {
    return Fail(Errorf("das backup konnte nicht vermerkt werden: {}", rows.error()));
  }
  return Ok();
}

// FOR SHARE keeps the row locked until the caller's transaction ends, which blocks other
// transactions from updating or deleting it meanwhile. A missing row gives ErrBackupNotFound and a
// marked deletion gives ErrBackupDeleted, each followed by the id.
Status LockBackupForReading(const Context& ctx, database::Querier& tx, const UUID& backupID) {
  auto row = tx.QueryRow(ctx, "SELECT deleted_at IS NOT NULL FROM backups WHERE id = $1 FOR SHARE", backupID);
  bool deleted = false;
  Status st = row ? row->Scan(deleted) : Status(Fail(row.error()));
  if (!st) {
    if (st.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrBackupNotFound, backupID.String()));
    return Fail(Errorf("das backup konnte nicht gelesen werden: {}", st.error()));
  }
  if (deleted) return Fail(Errorf("{}: {}", ErrBackupDeleted, backupID.String()));
  return Ok();
}

// A NULL logical_bytes is read as 0. chain_id, completed_at, immutable_until and deleted_at may be
// NULL and land in optionals. A missing id gives ErrBackupNotFound followed by the id.
Result<StoredBackup> PostgresStore::GetBackup(const Context& ctx, const UUID& id) {
  auto row = connectionPool->QueryRow(ctx,
                                      "SELECT id, repository_id, chain_id, backup_id_in_repository, backup_type, status, "
                                      "COALESCE(logical_bytes, 0), completed_at, immutable_until, deleted_at "
                                      "FROM backups WHERE id = $1",
                                      id);
  StoredBackup b;
  Status st = row ? row->Scan(b.ID, b.RepositoryID, b.ChainID, b.BackupIDInRepository, b.BackupType, b.Status,
                              b.LogicalBytes, b.CompletedAt, b.ImmutableUntil, b.DeletedAt)
                  : Status(Fail(row.error()));
  if (!st) {
    if (st.error().Is(database::ErrNoRows)) return Fail(Errorf("{}: {}", ErrBackupNotFound, id.String()));
    return Fail(Errorf("das backup konnte nicht gelesen werden: {}", st.error()));
  }
  return b;
}

}  // namespace vantrel::catalog
