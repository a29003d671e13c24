// The service's Catalog over the job store, where repository registrations and backup records
// are kept today. It only reads; the store's pool makes it safe for every thread.
#pragma once

#include <memory>

#include "jobs/store.h"
#include "retention/service.h"

namespace vantrel::retention {

class JobStoreCatalog final : public Catalog {
 public:
  explicit JobStoreCatalog(std::shared_ptr<jobs::PostgresStore> jobStore) : jobStore_(std::move(jobStore)) {}
  // A missing row's error is also ErrBackupNotFound of this package; its text is unchanged.
  Result<CatalogBackup> Backup(const Context& ctx, const UUID& backupID) override;
  Result<CatalogRepository> Repository(const Context& ctx, const UUID& repositoryID) override;

 private:
  std::shared_ptr<jobs::PostgresStore> jobStore_;
};

}  // namespace vantrel::retention
