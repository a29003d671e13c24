// The enforcer binds a policy to one opened repository. Preview reads the catalog and the
// protection of every backup and lets Apply (policy.h) decide; Execute decides again and deletes
// the deletable backups one by one, newest first, then prunes the chunks no manifest on disk
// names any more, also when it deleted nothing (what failed runs left behind). The repository is the authority on what exists and what is protected. The
// manifests are read through a repository::Sweep: each once per call (or once per request after
// ReadRepositoryOnce), several at a time.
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
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "logging/logger.h"
#include "repository/repository.h"
#include "retention/policy.h"

namespace vantrel::repository {
class Sweep;
}

namespace vantrel::retention {

struct ExecutionResult {
  retention::Plan Plan{};
  std::vector<std::string> DeletedBackupIDs{};  // in plan order; never null in JSON
  std::vector<std::string> FailedBackupIDs{};
  std::vector<std::string> Failures{};  // "<backup id>: <error text>"
  int64_t ChunksRemoved = 0;
  int64_t BytesFreed = 0;
  // The error text of a pruning that failed after the deletions; empty when it ran.
  std::string PruneFailure{};

  std::string Summary() const;
  // A failed deletion or a failed pruning.
  bool IsPartialFailure() const { return !FailedBackupIDs.empty() || !PruneFailure.empty(); }
};

// Backups that stay for now whatever the policy says, by their identifiers in the repository.
struct HeldBackups {
  std::unordered_set<std::string> InUse{};           // a queued or running restore or verification reads it
  std::unordered_set<std::string> AwaitingRecord{};  // an agent task may still record it
};

// Keeps the deletions of an execution apart from the jobs that read backups (restores and
// verifications) and from the agent tasks that may still record one. Reserve is called once,
// before the first deletion, with the plan's deletable backups; it takes whatever lock keeps new
// jobs off them and returns those that must stay. Release is called once after the deletions,
// before the pruning, with the backups deleted, and ends that lock. Without Reserve nothing is
// checked.
struct DeletionGate {
  std::function<Result<HeldBackups>(const Context& ctx, const std::vector<std::string>& deletable)> Reserve;
  std::function<void(const std::vector<std::string>& deleted)> Release;
};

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
  // Reads the repository's manifests once for every later call of this enforcer (a preview and the
  // execution of one request under the write lock); without it each call reads them anew. Fails
  // as collectCandidates does.
  Status ReadRepositoryOnce(const Context& ctx);

  // The current time; the system clock unless a test sets another.
  std::function<Time()> timeSource = [] { return Now(); };
  // Called after each successful deletion; a seam for tests that cancel part way.
  std::function<void(const std::string& backupID)> afterDeletion;
  // Backups that must stay as the caller last saw them (a preview keeps them); Execute asks the
  // gate again under its lock.
  HeldBackups held;
  DeletionGate gate;

 private:
  friend Result<Enforcer> NewEnforcer(std::shared_ptr<repository::LocalRepository>, logging::Logger);
  Enforcer() = default;

  struct gathered {
    std::vector<BackupCandidate> candidates;
    std::shared_ptr<repository::Sweep> sweep;
  };
  // The candidates with the reading they came from (the kept one, or a new one).
  Result<gathered> gather(const Context& ctx) const;

  std::shared_ptr<repository::LocalRepository> targetRepository{};
  std::shared_ptr<repository::Sweep> reading{};
  logging::Logger logger{};
};

// The logger is given the component "retention".
Result<Enforcer> NewEnforcer(std::shared_ptr<repository::LocalRepository> repo, logging::Logger logger);

}  // namespace vantrel::retention
