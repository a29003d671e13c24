/*
 * Resolves a backup id by reading the backup row, then its repository row, and returns the
 * repository location and in-repository backup id; read errors pass unchanged.
 */
#include "recovery/resolver.h"

namespace vantrel::recovery {

Result<ResolvedBackup> StoreRepositoryResolver::ResolveBackup(const Context& ctx, const UUID& backupID) {
  auto backup = jobStore_->GetBackup(ctx, backupID);
  if (!backup) return Fail(backup.error());
  auto repo = jobStore_->GetRepository(ctx, backup->RepositoryID);
  if (!repo) return Fail(repo.error());
  return ResolvedBackup{.RepositoryLocation = repo->Location, .BackupIDInRepository = backup->BackupIDInRepository};
}

}  // namespace vantrel::recovery
