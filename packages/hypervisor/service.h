// Service holds the workflows of the cluster routes that do more than one store call: registering
// and removing a cluster with their audit events, and a connection test answered with the status
// it recorded. One Service serves every request thread at once; it keeps no state of its own.
// Errors are the store's (ErrClusterNotFound, ErrClusterInUse, refused input); a failed audit
// write is logged and never fails the operation.
#pragma once

#include <memory>
#include <optional>

#include "audit/actor.h"
#include "audit/recorder.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "hypervisor/store.h"
#include "logging/logger.h"

namespace vantrel::hypervisor {

// A connection test's outcome: the status it recorded and, when the cluster did not answer as
// expected, why.
struct ConnectionTest {
  ClusterStatus Status{};
  std::optional<Error> Fault{};
};

class Service {
 public:
  // auditRecorder may be null: then nothing is recorded.
  Service(std::shared_ptr<Store> store, std::shared_ptr<audit::Recorder> auditRecorder, logging::Logger logger);

  Result<Cluster> CreateCluster(const Context& ctx, const ClusterInput& input, const audit::Actor& actor);
  Status DeleteCluster(const Context& ctx, const UUID& id, const audit::Actor& actor);
  // ErrClusterNotFound for an unknown cluster; a cluster that does not answer is a result.
  Result<ConnectionTest> TestConnection(const Context& ctx, const UUID& id);

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<audit::Recorder> auditRecorder_;
  logging::Logger logger_;
};

}  // namespace vantrel::hypervisor
