/*
 * Serves the cluster and inventory routes. registerHypervisorRoutes builds one shared
 * hypervisorHandler from the router dependencies and binds each route to one of its methods,
 * wrapped by protectedHandler with either the read or the write permission. A handler method
 * derives a request-scoped logger, parses the path id or the query, and makes exactly one call on
 * clusterStore or service. It then maps the named hypervisor errors to 404 or 409, and any other
 * error to an internal or service-unavailable error, before writing the success envelope. The
 * anonymous-namespace helpers share the id parsing, the not-found error and the two small response
 * shapes.
 */
#include "httpapi/hypervisor_handler.h"

#include "httpapi/auth_middleware.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "hypervisor/store_json.h"

namespace vantrel::httpapi {
namespace {

// User-facing messages placed in the error envelope; kBadClusterID serves both the {id} path value
// and the cluster_id query parameter.
constexpr const char* kBadClusterID = "Die Kennung des Verbunds ist ungültig.";
constexpr const char* kBadGuestID = "Die Kennung des Gasts ist ungültig.";
constexpr const char* kClusterNotFound = "Der Verbund wurde nicht gefunden.";
constexpr const char* kGuestNotFound = "Der Gast wurde im Bestand nicht gefunden.";

// Parses the {id} path value as a cluster UUID. On failure it writes the refusal itself and
// returns nullopt, so a caller must return at once and write nothing more.
std::optional<UUID> clusterID(ResponseWriter& w, Request& r, const logging::Logger& log) {
  auto id = parsePathUUID(r, "id", kBadClusterID);
  if (!id) {
    WriteError(w, r, log, id.error());
    return std::nullopt;
  }
  return *id;
}

// 404 with ErrorCodeNotFound and a fixed message; unlike the internal and validation paths, no
// cause is attached.
APIError notFound(const char* message) { return NewAPIError(404, ErrorCodeNotFound, message); }

// Body of the connection-test route. reachable is true exactly when the service result carries no
// Fault, and error then holds the fault's message.
struct connectionTestResult {
  UUID cluster_id;
  std::string status;
  bool reachable = false;
  std::string error;
};
auto JsonFields(const connectionTestResult*) {
  using json::Field, json::OmitEmpty;
  // OmitEmpty drops error from the JSON when it is empty, which is the case for every reachable
  // result.
  return std::make_tuple(Field("cluster_id", &connectionTestResult::cluster_id),
                         Field("status", &connectionTestResult::status),
                         Field("reachable", &connectionTestResult::reachable),
                         Field("error", &connectionTestResult::error, OmitEmpty));
}

// Always serialises as {"deleted":true}; it is only written after DeleteCluster succeeded.
struct deletionResult {
  bool deleted = true;
};
auto JsonFields(const deletionResult*) { return std::make_tuple(json::Field("deleted", &deletionResult::deleted)); }

}  // namespace

void registerHypervisorRoutes(ServeMux& mux, const RouterDependencies& deps) {
  // Without both the store and the service, nothing of this group is registered.
  if (!deps.HypervisorStore || !deps.HypervisorService) return;
  // One handler instance, held by shared_ptr, is passed to bind for every route below.
  auto h = std::make_shared<hypervisorHandler>(hypervisorHandler{.clusterStore = deps.HypervisorStore,
                                                                 .service = deps.HypervisorService,
                                                                 .logger = deps.Logger.WithComponent("hypervisor")});
  // The lambdas capture deps by reference and are only called during this function. Test and
  // discover are POST routes and use write like create and delete.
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
  // Here {id} is a guest id, not a cluster id, and is parsed with kBadGuestID by its handler.
  mux.Handle("GET /api/v1/proxmox/vms/{id}", read(bind(h, &hypervisorHandler::handleGetVirtualMachine)));
  // Lists guests across clusters, optionally narrowed by the cluster_id query parameter.
  mux.Handle("GET /api/v1/virtual-machines", read(bind(h, &hypervisorHandler::handleListVirtualMachines)));
}

void hypervisorHandler::handleListClusters(ResponseWriter& w, Request& r) const {
  // Request-scoped logger used for every error written by this method.
  auto log = logger.WithContext(r.Context());
  auto list = clusterStore->ListClusters(r.Context());
  // A failed list is always reported as an internal error.
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WriteSuccess(w, r, 200, *list);
}

void hypervisorHandler::handleGetCluster(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  auto c = clusterStore->GetCluster(r.Context(), *id);
  if (!c) {
    // Only ErrClusterNotFound becomes 404; every other store error is internal.
    if (c.error().Is(hypervisor::ErrClusterNotFound)) return WriteError(w, r, log, notFound(kClusterNotFound));
    return WriteError(w, r, log, NewInternalError(c.error()));
  }
  WriteSuccess(w, r, 200, *c);
}

void hypervisorHandler::handleCreateCluster(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  hypervisor::ClusterInput in;
  // decodeJSONBody returns a refusal when the body cannot be decoded into the input, and the
  // method stops there.
  if (auto bad = decodeJSONBody(r, in)) return WriteError(w, r, log, *bad);
  // AuditActorFrom(r) names the caller to the service, which records the audit event.
  auto c = service->CreateCluster(r.Context(), in, AuditActorFrom(r));
  if (!c) {
    // Every create failure becomes a validation failure carrying the service's message, with the
    // original error kept as cause.
    APIError e = NewValidationFailedError(c.error().Message());
    e.cause = c.error();
    return WriteError(w, r, log, e);
  }
  WriteSuccess(w, r, 201, *c);
}

void hypervisorHandler::handleDeleteCluster(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  // The init-statement keeps st scoped to this if. Not-found is checked before in-use.
  if (auto st = service->DeleteCluster(r.Context(), *id, AuditActorFrom(r)); !st) {
    if (st.error().Is(hypervisor::ErrClusterNotFound)) return WriteError(w, r, log, notFound(kClusterNotFound));
    if (st.error().Is(hypervisor::ErrClusterInUse)) {
      // A cluster still in use gives 409 with the service's own message.
      return WriteError(w, r, log, NewAPIError(409, ErrorCodeConflict, st.error().Message()));
    }
    return WriteError(w, r, log, NewInternalError(st.error()));
  }
  // Answers 200 with {"deleted":true}, not an empty 204.
  WriteSuccess(w, r, 200, deletionResult{});
}

void hypervisorHandler::handleTestConnection(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  // An unreachable cluster is not an error here: the service returns a result whose Fault is set;
  // only lookup and other failures come back as errors.
  auto tested = service->TestConnection(r.Context(), *id);
  if (!tested) {
    if (tested.error().Is(hypervisor::ErrClusterNotFound)) return WriteError(w, r, log, notFound(kClusterNotFound));
    return WriteError(w, r, log, NewInternalError(tested.error()));
  }
  // Example: Fault holding "timeout" gives reachable false and error "timeout"; no Fault gives
  // reachable true and no error field.
  connectionTestResult out{*id, tested->Status, !tested->Fault.has_value(),
                           tested->Fault ? tested->Fault->Message() : std::string()};
  WriteSuccess(w, r, 200, out);
}

void hypervisorHandler::handleDiscover(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  auto id = clusterID(w, r, log);
  if (!id) return;
  // Receives the handler's base logger, not the request-scoped log built above.
  auto result = clusterStore->Discover(r.Context(), logger, *id);
  if (!result) {
    if (result.error().Is(hypervisor::ErrClusterNotFound)) return WriteError(w, r, log, notFound(kClusterNotFound));
    // Any discovery failure other than an unknown cluster becomes service-unavailable, its message
    // prefixed and the original kept as cause.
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
  // No not-found mapping here: every store error is internal.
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
  // Parses directly rather than through clusterID, because the refusal must name the guest.
  auto id = parsePathUUID(r, "id", kBadGuestID);
  if (!id) return WriteError(w, r, log, id.error());
  auto vm = clusterStore->GetVirtualMachine(r.Context(), *id);
  if (!vm) {
    // ErrGuestNotInInventory becomes 404; every other error is internal.
    if (vm.error().Is(hypervisor::ErrGuestNotInInventory)) return WriteError(w, r, log, notFound(kGuestNotFound));
    return WriteError(w, r, log, NewInternalError(vm.error()));
  }
  WriteSuccess(w, r, 200, *vm);
}

void hypervisorHandler::handleListVirtualMachines(ResponseWriter& w, Request& r) const {
  auto log = logger.WithContext(r.Context());
  std::optional<UUID> cluster;
  // An absent or empty cluster_id means no filter. A non-empty value must parse as a UUID,
  // otherwise uuidRefusal names the parameter.
  if (std::string raw = r.QueryValue("cluster_id"); !raw.empty()) {
    auto id = UUID::Parse(raw);
    if (!id) return WriteError(w, r, log, uuidRefusal(kBadClusterID, "cluster_id"));
    cluster = *id;
  }
  // cluster stays nullopt when no filter was given.
  auto list = clusterStore->ListVirtualMachines(r.Context(), cluster);
  if (!list) return WriteError(w, r, log, NewInternalError(list.error()));
  WriteSuccess(w, r, 200, *list);
}

}  // namespace vantrel::httpapi
