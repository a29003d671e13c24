/*
 * Answers the retention service's catalog lookups from the job store, copying out of each backup
 * or repository row only the fields the service's records carry.
 */
#include "retention/job_catalog.h"

#include "jobs/errors.h"

namespace vantrel::retention {

Result<CatalogBackup> JobStoreCatalog::Backup(const Context& ctx, const UUID& backupID) {
  auto backup = jobStore_->GetBackup(ctx, backupID);
  if (!backup) {
    // Mark keeps the job store's identity and adds this package's ErrBackupNotFound, so either
    // err.Is test matches; any other failure, and every repository failure, passes through
    // unchanged.
    if (backup.error().Is(jobs::ErrBackupNotFound)) return Fail(backup.error().Mark(ErrBackupNotFound));
    return Fail(backup.error());
  }
  return CatalogBackup{.ID = backup->ID,
                       .RepositoryID = backup->RepositoryID,
                       .BackupIDInRepository = std::move(backup->BackupIDInRepository)};
}

Result<CatalogRepository> JobStoreCatalog::Repository(const Context& ctx, const UUID& repositoryID) {
  VANTREL_ASSIGN_OR_RETURN(jobs::Repository registration, jobStore_->GetRepository(ctx, repositoryID));
  return CatalogRepository{.ID = registration.ID,
                           .Location = std::move(registration.Location),
                           .EnforcementLevel = std::move(registration.EnforcementLevel)};
}

}  // namespace vantrel::retention
