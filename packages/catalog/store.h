// PostgresStore is the catalog: repository registrations, backup chains and backup records. It
// holds nothing but the shared pool; every operation takes its own pooled connection or
// transaction, so any number of request threads and loops may call one store at once. The store
// logs nothing: every failure is returned.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/backup_list.h"
#include "catalog/errors.h"
#include "catalog/repository.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

namespace vantrel::database {
class Pool;
class Querier;
}  // namespace vantrel::database

namespace vantrel::catalog {

// Row id and identifier inside the repository of the newest complete backup of a chain that is
// not marked deleted.
struct LatestBackup {
  UUID ID;                           // the zero UUID when there is none
  std::string BackupIDInRepository;  // empty when there is none
};

// For a job that will read a backup (a restore or a verification), inside the transaction that
// creates or requeues it: takes the backup's row FOR SHARE and refuses a row marked deleted
// (ErrBackupDeleted) or missing (ErrBackupNotFound), both wrapped with the id. A deletion holds
// the same row FOR UPDATE while it looks for such jobs, so either the job is committed first and
// the backup stays, or the job sees the deletion mark.
Status LockBackupForReading(const Context& ctx, database::Querier& tx, const UUID& backupID);

// Inserts the record as a complete backup with the caller's transaction, unless the repository
// already has a backup of its identifier: safe to repeat after a try whose answer was lost.
Status RecordBackupOnce(const Context& ctx, database::Querier& tx, const BackupRecord& rec);

class PostgresStore {
 public:
  explicit PostgresStore(std::shared_ptr<database::Pool> connectionPool);

  // ---- repository registrations ----
  // ErrRepositoryNotFound wrapped with the id.
  Result<Repository> GetRepository(const Context& ctx, const UUID& id);
  // Every registration, ordered by name.
  Result<std::vector<Repository>> ListRepositories(const Context& ctx);
  // ErrRepositoryNameTaken or ErrRepositoryLocationTaken by the constraint the database reports.
  Result<Repository> RegisterRepository(const Context& ctx, const RepositoryRegistration& reg);
  // ErrRepositoryNotFound itself when no row has the id.
  Result<Repository> UpdateRepositoryStatus(const Context& ctx, const UUID& id, const RepositoryStatus& status);
  Status RecordRepositoryIdentity(const Context& ctx, const UUID& id, std::string_view repositoryUUID);
  // Every registration whatever its status, ordered by name: what the metrics collector measures.
  Result<std::vector<MeasurableRepository>> MeasurableRepositories(const Context& ctx);

  // ---- chains and backup records ----
  // The newest active chain of the source reference in the repository, created when none exists.
  Result<UUID> EnsureChain(const Context& ctx, std::string_view sourceReference, const UUID& repositoryID);
  // The parent candidate of a new backup of the chain: the newest complete row not marked deleted,
  // passing over the rows in `skip` (those whose manifest the repository no longer holds).
  Result<LatestBackup> FindLatestBackup(const Context& ctx, const UUID& chainID, const std::vector<UUID>& skip = {});
  // Inserts the record as a complete backup and returns the new row's id.
  Result<UUID> RecordBackup(const Context& ctx, const BackupRecord& rec);
  // ErrBackupNotFound wrapped with the id. A row marked deleted is found like any other.
  Result<StoredBackup> GetBackup(const Context& ctx, const UUID& id);
  // Newest record first; the page size as backupListPageSize applies it, a page below 1 as 1.
  // A page past the end is empty with a total of 0.
  Result<BackupList> ListBackups(const Context& ctx, const BackupListFilter& filter, int64_t page, int64_t pageSize);

 private:
  std::shared_ptr<database::Pool> connectionPool;
};

// The extension counts as a compact JSON object, keys in byte order; nothing for an empty map.
std::optional<std::string> encodeExtensionDistribution(const std::map<std::string, int64_t>& counts);

}  // namespace vantrel::catalog
