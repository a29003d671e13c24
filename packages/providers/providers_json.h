// The JSON codec of the records of "providers/providers.h": their keys, in order, and which are
// left out when empty, spelled only here. Include it where those records are encoded or decoded;
// without it such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "providers/providers.h"

namespace vantrel::providers {

// Each overload takes an unnamed pointer that is never read and serves only to pick the record
// type; the tuple gives the JSON keys in output order. Fields marked OmitEmpty are left out when
// empty, zero or false, and the others are always written, so a host that is not online still
// shows online as false.
inline auto JsonFields(const Host*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("identifier", &Host::Identifier), Field("name", &Host::Name),
                         Field("cluster_id", &Host::ClusterID, OmitEmpty), Field("online", &Host::Online),
                         Field("cpu_count", &Host::CPUCount, OmitEmpty),
                         Field("memory_bytes", &Host::MemoryBytes, OmitEmpty),
                         Field("version", &Host::Version, OmitEmpty));
}

// Name, type, host and power state are always written; protected appears only when true, and tags
// only when there are any.
inline auto JsonFields(const Guest*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("identifier", &Guest::Identifier), Field("name", &Guest::Name),
                         Field("guest_type", &Guest::GuestType), Field("host_id", &Guest::HostID),
                         Field("power_state", &Guest::PowerState), Field("cpu_count", &Guest::CPUCount, OmitEmpty),
                         Field("memory_bytes", &Guest::MemoryBytes, OmitEmpty),
                         Field("operating_system", &Guest::OperatingSystem, OmitEmpty),
                         Field("tags", &Guest::Tags, OmitEmpty), Field("protected", &Guest::Protected, OmitEmpty));
}

// excluded_from_backup is always written, even when false, while read_only appears only when true;
// size_bytes appears even at zero.
inline auto JsonFields(const Disk*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("identifier", &Disk::Identifier), Field("storage_id", &Disk::StorageID),
                         Field("volume", &Disk::Volume), Field("size_bytes", &Disk::SizeBytes),
                         Field("format", &Disk::Format, OmitEmpty),
                         Field("excluded_from_backup", &Disk::ExcludedFromBackup),
                         Field("read_only", &Disk::ReadOnly, OmitEmpty));
}

// Only identifier is always written; a VLAN tag of 0 and an empty MAC address, bridge or model are
// left out.
inline auto JsonFields(const NetworkInterface*) {
  using json::Field, json::OmitEmpty;
  return std::make_tuple(Field("identifier", &NetworkInterface::Identifier),
                         Field("mac_address", &NetworkInterface::MACAddress, OmitEmpty),
                         Field("bridge", &NetworkInterface::Bridge, OmitEmpty),
                         Field("model", &NetworkInterface::Model, OmitEmpty),
                         Field("vlan_tag", &NetworkInterface::VLANTag, OmitEmpty));
}

// raw_configuration and guest_agent_enabled are always written, so an empty map and false still
// appear; the interface and boot lists appear only when non-empty.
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
