// The service's Catalog over the catalog store of repository registrations and backup records.
// It only reads; the store's pool makes it safe for every thread.
#pragma once

#include <memory>

#include "catalog/store.h"
#include "retention/service.h"

namespace vantrel::retention {

class StoreCatalog final : public Catalog {
 public:
  explicit StoreCatalog(std::shared_ptr<catalog::PostgresStore> catalogStore) : catalogStore_(std::move(catalogStore)) {}
  // A missing row's error is also ErrBackupNotFound of this package; its text is unchanged.
  Result<CatalogBackup> Backup(const Context& ctx, const UUID& backupID) override;
  Result<CatalogRepository> Repository(const Context& ctx, const UUID& repositoryID) override;

 private:
  std::shared_ptr<catalog::PostgresStore> catalogStore_;
};

}  // namespace vantrel::retention
