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

struct DiscoveryResult {
  UUID ClusterID;
  int64_t HostsFound = 0;
  int64_t GuestsFound = 0;
  int64_t GuestsMissing = 0;
  std::vector<std::string> Warnings;
  Time CompletedAt;
};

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
