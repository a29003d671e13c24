// Platform-neutral records of a virtualisation cluster: its hosts, guests, disks, guest metadata
// and network interfaces, as every provider fills them and the inventory and guest backups store
// them. Plain values; no provider state lives here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vantrel::providers {

inline const Sentinel ErrNotSupported{"diese fähigkeit wird von der plattform nicht unterstützt"};
inline const Sentinel ErrGuestNotFound{"der gast wurde auf der plattform nicht gefunden"};
inline const Sentinel ErrNotConnected{"es besteht keine verbindung zur plattform"};

using GuestType = std::string;
inline constexpr const char* kGuestVirtualMachine = "virtual_machine";
inline constexpr const char* kGuestContainer = "container";

using PowerState = std::string;
inline constexpr const char* kPowerRunning = "running";
inline constexpr const char* kPowerStopped = "stopped";
inline constexpr const char* kPowerPaused = "paused";
inline constexpr const char* kPowerUnknown = "unknown";

struct Host {
  std::string Identifier;
  std::string Name;
  std::string ClusterID;
  bool Online = false;
  int64_t CPUCount = 0;
  int64_t MemoryBytes = 0;
  std::string Version;
};
inline auto JsonFields(const Host*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("identifier", &Host::Identifier), Field("name", &Host::Name),
                         Field("cluster_id", &Host::ClusterID, OmitEmpty), Field("online", &Host::Online),
                         Field("cpu_count", &Host::CPUCount, OmitEmpty),
                         Field("memory_bytes", &Host::MemoryBytes, OmitEmpty),
                         Field("version", &Host::Version, OmitEmpty));
}

struct Guest {
  std::string Identifier;  // kind, "/", number: qemu/100
  std::string Name;
  providers::GuestType GuestType;
  std::string HostID;
  providers::PowerState PowerState;
  int64_t CPUCount = 0;
  int64_t MemoryBytes = 0;
  std::string OperatingSystem;
  std::vector<std::string> Tags;
  bool Protected = false;
};
inline auto JsonFields(const Guest*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("identifier", &Guest::Identifier), Field("name", &Guest::Name),
                         Field("guest_type", &Guest::GuestType), Field("host_id", &Guest::HostID),
                         Field("power_state", &Guest::PowerState), Field("cpu_count", &Guest::CPUCount, OmitEmpty),
                         Field("memory_bytes", &Guest::MemoryBytes, OmitEmpty),
                         Field("operating_system", &Guest::OperatingSystem, OmitEmpty),
                         Field("tags", &Guest::Tags, OmitEmpty), Field("protected", &Guest::Protected, OmitEmpty));
}

struct Disk {
  std::string Identifier;  // the configuration key: scsi0, rootfs
  std::string StorageID;
  std::string Volume;
  int64_t SizeBytes = 0;
  std::string Format;
  bool ExcludedFromBackup = false;
  bool ReadOnly = false;
  bool operator==(const Disk&) const = default;
};
inline auto JsonFields(const Disk*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("identifier", &Disk::Identifier), Field("storage_id", &Disk::StorageID),
                         Field("volume", &Disk::Volume), Field("size_bytes", &Disk::SizeBytes),
                         Field("format", &Disk::Format, OmitEmpty),
                         Field("excluded_from_backup", &Disk::ExcludedFromBackup),
                         Field("read_only", &Disk::ReadOnly, OmitEmpty));
}

struct NetworkInterface {
  std::string Identifier;  // net0
  std::string MACAddress;
  std::string Bridge;
  std::string Model;
  int64_t VLANTag = 0;
  bool operator==(const NetworkInterface&) const = default;
};
inline auto JsonFields(const NetworkInterface*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("identifier", &NetworkInterface::Identifier),
                         Field("mac_address", &NetworkInterface::MACAddress, OmitEmpty),
                         Field("bridge", &NetworkInterface::Bridge, OmitEmpty),
                         Field("model", &NetworkInterface::Model, OmitEmpty),
                         Field("vlan_tag", &NetworkInterface::VLANTag, OmitEmpty));
}

struct GuestMetadata {
  std::string GuestID;
  std::map<std::string, std::string> RawConfiguration;
  std::string FirmwareType;
  std::vector<NetworkInterface> NetworkInterfaces;
  std::vector<std::string> BootOrder;
  bool GuestAgentEnabled = false;
};
inline auto JsonFields(const GuestMetadata*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("guest_id", &GuestMetadata::GuestID),
                         Field("raw_configuration", &GuestMetadata::RawConfiguration),
                         Field("firmware_type", &GuestMetadata::FirmwareType, OmitEmpty),
                         Field("network_interfaces", &GuestMetadata::NetworkInterfaces, OmitEmpty),
                         Field("boot_order", &GuestMetadata::BootOrder, OmitEmpty),
                         Field("guest_agent_enabled", &GuestMetadata::GuestAgentEnabled));
}

}  // namespace vantrel::providers
