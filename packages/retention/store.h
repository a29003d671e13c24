// The retention policies and the record of every retention run in PostgreSQL, and the database
// mirrors of what a repository decides: deletion marks, legal holds, protection ends and the
// measured enforcement level. The repository stays the authority; these rows serve overviews.
//
// Store holds only the shared pool; every call may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"
#include "database/pool.h"
#include "repository/immutable.h"
#include "retention/enforcer.h"
#include "retention/policy.h"

namespace vantrel::retention {

struct StoredPolicy {
  UUID ID{};
  retention::Policy Policy{};
  std::string Description{};  // Describe of the policy, computed when read
  std::optional<UUID> CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
  int64_t UsedByJobCount = 0;  // backup jobs not deleted that name the policy
};

// The deletion side of the exclusion between deleting backups and the restores and verifications
// that read them: one transaction that holds the rows of the backups to delete FOR UPDATE.
// Creating or resuming such a job takes the same row FOR SHARE and refuses a row marked deleted
// (LockBackupForReading of the catalog), so a job committed before the lock is seen by InUse, and one
// that comes later waits for Commit and then sees the mark. Destroying it without Commit rolls
// back: nothing is marked and the locks are gone.
//
// It also keeps deletions apart from the records of agents' backups. An agent task records its
// backup in the transaction that ends it, so a task seen ended here has recorded what it will, and
// that record is locked and marked with the others; one seen not ended keeps its backup
// (AwaitingRecord).
class DeletionReservation {
 public:
  // Repository identifiers of the reserved backups that must not be deleted now: those that a
  // queued or running restore or verification names, and those that an agent task may still
  // record (Store::BackupsHeld).
  const HeldBackups& Held() const { return held_; }
  const std::unordered_set<std::string>& InUse() const { return held_.InUse; }
  // Marks the deleted backups as MarkBackupsDeleted does, in the same transaction, and commits.
  Status Commit(const Context& ctx, const std::vector<std::string>& deleted, std::optional<UUID> deletedBy,
                std::string_view reason);

 private:
  friend class Store;
  explicit DeletionReservation(database::Tx tx) : tx_(std::move(tx)) {}
  std::optional<database::Tx> tx_;
  UUID repositoryID_{};
  HeldBackups held_{};
};

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> pool) : connectionPool(std::move(pool)) {}

  Result<StoredPolicy> CreatePolicy(const Context& ctx, std::optional<UUID> creator, const Policy& policy);
  Result<StoredPolicy> GetPolicy(const Context& ctx, const UUID& id);
  // Ordered by name.
  Result<std::vector<StoredPolicy>> ListPolicies(const Context& ctx);
  Result<StoredPolicy> UpdatePolicy(const Context& ctx, const UUID& id, const Policy& policy);
  // Refused with ErrPolicyInUse while a job that is not deleted names the policy; a job taking the
  // policy at the same moment either commits first (and the deletion is refused) or fails.
  Status DeletePolicy(const Context& ctx, const UUID& id);
  Result<int64_t> countJobsUsingPolicy(const Context& ctx, const UUID& id);

  // A preview when result is null. Returns the run's id (the zero UUID on failure). With runID the
  // row gets that id, and recording it again leaves the first row alone: a write whose answer was
  // lost can be repeated.
  Result<UUID> RecordRun(const Context& ctx, const UUID& repositoryID, std::optional<UUID> policyID, const Plan& plan,
                         const ExecutionResult* result, std::optional<UUID> triggeredBy, const UUID& correlationID,
                         std::string_view errorMessage = {}, std::optional<UUID> runID = std::nullopt);
  // Marks the rows of the repository's backups that the repository has deleted; a row marked
  // earlier keeps its first mark. The repository has deleted them, so any hold mirrored on such a
  // row is cleared with the mark.
  Status MarkBackupsDeleted(const Context& ctx, const UUID& repositoryID, const std::vector<std::string>& backupIDs,
                            std::optional<UUID> deletedBy, std::string_view reason);
  // Marks the rows of the repository whose backup the repository no longer holds (present: the
  // identifiers of every manifest on disk, read under the write lock), such as those deleted by
  // an application that ended with its process. Rows of running backups are left alone. Returns
  // the number of rows marked.
  Result<int64_t> MarkMissingBackupsDeleted(const Context& ctx, const UUID& repositoryID,
                                            const std::vector<std::string>& present, std::optional<UUID> deletedBy,
                                            std::string_view reason);
  // Locks the rows of the repository's backups named by their repository identifiers against new
  // restores and verifications until the reservation commits or ends.
  Result<std::unique_ptr<DeletionReservation>> ReserveForDeletion(const Context& ctx, const UUID& repositoryID,
                                                                  const std::vector<std::string>& backupIDs);
  // Without locks, for previews: the repository identifiers of the repository's backups that a
  // queued or running restore or verification names (InUse), and of those that an agent's backup
  // task may still record (AwaitingRecord): its task has not ended, or was given up as lost
  // recently enough that its late result is still taken.
  Result<HeldBackups> BackupsHeld(const Context& ctx, const UUID& repositoryID);
  // One round trip: whether the database answers.
  Status Ping(const Context& ctx);
  Status SaveEnforcementLevel(const Context& ctx, const UUID& repositoryID, const repository::EnforcementReport& report);
  Status SaveLegalHold(const Context& ctx, const UUID& backupID, bool placed, std::string_view reason,
                       std::optional<UUID> userID);
  // Never moves the mirrored end earlier.
  Status SaveImmutableUntil(const Context& ctx, const UUID& backupID, Time until);

 private:
  std::shared_ptr<database::Pool> connectionPool{};
};

}  // namespace vantrel::retention
