/*
 * Maps the catalog store's backup and repository records onto the retention service's catalog
 * records, copying only the identifiers, the repository location and the enforcement level, with
 * the strings moved out of the fetched records.
 */
#include "retention/store_catalog.h"

#include "catalog/errors.h"

namespace vantrel::retention {

Result<CatalogBackup> StoreCatalog::Backup(const Context& ctx, const UUID& backupID) {
  auto backup = catalogStore_->GetBackup(ctx, backupID);
  if (!backup) {
    if (backup.error().Is(catalog::ErrBackupNotFound)) return Fail(backup.error().Mark(ErrBackupNotFound));
    return Fail(backup.error());
  }
  return CatalogBackup{.ID = backup->ID,
                       .RepositoryID = backup->RepositoryID,
                       .BackupIDInRepository = std::move(backup->BackupIDInRepository)};
}

Result<CatalogRepository> StoreCatalog::Repository(const Context& ctx, const UUID& repositoryID) {
  // A missing repository comes back with the catalog's own error; unlike Backup, no mark of this
  // package is added.
  VANTREL_ASSIGN_OR_RETURN(catalog::Repository registration, catalogStore_->GetRepository(ctx, repositoryID));
  return CatalogRepository{.ID = registration.ID,
                           .Location = std::move(registration.Location),
                           .EnforcementLevel = std::move(registration.EnforcementLevel)};
}

}  // namespace vantrel::retention
