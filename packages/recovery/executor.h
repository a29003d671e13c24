// RestoreExecutor carries out one restore job on the control server itself: it finds the
// backup's repository, opens it read-only, judges the target once more right before writing (the
// guard and the target's state; the backup itself was checked when the job was made) and writes
// through the shared restore runner, which decides the resume position. A later attempt of a job
// replaces only what an earlier attempt wrote; anything else in the target needs the job's own
// consent to overwrite. It holds no mutable state and may serve several restores at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/resolver.h"
#include "core/context.h"
#include "core/error.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"
#include "recovery/guard.h"
#include "recovery/loop.h"

namespace vantrel::recovery {

struct ExecutorOptions {
  std::shared_ptr<const crypto::SecretStore> SecretStore;
  // When set, the target is judged again right before writing; a refusal fails the job.
  std::optional<TargetGuard> Guard;
  RepositoryLocations Repositories;
};

class RestoreExecutor : public Executor {
 public:
  RestoreExecutor(std::shared_ptr<catalog::BackupResolver> resolver, ExecutorOptions options, logging::Logger logger)
      : resolver_(std::move(resolver)), options_(std::move(options)), logger_(std::move(logger)) {}
  ExecutionAnswer Execute(const Context& ctx, const ExecutionRequest& request) override;

 private:
  std::shared_ptr<catalog::BackupResolver> resolver_;
  ExecutorOptions options_;
  logging::Logger logger_;
};

// Fails with "der executor braucht eine aufloesung fuer backups" without a resolver.
Result<std::shared_ptr<RestoreExecutor>> NewRestoreExecutor(std::shared_ptr<catalog::BackupResolver> resolver,
                                                            std::shared_ptr<const crypto::SecretStore> secretStore,
                                                            const logging::Logger& logger,
                                                            std::optional<TargetGuard> guard = std::nullopt,
                                                            RepositoryLocations repositories = nullptr);

}  // namespace vantrel::recovery
