// PostgresStore is the job store: jobs with their sources and dependencies, their runs,
// repository registrations, backup chains and backup records. It holds nothing but the shared
// pool; every operation takes its own pooled connection or transaction, so any number of request
// threads and the execution loop may call one store at once. Coordination between several
// instances on one database lies in the statements (row locks that skip locked rows, unique
// constraints, the one-active-run index). The store logs nothing: every failure is returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "jobs/errors.h"
#include "jobs/repository.h"
#include "metrics/repository_source.h"

namespace vantrel::database {
class Pool;
}

namespace vantrel::jobs {

// Chain id and identifier inside the repository of the newest complete backup of a chain.
struct LatestBackup {
  UUID ID;                           // the zero UUID when there is none
  std::string BackupIDInRepository;  // empty when there is none
};

class PostgresStore : public metrics::RepositorySource {
 public:
  explicit PostgresStore(std::shared_ptr<database::Pool> connectionPool);

  // ---- repository registrations, chains and backup records ----
  // ErrRepositoryNotFound wrapped with the id.
  Result<Repository> GetRepository(const Context& ctx, const UUID& id);
  // Every registration, ordered by name.
  Result<std::vector<Repository>> ListRepositories(const Context& ctx);
  // ErrRepositoryNameTaken or ErrRepositoryLocationTaken by the constraint the database reports.
  Result<Repository> RegisterRepository(const Context& ctx, const RepositoryRegistration& reg);
  // ErrRepositoryNotFound itself when no row has the id.
  Result<Repository> UpdateRepositoryStatus(const Context& ctx, const UUID& id, const RepositoryStatus& status);
  Status RecordRepositoryIdentity(const Context& ctx, const UUID& id, std::string_view repositoryUUID);
  Result<std::vector<metrics::MeasurableRepository>> MeasurableRepositories(const Context& ctx) override;
  // The newest active chain of the source reference in the repository, created when none exists.
  Result<UUID> EnsureChain(const Context& ctx, std::string_view sourceReference, const UUID& repositoryID);
  Result<LatestBackup> FindLatestBackup(const Context& ctx, const UUID& chainID);
  // Inserts the record as a complete backup and returns the new row's id.
  Result<UUID> RecordBackup(const Context& ctx, const BackupRecord& rec);
  // ErrBackupNotFound wrapped with the id.
  Result<StoredBackup> GetBackup(const Context& ctx, const UUID& id);

 private:
  std::shared_ptr<database::Pool> connectionPool;
};

// True when the error's chain carries SQLSTATE 23505.
bool isUniqueViolation(const Error& err);
// True when the error's chain carries SQLSTATE 23505 raised by exactly that constraint.
bool isUniqueViolationOn(const Error& err, std::string_view constraint);
// The extension counts as a compact JSON object, keys in byte order; nothing for an empty map.
std::optional<std::string> encodeExtensionDistribution(const std::map<std::string, int64_t>& counts);

}  // namespace vantrel::jobs
