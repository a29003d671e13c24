// The Proxmox VE cluster and inventory routes under "/api/v1". Every route runs behind the
// authentication and permission wrappers; the handler parses path and query, calls one store
// read or one hypervisor::Service operation (registration, removal and connection test, which
// record their audit events there), and answers through the shared envelopes. Holds only shared
// references: serves any number of requests at once.
#pragma once

#include <memory>

#include "httpapi/http.h"
#include "httpapi/router.h"
#include "hypervisor/service.h"
#include "hypervisor/store.h"
#include "logging/logger.h"

namespace vantrel::httpapi {

struct hypervisorHandler {
  std::shared_ptr<hypervisor::Store> clusterStore;
  std::shared_ptr<hypervisor::Service> service;
  logging::Logger logger;

  void handleListClusters(ResponseWriter& w, Request& r) const;
  void handleGetCluster(ResponseWriter& w, Request& r) const;
  void handleCreateCluster(ResponseWriter& w, Request& r) const;
  void handleDeleteCluster(ResponseWriter& w, Request& r) const;
  void handleTestConnection(ResponseWriter& w, Request& r) const;
  void handleDiscover(ResponseWriter& w, Request& r) const;
  void handleListHosts(ResponseWriter& w, Request& r) const;
  void handleListClusterMachines(ResponseWriter& w, Request& r) const;
  void handleGetVirtualMachine(ResponseWriter& w, Request& r) const;
  void handleListVirtualMachines(ResponseWriter& w, Request& r) const;
};

// Registers the group when the store and the service are given.
void registerHypervisorRoutes(ServeMux& mux, const RouterDependencies& deps);

}  // namespace vantrel::httpapi
