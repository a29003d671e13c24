// The verification runner: turns a job's backup into its repository, opens the repository
// read-only and runs the check the job names (the verifier, or the restore test). One runner
// serves every job of the loop and keeps no per-job state, so concurrent Run calls are safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "catalog/resolver.h"
#include "core/context.h"
#include "core/error.h"
#include "crypto/secret_store.h"
#include "logging/logger.h"
#include "verification/report.h"
#include "verification/restore_tester.h"
#include "verification/store.h"

namespace vantrel::verification {

struct RunOutcome {
  verification::Report Report;
  std::optional<verification::RestoreTestReport> RestoreTest;  // for a restore test; Report is its report part
};

class Runner {
 public:
  virtual ~Runner() = default;
  // An error means the check could not be made: it says nothing about the backup.
  virtual Result<RunOutcome> Run(const Context& ctx, const Job& job) = 0;
};

struct RunnerOptions {
  std::shared_ptr<const crypto::SecretStore> SecretStore;  // may be null
  std::string RestoreTestWorkingDirectory;                 // empty: TMPDIR, else /tmp
  FreeSpaceProbe FreeSpace;                                // statvfs when empty
};

class RepositoryRunner final : public Runner {
 public:
  Result<RunOutcome> Run(const Context& ctx, const Job& job) override;

 private:
  friend Result<std::shared_ptr<RepositoryRunner>> NewRepositoryRunner(std::shared_ptr<catalog::BackupResolver>,
                                                                       RunnerOptions, const logging::Logger&);
  RepositoryRunner() = default;
  std::shared_ptr<catalog::BackupResolver> resolver_;
  RunnerOptions options_;
  logging::Logger logger_;
};

Result<std::shared_ptr<RepositoryRunner>> NewRepositoryRunner(std::shared_ptr<catalog::BackupResolver> resolver,
                                                              RunnerOptions options, const logging::Logger& logger);

}  // namespace vantrel::verification
