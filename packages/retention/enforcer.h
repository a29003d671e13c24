// The enforcer binds a policy to one opened repository. Preview reads the catalog and the
// protection of every backup and lets Apply (policy.h) decide; Execute decides again and deletes
// the deletable backups one by one, newest first, then prunes the chunks no manifest on disk
// names any more. The repository is the authority on what exists and what is protected.
//
// One enforcer serves one request on one thread. Execute needs a writable open: the repository's
// write lock, held for the whole request, keeps backups and other writers out while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "logging/logger.h"
#include "repository/repository.h"
#include "retention/policy.h"

namespace vantrel::retention {

struct ExecutionResult {
  retention::Plan Plan{};
  std::vector<std::string> DeletedBackupIDs{};  // in plan order; never null in JSON
  std::vector<std::string> FailedBackupIDs{};
  std::vector<std::string> Failures{};  // "<backup id>: <error text>"
  int64_t ChunksRemoved = 0;
  int64_t BytesFreed = 0;

  std::string Summary() const;
  bool IsPartialFailure() const { return !FailedBackupIDs.empty(); }
};
inline auto JsonFields(const ExecutionResult*) {
  using T = ExecutionResult;
  return std::make_tuple(json::Field("plan", &T::Plan), json::Field("deleted_backup_ids", &T::DeletedBackupIDs),
                         json::Field("failed_backup_ids", &T::FailedBackupIDs, json::OmitEmpty),
                         json::Field("failures", &T::Failures, json::OmitEmpty),
                         json::Field("chunks_removed", &T::ChunksRemoved),
                         json::Field("bytes_freed", &T::BytesFreed));
}

// What Execute leaves: the result (absent when not even the plan could be made) and the error
// that ended it early (a cancellation between deletions); both may be present.
struct Execution {
  std::optional<ExecutionResult> Result{};
  std::optional<Error> Err{};
};

class Enforcer {
 public:
  Result<Plan> Preview(const Context& ctx, const Policy& policy) const;
  Execution Execute(const Context& ctx, const Policy& policy) const;
  Result<std::vector<BackupCandidate>> collectCandidates(const Context& ctx) const;

  // The current time; the system clock unless a test sets another.
  std::function<Time()> timeSource = [] { return Now(); };
  // Called after each successful deletion; a seam for tests that cancel part way.
  std::function<void(const std::string& backupID)> afterDeletion;

 private:
  friend Result<Enforcer> NewEnforcer(std::shared_ptr<repository::LocalRepository>, logging::Logger);
  Enforcer() = default;

  std::shared_ptr<repository::LocalRepository> targetRepository{};
  logging::Logger logger{};
};

// The logger is given the component "retention".
Result<Enforcer> NewEnforcer(std::shared_ptr<repository::LocalRepository> repo, logging::Logger logger);

}  // namespace vantrel::retention
