// The backup verifier: examines one backup inside a repository opened read-only, without
// restoring it, and writes what it finds into a report. Four kinds of check: the manifest, the
// presence of every referenced chunk, the integrity of every referenced chunk, and the chain of
// parent backups.
//
// What the backup is to blame for becomes a finding, and the caller receives a finished report.
// A failure of the machine doing the check (isEnvironmentFailure) is returned as the error
// instead: it says nothing about the backup. A verifier serves one check at a time (the chunk checks read on
// threads of their own) and never writes to the repository.
#pragma once

#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "crypto/secret_store.h"
#include "repository/repository.h"
#include "verification/report.h"

namespace vantrel::verification {

class Verifier {
 public:
  // The secret store opens the repository's data key for chunks whose reference records no stored
  // digest (they are checked by their plaintext); it may be null for unencrypted repositories.
  explicit Verifier(std::shared_ptr<repository::LocalRepository> repository,
                    std::shared_ptr<const crypto::SecretStore> secretStore = nullptr)
      : repository_(std::move(repository)), secretStore_(std::move(secretStore)) {}

  // "manifest", "chunk_presence" or "chunk_integrity"; any other type gets the manifest checks.
  // Cancellation stops the chunk checks between two chunks with VERIFICATION_CANCELLED.
  Result<Report> VerifyBackup(const Context& ctx, std::string_view backupID, std::string_view type) const;
  // Walks the parents from the backup to its full backup, at most 1000 steps.
  Result<Report> VerifyChain(const Context& ctx, std::string_view backupID) const;

 private:
  std::shared_ptr<repository::LocalRepository> repository_;
  std::shared_ptr<const crypto::SecretStore> secretStore_;
};

inline constexpr int kMaximumChainSteps = 1000;

}  // namespace vantrel::verification
