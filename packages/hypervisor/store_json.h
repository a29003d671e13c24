// The JSON codec of the records of "hypervisor/store.h": their keys, in order, and which are left
// out when empty, spelled only here. Include it where those records are encoded or decoded; without
// it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "hypervisor/store.h"

namespace vantrel::hypervisor {

// Tuple order sets the order of the JSON keys. Every input field is always present, including
// api_token_secret and ssh_private_key_pem, because the input has to carry both secrets in. Only
// name has the extra json::NameText argument.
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

// Cluster has no secret fields, so its encoding cannot carry either secret; the registration test
// checks that the text has no "secret" and no "private". OmitEmpty drops empty strings, a zero
// port, empty maps and unset times. For example, ssh_port vanishes when the column was NULL and
// scanned as 0. id, name, status, keep_archive_on_node, created_at and updated_at are always
// present.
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

// cpu_count and memory_bytes are dropped at 0, so a node that reports 0 memory has no memory_bytes
// key. last_seen_at appears only when set.
inline auto JsonFields(const Host*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("id", &Host::ID), Field("cluster_id", &Host::ClusterID),
                         Field("node_name", &Host::NodeName), Field("status", &Host::Status),
                         Field("cpu_count", &Host::CPUCount, OmitEmpty), Field("memory_bytes", &Host::MemoryBytes, OmitEmpty),
                         Field("last_seen_at", &Host::LastSeenAt, OmitEmpty));
}

// disk_count and excluded_disk_count are always written, even at 0. host_id, guest_agent_running
// and missing_since appear only when they hold a value, and status, cpu_count, memory_bytes and
// node_name are dropped when empty or 0.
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

// warnings is left out when the list is empty. The three counts are always written, so a run with
// no missing guests still carries "guests_missing":0.
inline auto JsonFields(const DiscoveryResult*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("cluster_id", &DiscoveryResult::ClusterID), Field("hosts_found", &DiscoveryResult::HostsFound),
                         Field("guests_found", &DiscoveryResult::GuestsFound),
                         Field("guests_missing", &DiscoveryResult::GuestsMissing),
                         Field("warnings", &DiscoveryResult::Warnings, OmitEmpty),
                         Field("completed_at", &DiscoveryResult::CompletedAt));
}

}  // namespace vantrel::hypervisor
