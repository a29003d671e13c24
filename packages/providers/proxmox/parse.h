// The reading rules that turn Proxmox VE configuration texts into the provider-neutral records.
// Pure functions; unreadable numbers, tags and VLAN numbers become 0 or are dropped, never errors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "providers/providers.h"

namespace vantrel::proxmox {

struct GuestReference {
  std::string Kind;  // "qemu" or "lxc"
  int64_t Number = 0;
};
Result<GuestReference> parseGuestIdentifier(std::string_view identifier);

providers::Disk parseDiskProperty(const std::string& key, const std::string& value);
// True for configuration keys that name a disk (scsi0, virtio1, mp0, rootfs, ...) whose value is
// not a CD-ROM or an empty drive.
bool IsDiskEntry(const std::string& key, const std::string& value);
int64_t parseProxmoxSize(std::string_view text);
std::vector<providers::NetworkInterface> parseNetworkInterfaces(const std::map<std::string, std::string>& config);
std::vector<std::string> parseBootOrder(const std::map<std::string, std::string>& config);
std::string formatConfigurationValue(const json::Value& value);
std::vector<std::string> splitTags(std::string_view text);
int64_t parseOptionalInteger(std::string_view text);

}  // namespace vantrel::proxmox
