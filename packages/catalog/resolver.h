// Turns a backup's database id into its record and the registration of the repository that holds
// it, and opens that repository. Restores, verifications, the retention routes and the
// protection routes all resolve through BackupResolver and open through OpenRepository;
// StoreBackupResolver answers from the catalog, tests put a resolver of their own in its place.
#pragma once

#include <memory>
#include <string>

#include "catalog/repository.h"
#include "catalog/store.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "logging/logger.h"
#include "repository/repository.h"

namespace vantrel::catalog {

struct ResolvedBackup {
  StoredBackup Backup;
  Repository Registration;  // of the repository that holds the backup
};

// Implementations may be called from several threads at once.
class BackupResolver {
 public:
  virtual ~BackupResolver() = default;
  virtual Result<ResolvedBackup> ResolveBackup(const Context& ctx, const UUID& backupID) = 0;
};

// Reads the backup row, then its repository row; errors of either read come back unchanged
// (ErrBackupNotFound for an unknown backup). Neither status is looked at: a backup marked deleted
// resolves like any other, and the callers judge what they may do with it.
class StoreBackupResolver final : public BackupResolver {
 public:
  explicit StoreBackupResolver(std::shared_ptr<PostgresStore> store) : store_(std::move(store)) {}
  Result<ResolvedBackup> ResolveBackup(const Context& ctx, const UUID& backupID) override;

 private:
  std::shared_ptr<PostgresStore> store_;
};

// The repository's "not present" (repository::ErrBackupNotInRepository) for a backup whose row is
// marked deleted is that deletion: the error comes back also known as ErrBackupDeleted, its text
// unchanged. Any other error comes back as it is; "not present" alone then means the manifest
// went missing without a deletion mark. The services behind the routes that take a backup's id
// pass the repository's failures through here, so those routes tell the two apart alike.
Error NamingDeletion(const StoredBackup& backup, Error err);

// A resolved backup with its repository opened; the caller releases the repository's lock.
struct OpenedBackup {
  ResolvedBackup Resolved;
  std::shared_ptr<repository::LocalRepository> Repository;
};

// Opens a registered repository at its location, read-only or for writing. A failure keeps the
// opener's text and is marked ErrRepositoryUnavailable.
Result<std::shared_ptr<repository::LocalRepository>> OpenRepository(const Context& ctx, const Repository& registration,
                                                                    bool readOnly, const logging::Logger& logger);

// Opens the repository that holds a resolved backup, as OpenRepository does.
Result<std::shared_ptr<repository::LocalRepository>> OpenRepositoryOf(const Context& ctx, const ResolvedBackup& resolved,
                                                                      bool readOnly, const logging::Logger& logger);

// Resolves the backup, then opens its repository: the errors of ResolveBackup unchanged, then
// those of OpenRepositoryOf.
Result<OpenedBackup> OpenBackup(const Context& ctx, BackupResolver& resolver, const UUID& backupID, bool readOnly,
                                const logging::Logger& logger);

}  // namespace vantrel::catalog
