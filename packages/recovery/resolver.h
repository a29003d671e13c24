// Turns a backup's database id into where its data lies: the repository's location and the
// backup's identifier inside that repository. The restore executor and the verification runner
// both resolve through this interface; StoreRepositoryResolver answers from the job store.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "jobs/store.h"

namespace vantrel::recovery {

struct ResolvedBackup {
  std::string RepositoryLocation;
  std::string BackupIDInRepository;
};

// Implementations may be called from several threads at once.
class RepositoryResolver {
 public:
  virtual ~RepositoryResolver() = default;
  virtual Result<ResolvedBackup> ResolveBackup(const Context& ctx, const UUID& backupID) = 0;
};

// Reads the backup row, then its repository row; errors of either read come back unchanged.
// Neither status is looked at: the pre-check catches an unfinished backup.
class StoreRepositoryResolver : public RepositoryResolver {
 public:
  explicit StoreRepositoryResolver(std::shared_ptr<jobs::PostgresStore> jobStore) : jobStore_(std::move(jobStore)) {}
  Result<ResolvedBackup> ResolveBackup(const Context& ctx, const UUID& backupID) override;

 private:
  std::shared_ptr<jobs::PostgresStore> jobStore_;
};

}  // namespace vantrel::recovery
