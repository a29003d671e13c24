// Service holds the workflows of the repository routes: listing and reading registrations,
// registering a repository after opening it read-only, changing a registration's status, and the
// four checks that open a registered directory read-only (identity, health, integrity scan,
// catalog rebuild). Registrations are read
// and written through Registry, so that the store behind them can change without touching the
// workflows. One Service serves every request thread at once; it keeps no state of its own.
//
// Every change records its audit event; a failed audit write is logged and never fails it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/actor.h"
#include "audit/recorder.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "catalog/repository.h"
#include "catalog/store.h"
#include "logging/logger.h"
#include "repository/repository.h"

namespace vantrel::repositories {

// The location names no repository that opens read-only; the error keeps the opening's text.
inline const Sentinel ErrRepositoryUnreadable{"unter diesem ort liegt kein lesbares repository"};

// The registrations as the workflows need them. Safe for concurrent use.
class Registry {
 public:
  virtual ~Registry() = default;
  // catalog::ErrRepositoryNotFound for an unknown id.
  virtual Result<catalog::Repository> GetRepository(const Context& ctx, const UUID& id) = 0;
  // Every registration, ordered by name.
  virtual Result<std::vector<catalog::Repository>> ListRepositories(const Context& ctx) = 0;
  // catalog::ErrRepositoryNameTaken or catalog::ErrRepositoryLocationTaken for a taken name or location.
  virtual Result<catalog::Repository> RegisterRepository(const Context& ctx, const catalog::RepositoryRegistration& reg) = 0;
  virtual Result<catalog::Repository> UpdateRepositoryStatus(const Context& ctx, const UUID& id,
                                                          const catalog::RepositoryStatus& status) = 0;
};

// The registrations of the job store.
std::shared_ptr<Registry> NewStoreRegistry(std::shared_ptr<catalog::PostgresStore> store);

// What a check of a registered repository found. Unreachable: the directory did not open, and
// Fault holds why. Details are absent when the check produced none.
struct CheckResult {
  bool Reachable = false;
  std::string RepositoryUUID{};  // of the opened repository; empty when it did not open
  std::optional<Error> Fault{};
  std::optional<std::map<std::string, json::Value>> Details{};
};

class Service {
 public:
  // auditRecorder may be null: then nothing is recorded. checkBound ends a check that runs
  // longer (zero: no bound of the service's own).
  Service(std::shared_ptr<Registry> registry, std::shared_ptr<audit::Recorder> auditRecorder,
          logging::Logger logger, Duration checkBound);

  // Every registration, ordered by name.
  Result<std::vector<catalog::Repository>> List(const Context& ctx);
  // catalog::ErrRepositoryNotFound for an unknown id.
  Result<catalog::Repository> Get(const Context& ctx, const UUID& id);
  // Opens the location read-only (ErrRepositoryUnreadable when it does not open), then registers it
  // as active with the descriptor's identity and hardening.
  Result<catalog::Repository> Register(const Context& ctx, const std::string& name, const std::string& location,
                                    const std::string& repositoryType, const audit::Actor& actor);
  Result<catalog::Repository> UpdateStatus(const Context& ctx, const UUID& id, const catalog::RepositoryStatus& status,
                                        const audit::Actor& actor);

  // The checks: catalog::ErrRepositoryNotFound for an unknown id; everything the opened repository
  // reports is in the result.
  // Identity: the descriptor, and whether it is still the repository that was registered.
  Result<CheckResult> Test(const Context& ctx, const UUID& id);
  Result<CheckResult> Health(const Context& ctx, const UUID& id);
  // deep reads every chunk's content as well.
  Result<CheckResult> IntegrityScan(const Context& ctx, const UUID& id, bool deep);
  Result<CheckResult> RebuildCatalog(const Context& ctx, const UUID& id);

 private:
  struct Outcome {
    std::optional<std::map<std::string, json::Value>> Details;
    std::optional<Error> Fault;
  };
  using Check = std::function<Outcome(const Context&, repository::LocalRepository&, const catalog::Repository&)>;
  Result<CheckResult> runCheck(const Context& ctx, const UUID& id, const Check& check);
  Result<std::shared_ptr<repository::LocalRepository>> openForInspection(const Context& ctx,
                                                                         const std::string& location) const;

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<audit::Recorder> auditRecorder_;
  logging::Logger logger_;
  Duration checkBound_;
};

}  // namespace vantrel::repositories
