/*
 * Runs the cluster operations that pair a store call with an audit event or a read-back. Create
 * and delete record a success event only after the store call succeeds. The connection test
 * reports the status the store recorded and attaches the test's error rather than failing.
 */
#include "hypervisor/service.h"

#include <utility>

namespace vantrel::hypervisor {

Service::Service(std::shared_ptr<Store> store, std::shared_ptr<audit::Recorder> auditRecorder, logging::Logger logger)
    : store_(std::move(store)), auditRecorder_(std::move(auditRecorder)), logger_(std::move(logger)) {}

Result<Cluster> Service::CreateCluster(const Context& ctx, const ClusterInput& input, const audit::Actor& actor) {
  VANTREL_ASSIGN_OR_RETURN(Cluster c, store_->CreateCluster(ctx, input));
  // The event carries the new cluster's name, API endpoint and archive transport.
  audit::RecordSuccess(auditRecorder_.get(), logger_, ctx,
                       audit::SuccessEvent(actor, "HYPERVISOR_CLUSTER_CREATED", "proxmox_cluster", c.ID,
                                           {{"name", json::Value(c.Name)},
                                            {"api_endpoint", json::Value(c.APIEndpoint)},
                                            {"archive_transport", json::Value(c.ArchiveTransport)}}));
  return c;
}

Status Service::DeleteCluster(const Context& ctx, const UUID& id, const audit::Actor& actor) {
  VANTREL_TRY(store_->DeleteCluster(ctx, id));
  audit::RecordSuccess(auditRecorder_.get(), logger_, ctx,
                       audit::SuccessEvent(actor, "HYPERVISOR_CLUSTER_DELETED", "proxmox_cluster", id, {}));
  return Ok();
}

Result<ConnectionTest> Service::TestConnection(const Context& ctx, const UUID& id) {
  Status tested = store_->TestConnection(ctx, logger_, id);
  // Only an unknown cluster fails the call; any other test failure is reported as the result's
  // Fault.
  if (!tested && tested.error().Is(ErrClusterNotFound)) return Fail(tested.error());
  auto c = store_->GetCluster(ctx, id);
  // The cluster was just tested: failing to read it back is the store's fault, not an unknown id.
  if (!c) return Fail(Error(c.error().Message()));
  ConnectionTest out{.Status = c->Status};
  if (!tested) out.Fault = tested.error();
  return out;
}

}  // namespace vantrel::hypervisor
