// Releases a repository's lock when the scope ends, on every path. A failed release is not
// reported: the lock file is left for the next open to take over.
#pragma once

#include <memory>

#include "repository/repository.h"

namespace vantrel::repository {

struct LockRelease {
  std::shared_ptr<LocalRepository> repo;
  ~LockRelease() {
    if (repo) (void)repo->ReleaseLock();
  }
};

}  // namespace vantrel::repository
