/*
 * Resolves a backup id through the catalog store and opens the repository that holds it. The
 * backup row is read first, then the registration of the repository it names. The opener's
 * failures are marked ErrRepositoryUnavailable. OpenBackup runs these two steps in order and stops
 * at the first error.
 */
#include "catalog/resolver.h"

#include "repository/errors.h"

namespace vantrel::catalog {

Result<ResolvedBackup> StoreBackupResolver::ResolveBackup(const Context& ctx, const UUID& backupID) {
  // The backup row comes first because the repository's id is only known from it.
  auto backup = store_->GetBackup(ctx, backupID);
  if (!backup) return Fail(backup.error());
  auto registration = store_->GetRepository(ctx, backup->RepositoryID);
  if (!registration) return Fail(registration.error());
  return ResolvedBackup{.Backup = *std::move(backup), .Registration = *std::move(registration)};
}

Error NamingDeletion(const StoredBackup& backup, Error err) {
  // Both conditions must hold, so a backup that is present but marked deleted, or missing without
  // a mark, is left as it came.
  if (backup.DeletedAt && err.Is(repository::ErrBackupNotInRepository)) return err.Mark(ErrBackupDeleted);
  return err;
}

Result<std::shared_ptr<repository::LocalRepository>> OpenRepository(const Context& ctx, const Repository& registration,
                                                                    bool readOnly, const logging::Logger& logger) {
  auto opened = repository::Open(ctx, registration.Location, readOnly, logger);
  if (!opened) return Fail(opened.error().Mark(ErrRepositoryUnavailable));
  return *opened;
}

Result<std::shared_ptr<repository::LocalRepository>> OpenRepositoryOf(const Context& ctx, const ResolvedBackup& resolved,
                                                                      bool readOnly, const logging::Logger& logger) {
  return OpenRepository(ctx, resolved.Registration, readOnly, logger);
}

Result<OpenedBackup> OpenBackup(const Context& ctx, BackupResolver& resolver, const UUID& backupID, bool readOnly,
                                const logging::Logger& logger) {
  // Returns early, so a failed lookup never reaches the repository opener.
  VANTREL_ASSIGN_OR_RETURN(ResolvedBackup resolved, resolver.ResolveBackup(ctx, backupID));
  VANTREL_ASSIGN_OR_RETURN(auto repo, OpenRepositoryOf(ctx, resolved, readOnly, logger));
  return OpenedBackup{.Resolved = std::move(resolved), .Repository = std::move(repo)};
}

}  // namespace vantrel::catalog
