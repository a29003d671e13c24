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

struct NetworkInterface {
  std::string Identifier;  // net0
  std::string MACAddress;
  std::string Bridge;
  std::string Model;
  int64_t VLANTag = 0;
  bool operator==(const NetworkInterface&) const = default;
};

struct GuestMetadata {
  std::string GuestID;
  std::map<std::string, std::string> RawConfiguration;
  std::string FirmwareType;
  std::vector<NetworkInterface> NetworkInterfaces;
  std::vector<std::string> BootOrder;
  bool GuestAgentEnabled = false;
};

}  // namespace vantrel::providers
