#include "httpapi/hypervisor_handler.h"

#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace vantrel::httpapi {
namespace {

constexpr const char* kBadClusterID = "Die Kennung des Verbunds ist ungültig.";
constexpr const char* kBadGuestID = "Die Kennung des Gasts ist ungültig.";
constexpr const char* kClusterNotFound = "Der Verbund wurde nicht gefunden.";
constexpr const char* kGuestNotFound = "Der Gast wurde im Bestand nicht gefunden.";

std::optional<UUID> clusterID(ResponseWriter& w, Request& r, const logging::Logger& log) {
  auto id = parsePathUUID(r, "id");
  if (!id) {
    WriteError(w, r, log, NewBadRequestError(kBadClusterID));
    return std::nullopt;
  }
  return *id;
}

APIError notFound(const char* message) { return NewAPIError(404, ErrorCodeNotFound, message); }

struct connectionTestResult {
  UUID cluster_id;
  std::string status;
  bool reachable = false;
  std::string error;
};
auto JsonFields(const connectionTestResult*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("cluster_id", &connectionTestResult::cluster_id),
                         Field("status", &connectionTestResult::status),
                         Field("reachable", &connectionTestResult::reachable),
                         Field("error", &connectionTestResult::error, OmitEmpty));
}

struct deletionResult {
  bool deleted = true;
};
auto JsonFields(const deletionResult*) { return std::make_tuple(json::Field("deleted", &deletionResult::deleted)); }

}  // namespace

void registerHypervisorRoutes(ServeMux& mux, const RouterDependencies& deps) {
  if (!deps.HypervisorStore) return;
  auto h = std::make_shared<hypervisorHandler>(hypervisorHandler{.clusterStore = deps.HypervisorStore,
                                                                 .auditRecorder = deps.AuditRecorder,
                                                                 .logger = deps.Logger.WithComponent("hypervisor")});
  auto read = [&](Handler x) { return protectedHandler(deps, "providers.read", std::move(x)); };
  auto write = [&](Handler x) { return protectedHandler(deps, "providers.write", std::move(x)); };
  mux.Handle("GET /api/v1/proxmox/clusters", read(bind(h, &hypervisorHandler::handleListClusters)));
  mux.Handle("GET /api/v1/proxmox/clusters/{id}", read(bind(h, &hypervisorHandler::handleGetCluster)));
  mux.Handle("POST /api/v1/proxmox/clusters", write(bind(h, &hypervisorHandler::handleCreateCluster)));
  mux.Handle("DELETE /api/v1/proxmox/clusters/{id}", write(bind(h, &hypervisorHandler::handleDeleteCluster)));
  mux.Handle("POST /api/v1/proxmox/clusters/{id}/test", write(bind(h, &hypervisorHandler::handleTestConnection)));
  mux.Handle("POST /api/v1/proxmox/clusters/{id}/discover", write(bind(h, &hypervisorHandler::handleDiscover)));
  mux.Handle("GET /api/v1/proxmox/clusters/{id}/hosts", read(bind(h, &hypervisorHandler::handleListHosts)));
  mux.Handle("GET /api/v1/proxmox/clusters/{id}/vms", read(bind(h, &hypervisorHandler::handleListClusterMachines)));
  mux.Handle("GET /api/v1/proxmox/vms/{id}", read(bind(h, &hypervisorHandler::handleGetVirtualMachine)));
  mux.Handle("GET /api/v1/virtual-machines", read(bind(h, &hypervisorHandler::handleListVirtualMachines)));
}

void hypervisorHandler::recordAudit(const Request& r, std::string_view action, const UUID& entityID,
                                    std::map<std::string, json::Value> details) const {
  recordSuccessAudit(auditRecorder.get(), logger, r, action, "proxmox_cluster", entityID, std::move(details));
}

void hypervisorHandler::handleListClusters(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto list = clusterStore->ListClusters(r.Context());
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WriteSuccess(w, r, 200, *list);
}

void hypervisorHandler::handleGetCluster(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  auto c = clusterStore->GetCluster(r.Context(), *id);
  if (!c) {
    if (c.error().Is(hypervisor::ErrClusterNotFound)) return WriteError(w, r, log, notFound(kClusterNotFound));
    return WriteError(w, r, log, NewInternalError(c.error()));
  }
  WriteSuccess(w, r, 200, *c);
}

void hypervisorHandler::handleCreateCluster(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  hypervisor::ClusterInput in;
  if (auto bad = decodeJSONBody(r, in)) return WriteError(w, r, log, *bad);
  auto c = clusterStore->CreateCluster(r.Context(), in);
  if (!c) {
    APIError e = NewValidationFailedError(c.error().Message());
    e.cause = c.error();
    return WriteError(w, r, log, e);
  }
  recordAudit(r, "HYPERVISOR_CLUSTER_CREATED", c->ID,
              {{"name", json::Value(c->Name)},
               {"api_endpoint", json::Value(c->APIEndpoint)},
               {"archive_transport", json::Value(c->ArchiveTransport)}});
  WriteSuccess(w, r, 201, *c);
}

void hypervisorHandler::handleDeleteCluster(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  if (auto st = clusterStore->DeleteCluster(r.Context(), *id); !st) {
    if (st.error().Is(hypervisor::ErrClusterNotFound)) return WriteError(w, r, log, notFound(kClusterNotFound));
    if (st.error().Is(hypervisor::ErrClusterInUse)) {
      return WriteError(w, r, log, NewAPIError(409, ErrorCodeConflict, st.error().Message()));
    }
    return WriteError(w, r, log, NewInternalError(st.error()));
  }
  recordAudit(r, "HYPERVISOR_CLUSTER_DELETED", *id, {});
  WriteSuccess(w, r, 200, deletionResult{});
}

void hypervisorHandler::handleTestConnection(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  auto st = clusterStore->TestConnection(r.Context(), logger, *id);
  if (!st && st.error().Is(hypervisor::ErrClusterNotFound)) return WriteError(w, r, log, notFound(kClusterNotFound));
  auto c = clusterStore->GetCluster(r.Context(), *id);
  if (!c) return WriteError(w, r, log, NewInternalError(c.error()));
  connectionTestResult out{*id, c->Status, st.has_value(), st ? std::string() : st.error().Message()};
  WriteSuccess(w, r, 200, out);
}

void hypervisorHandler::handleDiscover(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  auto result = clusterStore->Discover(r.Context(), logger, *id);
  if (!result) {
    if (result.error().Is(hypervisor::ErrClusterNotFound)) return WriteError(w, r, log, notFound(kClusterNotFound));
    APIError e = NewServiceUnavailableError("Die Bestandsaufnahme schlug fehl: " + result.error().Message());
    e.cause = result.error();
    return WriteError(w, r, log, e);
  }
  WriteSuccess(w, r, 200, *result);
}

void hypervisorHandler::handleListHosts(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  auto list = clusterStore->ListHosts(r.Context(), *id);
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WriteSuccess(w, r, 200, *list);
}

void hypervisorHandler::handleListClusterMachines(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  auto list = clusterStore->ListVirtualMachines(r.Context(), *id);
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WriteSuccess(w, r, 200, *list);
}

void hypervisorHandler::handleGetVirtualMachine(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = parsePathUUID(r, "id");
  if (!id) return WriteError(w, r, log, NewBadRequestError(kBadGuestID));
  auto vm = clusterStore->GetVirtualMachine(r.Context(), *id);
  if (!vm) {
    if (vm.error().Is(hypervisor::ErrGuestNotInInventory)) return WriteError(w, r, log, notFound(kGuestNotFound));
    return WriteError(w, r, log, NewInternalError(vm.error()));
  }
  WriteSuccess(w, r, 200, *vm);
}

void hypervisorHandler::handleListVirtualMachines(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  std::optional<UUID> cluster;
  if (std::string raw = r.QueryValue("cluster_id"); !raw.empty()) {
    auto id = UUID::Parse(raw);
    if (!id) return WriteError(w, r, log, NewBadRequestError(kBadClusterID));
    cluster = *id;
  }
  auto list = clusterStore->ListVirtualMachines(r.Context(), cluster);
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WriteSuccess(w, r, 200, *list);
}

}  // namespace vantrel::httpapi
