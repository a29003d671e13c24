// The registered Proxmox VE clusters and their inventory (nodes and guests), and the factory that
// turns a registered cluster into a connected provider. The Store is the only code that reads or
// writes proxmox_clusters, proxmox_hosts and virtual_machines. It holds the shared pool and the
// secret store and nothing else: every statement stands alone, any number of threads may call it.
// The two secrets of a cluster (API token secret, SSH private key) are stored only sealed by the
// secret store and leave it only through LoadCredentials; they are never part of a Cluster.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crypto/secret_store.h"
#include "database/pool.h"
#include "logging/logger.h"
#include "providers/proxmox/provider.h"

namespace vantrel::hypervisor {

inline const Sentinel ErrClusterNotFound{"der virtualisierungsverbund wurde nicht gefunden"};
inline const Sentinel ErrClusterInUse{"auf diesen verbund verweisen noch sicherungsquellen"};
inline const Sentinel ErrGuestNotInInventory{"der gast wurde im bestand nicht gefunden"};
// The same error value as the provider's, for callers that test for it.
inline const Sentinel& ErrNoArchiveTransport = proxmox::ErrNoArchiveTransport;

using TransportKind = std::string;  // "local" or "ssh"
using ClusterStatus = std::string;  // "unknown", "reachable", "unreachable", "unauthorized"

struct ClusterInput {
  std::string Name;
  std::string APIEndpoint;
  std::string APITokenID;
  std::string APITokenSecret;
  std::string TLSFingerprint;
  std::string BackupStorageID;
  TransportKind ArchiveTransport;
  std::map<std::string, std::string> ArchiveMountRoots;
  std::string SSHUsername;
  int64_t SSHPort = 0;
  std::string SSHPrivateKeyPEM;
  std::map<std::string, std::string> SSHHostFingerprints;
  bool KeepArchiveOnNode = false;

  Status Validate() const;
};
inline auto JsonFields(const ClusterInput*) {
  using json::Field;
  return std::make_tuple(
      Field("name", &ClusterInput::Name, json::NameText), Field("api_endpoint", &ClusterInput::APIEndpoint),
      Field("api_token_id", &ClusterInput::APITokenID), Field("api_token_secret", &ClusterInput::APITokenSecret),
      Field("tls_fingerprint", &ClusterInput::TLSFingerprint), Field("backup_storage_id", &ClusterInput::BackupStorageID),
      Field("archive_transport", &ClusterInput::ArchiveTransport),
      Field("archive_mount_roots", &ClusterInput::ArchiveMountRoots), Field("ssh_username", &ClusterInput::SSHUsername),
      Field("ssh_port", &ClusterInput::SSHPort), Field("ssh_private_key_pem", &ClusterInput::SSHPrivateKeyPEM),
      Field("ssh_host_fingerprints", &ClusterInput::SSHHostFingerprints),
      Field("keep_archive_on_node", &ClusterInput::KeepArchiveOnNode));
}

struct Cluster {
  UUID ID;
  std::string Name;
  std::string APIEndpoint;
  std::string APITokenID;
  std::string TLSFingerprint;
  std::string BackupStorageID;
  TransportKind ArchiveTransport;
  std::map<std::string, std::string> ArchiveMountRoots;
  std::string SSHUsername;
  int64_t SSHPort = 0;
  std::map<std::string, std::string> SSHHostFingerprints;
  bool KeepArchiveOnNode = false;
  ClusterStatus Status;
  std::string LastError;
  std::optional<Time> LastSeenAt;
  std::optional<Time> LastDiscoveryAt;
  Time CreatedAt;
  Time UpdatedAt;
};
inline auto JsonFields(const Cluster*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(
      Field("id", &Cluster::ID), Field("name", &Cluster::Name), Field("api_endpoint", &Cluster::APIEndpoint),
      Field("api_token_id", &Cluster::APITokenID), Field("tls_fingerprint", &Cluster::TLSFingerprint, OmitEmpty),
      Field("backup_storage_id", &Cluster::BackupStorageID), Field("archive_transport", &Cluster::ArchiveTransport),
      Field("archive_mount_roots", &Cluster::ArchiveMountRoots, OmitEmpty),
      Field("ssh_username", &Cluster::SSHUsername, OmitEmpty), Field("ssh_port", &Cluster::SSHPort, OmitEmpty),
      Field("ssh_host_fingerprints", &Cluster::SSHHostFingerprints, OmitEmpty),
      Field("keep_archive_on_node", &Cluster::KeepArchiveOnNode), Field("status", &Cluster::Status),
      Field("last_error", &Cluster::LastError, OmitEmpty), Field("last_seen_at", &Cluster::LastSeenAt, OmitEmpty),
      Field("last_discovery_at", &Cluster::LastDiscoveryAt, OmitEmpty), Field("created_at", &Cluster::CreatedAt),
      Field("updated_at", &Cluster::UpdatedAt));
}

// Never serialised.
struct ClusterCredentials {
  std::string APITokenSecret;
  std::string SSHPrivateKeyPEM;
};

// The caller owns it and closes it on every way out.
struct ConnectedProvider {
  hypervisor::Cluster Cluster;
  std::shared_ptr<proxmox::Provider> Provider;
  Status Close();
};

struct Host {
  UUID ID;
  UUID ClusterID;
  std::string NodeName;
  std::string Status;
  int64_t CPUCount = 0;
  int64_t MemoryBytes = 0;
  std::optional<Time> LastSeenAt;
};
inline auto JsonFields(const Host*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("id", &Host::ID), Field("cluster_id", &Host::ClusterID),
                         Field("node_name", &Host::NodeName), Field("status", &Host::Status),
                         Field("cpu_count", &Host::CPUCount, OmitEmpty), Field("memory_bytes", &Host::MemoryBytes, OmitEmpty),
                         Field("last_seen_at", &Host::LastSeenAt, OmitEmpty));
}

struct VirtualMachine {
  UUID ID;
  UUID ClusterID;
  std::optional<UUID> HostID;
  std::string ProviderVMID;
  std::string Name;
  std::string GuestKind;
  std::string Status;
  int64_t CPUCount = 0;
  int64_t MemoryBytes = 0;
  std::string NodeName;
  int64_t DiskCount = 0;
  int64_t ExcludedDiskCount = 0;
  std::optional<bool> GuestAgentRunning;
  Time LastDiscoveredAt;
  std::optional<Time> MissingSince;
};
inline auto JsonFields(const VirtualMachine*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(
      Field("id", &VirtualMachine::ID), Field("cluster_id", &VirtualMachine::ClusterID),
      Field("host_id", &VirtualMachine::HostID, OmitEmpty), Field("provider_vm_id", &VirtualMachine::ProviderVMID),
      Field("name", &VirtualMachine::Name), Field("guest_kind", &VirtualMachine::GuestKind),
      Field("status", &VirtualMachine::Status, OmitEmpty), Field("cpu_count", &VirtualMachine::CPUCount, OmitEmpty),
      Field("memory_bytes", &VirtualMachine::MemoryBytes, OmitEmpty),
      Field("node_name", &VirtualMachine::NodeName, OmitEmpty), Field("disk_count", &VirtualMachine::DiskCount),
      Field("excluded_disk_count", &VirtualMachine::ExcludedDiskCount),
      Field("guest_agent_running", &VirtualMachine::GuestAgentRunning, OmitEmpty),
      Field("last_discovered_at", &VirtualMachine::LastDiscoveredAt),
      Field("missing_since", &VirtualMachine::MissingSince, OmitEmpty));
}

struct DiscoveryResult {
  UUID ClusterID;
  int64_t HostsFound = 0;
  int64_t GuestsFound = 0;
  int64_t GuestsMissing = 0;
  std::vector<std::string> Warnings;
  Time CompletedAt;
};
inline auto JsonFields(const DiscoveryResult*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("cluster_id", &DiscoveryResult::ClusterID), Field("hosts_found", &DiscoveryResult::HostsFound),
                         Field("guests_found", &DiscoveryResult::GuestsFound),
                         Field("guests_missing", &DiscoveryResult::GuestsMissing),
                         Field("warnings", &DiscoveryResult::Warnings, OmitEmpty),
                         Field("completed_at", &DiscoveryResult::CompletedAt));
}

class Store {
 public:
  Result<Cluster> CreateCluster(const Context& ctx, const ClusterInput& input) const;
  Result<std::vector<Cluster>> ListClusters(const Context& ctx) const;
  Result<Cluster> GetCluster(const Context& ctx, const UUID& id) const;
  Result<ClusterCredentials> LoadCredentials(const Context& ctx, const UUID& id) const;
  Status RecordConnectionResult(const Context& ctx, const UUID& id, const ClusterStatus& status,
                                const std::optional<Error>& cause) const;
  Status DeleteCluster(const Context& ctx, const UUID& id) const;
  Result<ConnectedProvider> OpenProvider(const Context& ctx, const logging::Logger& logger, const UUID& id) const;
  Status TestConnection(const Context& ctx, const logging::Logger& logger, const UUID& id) const;

  // Inventory.
  Result<std::vector<Host>> ListHosts(const Context& ctx, const UUID& clusterID) const;
  Result<std::vector<VirtualMachine>> ListVirtualMachines(const Context& ctx, const std::optional<UUID>& clusterID) const;
  Result<VirtualMachine> GetVirtualMachine(const Context& ctx, const UUID& id) const;
  Result<DiscoveryResult> Discover(const Context& ctx, const logging::Logger& logger, const UUID& clusterID) const;

  // Test seam: replaces how a provider is made from its options (the waits of the API client).
  std::function<void(proxmox::ProviderOptions&)> adjustProviderOptions;

 private:
  friend Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<database::Pool>, std::shared_ptr<crypto::SecretStore>);
  Result<std::map<std::string, UUID>> saveHosts(const Context& ctx, const UUID& clusterID,
                                                const std::vector<providers::Host>& hosts) const;
  Status saveGuest(const Context& ctx, const UUID& clusterID, const providers::Guest& guest,
                   const std::optional<UUID>& hostID, const std::optional<std::vector<providers::Disk>>& disks,
                   const std::optional<providers::GuestMetadata>& metadata) const;
  Result<int64_t> markMissingGuests(const Context& ctx, const UUID& clusterID, const std::vector<std::string>& seen) const;

  std::shared_ptr<database::Pool> connectionPool_;
  std::shared_ptr<crypto::SecretStore> secretStore_;
};

Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<database::Pool> pool, std::shared_ptr<crypto::SecretStore> secrets);

// NULL text as empty; the other direction is database::NullIfEmpty and NullIfZero.
std::string stringValue(const std::optional<std::string>& s);

}  // namespace vantrel::hypervisor
