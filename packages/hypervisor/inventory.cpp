/*
 * Records a hypervisor cluster's hosts and guests from a provider discovery and reads them back.
 * Discover opens the provider and upserts every host, keeping a map to row ids. It then upserts
 * each guest with whatever disk list and configuration could be read, marks guests it did not see
 * as missing, and stamps the cluster's discovery time. The listings read the rows back, join each
 * guest's host name, and derive disk counts from the stored disk JSON. GetVirtualMachine searches
 * the full listing.
 */
#include "core/text.h"
#include "database/errors.h"
#include "database/nulls.h"
#include "hypervisor/store.h"
#include "hypervisor/store_json.h"
#include "providers/providers_json.h"

namespace vantrel::hypervisor {
namespace {

// Disks stored as a JSON array of objects: only "excluded_from_backup" is read.
std::pair<int64_t, int64_t> countDisks(const std::optional<std::string>& stored) {
  // No stored list, or text that is not a JSON array, counts as no disks.
  if (!stored) return {0, 0};
  auto v = json::Parse(*stored);
  if (!v || v->kind() != json::Value::Kind::kArray) return {0, 0};
  int64_t included = 0, excluded = 0;
  for (const auto& e : v->AsArray()) {
    // All elements are checked before any is counted, so a list such as [{}, 3] yields {0, 0}
    // rather than partial counts.
    if (e.kind() != json::Value::Kind::kObject) return {0, 0};
  }
  for (const auto& e : v->AsArray()) {
    const json::Value* x = e.Find("excluded_from_backup");
    // Only a JSON true excludes a disk; a missing key, false or the string "true" count as
    // included. For [{"excluded_from_backup": true}, {}] the result is {1, 1}.
    if (x != nullptr && x->kind() == json::Value::Kind::kBool && x->AsBool()) {
      ++excluded;
    } else {
      ++included;
    }
  }
  return {included, excluded};
}

}  // namespace

Result<std::map<std::string, UUID>> Store::saveHosts(const Context& ctx, const UUID& clusterID,
                                                     const std::vector<providers::Host>& hosts) const {
  std::map<std::string, UUID> index;
  for (const auto& h : hosts) {
    // Upserting on (cluster_id, node_name) lets a later discovery update the same row and keep its
    // id.
    auto row = connectionPool_->QueryRow(
        ctx,
        "INSERT INTO proxmox_hosts (cluster_id, node_name, status, cpu_count, memory_bytes, last_seen_at) "
        "VALUES ($1, $2, $3, $4, $5, NOW()) ON CONFLICT (cluster_id, node_name) DO UPDATE SET "
        "status = EXCLUDED.status, cpu_count = EXCLUDED.cpu_count, memory_bytes = EXCLUDED.memory_bytes, "
        "last_seen_at = NOW(), updated_at = NOW() RETURNING id",
        clusterID, h.Name, h.Online ? "online" : "offline", database::NullIfZero(h.CPUCount), database::NullIfZero(h.MemoryBytes));
    // A failed query and a failed read of the returned id end in the same error.
    Result<UUID> id = row ? row->Get<UUID>(0) : Result<UUID>(Fail(row.error()));
    if (!id) return Fail(Errorf("der knoten {} liess sich nicht speichern: {}", Quote(h.Name), id.error()));
    // Both the provider's identifier and the node name key the same id, so a guest's HostID may
    // match either. When one host's identifier equals another's name, the later host wins.
    index[h.Identifier] = *id;
    index[h.Name] = *id;
  }
  return index;
}

Status Store::saveGuest(const Context& ctx, const UUID& clusterID, const providers::Guest& guest,
                        const std::optional<UUID>& hostID, const std::optional<std::vector<providers::Disk>>& disks,
                        const std::optional<providers::GuestMetadata>& metadata) const {
  // These stay empty when the provider read failed. The upsert's COALESCE then keeps the
  // previously stored value instead of clearing it.
  std::optional<std::string> disksJSON, configJSON;
  std::optional<bool> agent;
  if (disks) {
    json::Writer w;
    json::EncodeValue(w, *disks);
    auto text = std::move(w).Finish();
    if (!text) return Fail(Errorf("die plattenliste von {} liess sich nicht kodieren: {}", Quote(guest.Name), text.error()));
    disksJSON = std::move(*text);
  }
  if (metadata) {
    json::Writer w;
    json::EncodeValue(w, metadata->RawConfiguration);
    auto text = std::move(w).Finish();
    if (!text) return Fail(Errorf("die konfiguration von {} liess sich nicht kodieren: {}", Quote(guest.Name), text.error()));
    configJSON = std::move(*text);
    // Set only with metadata, so an unread configuration leaves the stored agent flag as it was.
    agent = metadata->GuestAgentEnabled;
  }
  // Upserting on (cluster_id, provider_vm_id) keeps the guest's row id across discoveries.
  // missing_since is reset because the guest was just seen.
  auto n = connectionPool_->Exec(
      ctx,
      "INSERT INTO virtual_machines (cluster_id, host_id, provider_vm_id, name, guest_kind, status, cpu_count, "
      "memory_bytes, config_json, disks_json, guest_agent_running, last_discovered_at, missing_since) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $10::jsonb, $11, NOW(), NULL) "
      "ON CONFLICT (cluster_id, provider_vm_id) DO UPDATE SET host_id = EXCLUDED.host_id, name = EXCLUDED.name, "
      "guest_kind = EXCLUDED.guest_kind, status = EXCLUDED.status, cpu_count = EXCLUDED.cpu_count, "
      "memory_bytes = EXCLUDED.memory_bytes, "
      "config_json = COALESCE(EXCLUDED.config_json, virtual_machines.config_json), "
      "disks_json = COALESCE(EXCLUDED.disks_json, virtual_machines.disks_json), "
      "guest_agent_running = COALESCE(EXCLUDED.guest_agent_running, virtual_machines.guest_agent_running), "
      "last_discovered_at = NOW(), updated_at = NOW(), missing_since = NULL",
      clusterID, hostID, guest.Identifier, guest.Name, guest.GuestType == providers::kGuestContainer ? "lxc" : "qemu",
      database::NullIfEmpty(guest.PowerState), database::NullIfZero(guest.CPUCount), database::NullIfZero(guest.MemoryBytes), configJSON, disksJSON,
      agent);
  if (!n) return Fail(Errorf("der gast {} liess sich nicht speichern: {}", Quote(guest.Name), n.error()));
  return Ok();
}

Result<int64_t> Store::markMissingGuests(const Context& ctx, const UUID& clusterID, const std::vector<std::string>& seen) const {
  // Only guests not yet missing are touched, so the first missing time is kept and the count is of
  // newly missing guests. With stored a, b, c (c already missing) and seen {a}, only b is marked
  // and 1 is returned. An empty seen list marks every guest of the cluster.
  auto n = connectionPool_->Exec(ctx,
                                 "UPDATE virtual_machines SET missing_since = COALESCE(missing_since, NOW()), updated_at = NOW() "
                                 "WHERE cluster_id = $1 AND NOT (provider_vm_id = ANY($2::text[])) AND missing_since IS NULL",
                                 clusterID, seen);
  if (!n) return Fail(Errorf("die fehlenden gaeste liessen sich nicht vermerken: {}", n.error()));
  return *n;
}

Result<DiscoveryResult> Store::Discover(const Context& ctx, const logging::Logger& logger, const UUID& clusterID) const {
  VANTREL_ASSIGN_OR_RETURN(ConnectedProvider cp, OpenProvider(ctx, logger, clusterID));
  // Closes the provider on every return path, including the early failures; the result of Close is
  // ignored.
  struct Closer {
    ConnectedProvider& cp;
    ~Closer() { (void)cp.Close(); }
  } closer{cp};
  // The guest list and each configuration are read once for all records of the discovery.
  cp.Provider->EnableDiscoveryCache();
  DiscoveryResult result;
  result.ClusterID = clusterID;
  auto hosts = cp.Provider->ListHosts(ctx, "");
  if (!hosts) return Fail(Errorf("die knoten liessen sich nicht ermitteln: {}", hosts.error()));
  // Hosts are saved before guests so the index can give each guest its host row.
  VANTREL_ASSIGN_OR_RETURN(auto index, saveHosts(ctx, clusterID, *hosts));
  result.HostsFound = static_cast<int64_t>(hosts->size());
  auto guests = cp.Provider->ListVMs(ctx, "");
  if (!guests) return Fail(Errorf("die gaeste liessen sich nicht ermitteln: {}", guests.error()));
  std::vector<std::string> seen;
  for (const auto& g : *guests) {
    std::optional<std::vector<providers::Disk>> disks;
    std::optional<providers::GuestMetadata> metadata;
    // A failed disk or configuration read becomes a warning; the guest is still saved, keeping its
    // earlier stored values.
    if (auto d = cp.Provider->GetVMDisks(ctx, g.Identifier)) {
      disks = std::move(*d);
    } else {
      result.Warnings.push_back(
          fmt::format("die platten von {} ({}) liessen sich nicht ermitteln: {}", g.Name, g.Identifier, d.error().Message()));
    }
    if (auto m = cp.Provider->GetVMMetaData(ctx, g.Identifier)) {
      metadata = std::move(*m);
    } else {
      result.Warnings.push_back(
          fmt::format("die konfiguration von {} ({}) liess sich nicht lesen: {}", g.Name, g.Identifier, m.error().Message()));
    }
    std::optional<UUID> hostID;
    // A guest whose host is in neither key of the index is saved without a host.
    if (auto it = index.find(g.HostID); it != index.end()) hostID = it->second;
    // A failed guest save aborts the discovery before any guest is marked missing. Marking with an
    // incomplete seen list would flag unsaved guests.
    VANTREL_TRY(saveGuest(ctx, clusterID, g, hostID, disks, metadata));
    // Only guests saved in this run are counted as seen.
    seen.push_back(g.Identifier);
  }
  result.GuestsFound = static_cast<int64_t>(guests->size());
  VANTREL_ASSIGN_OR_RETURN(result.GuestsMissing, markMissingGuests(ctx, clusterID, seen));
  // Taken from the process clock, while the cluster's last_discovery_at below uses the database's
  // NOW().
  result.CompletedAt = Now().UTC();
  auto n = connectionPool_->Exec(ctx, "UPDATE proxmox_clusters SET last_discovery_at = NOW(), updated_at = NOW() WHERE id = $1",
                                 clusterID);
  if (!n) return Fail(Errorf("der aufnahmezeitpunkt liess sich nicht vermerken: {}", n.error()));
  logger.Info("bestandsaufnahme abgeschlossen",
              {logging::Str("verbund", cp.Cluster.Name), logging::Int("knoten", result.HostsFound),
               logging::Int("gaeste", result.GuestsFound), logging::Int("fehlend", result.GuestsMissing),
               logging::Int("warnungen", static_cast<int64_t>(result.Warnings.size()))});
  return result;
}

Result<std::vector<Host>> Store::ListHosts(const Context& ctx, const UUID& clusterID) const {
  auto rows = connectionPool_->Query(ctx,
                                     "SELECT id, cluster_id, node_name, status, cpu_count, memory_bytes, last_seen_at "
                                     "FROM proxmox_hosts WHERE cluster_id = $1 ORDER BY node_name",
                                     clusterID);
  if (!rows) return Fail(Errorf("die knoten liessen sich nicht lesen: {}", rows.error()));
  std::vector<Host> out;
  for (const auto& row : *rows) {
    Host h;
    std::optional<int64_t> cpu, mem;
    if (auto st = row.Scan(h.ID, h.ClusterID, h.NodeName, h.Status, cpu, mem, h.LastSeenAt); !st) {
      return Fail(Errorf("ein knoten liess sich nicht lesen: {}", st.error()));
    }
    // Counts stored as NULL read back as 0.
    h.CPUCount = cpu.value_or(0);
    h.MemoryBytes = mem.value_or(0);
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<VirtualMachine>> Store::ListVirtualMachines(const Context& ctx,
                                                               const std::optional<UUID>& clusterID) const {
  auto rows = connectionPool_->Query(
      ctx,
      "SELECT vm.id, vm.cluster_id, vm.host_id, vm.provider_vm_id, vm.name, vm.guest_kind, vm.status, vm.cpu_count, "
      "vm.memory_bytes, host.node_name, vm.disks_json::text, vm.guest_agent_running, vm.last_discovered_at, vm.missing_since "
      "FROM virtual_machines vm LEFT JOIN proxmox_hosts host ON host.id = vm.host_id "
      "WHERE ($1::uuid IS NULL OR vm.cluster_id = $1) ORDER BY vm.name",
      clusterID);
  if (!rows) return Fail(Errorf("der gaestebestand liess sich nicht lesen: {}", rows.error()));
  std::vector<VirtualMachine> out;
  for (const auto& row : *rows) {
    VirtualMachine vm;
    std::optional<std::string> status, node, disks;
    std::optional<int64_t> cpu, mem;
    if (auto st = row.Scan(vm.ID, vm.ClusterID, vm.HostID, vm.ProviderVMID, vm.Name, vm.GuestKind, status, cpu, mem, node,
                           disks, vm.GuestAgentRunning, vm.LastDiscoveredAt, vm.MissingSince);
        !st) {
      return Fail(Errorf("ein gast liess sich nicht lesen: {}", st.error()));
    }
    vm.Status = stringValue(status);
    vm.NodeName = stringValue(node);
    vm.CPUCount = cpu.value_or(0);
    vm.MemoryBytes = mem.value_or(0);
    // Disk counts come from the stored disk JSON text, with the rules of countDisks.
    std::tie(vm.DiskCount, vm.ExcludedDiskCount) = countDisks(disks);
    out.push_back(std::move(vm));
  }
  return out;
}

Result<VirtualMachine> Store::GetVirtualMachine(const Context& ctx, const UUID& id) const {
  // Reads every guest of every cluster and scans the list; with no match the answer is
  // ErrGuestNotInInventory.
  VANTREL_ASSIGN_OR_RETURN(auto all, ListVirtualMachines(ctx, std::nullopt));
  for (auto& vm : all) {
    if (vm.ID == id) return std::move(vm);
  }
  return Fail(Error(ErrGuestNotInInventory));
}

}  // namespace vantrel::hypervisor
