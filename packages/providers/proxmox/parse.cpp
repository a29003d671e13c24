/*
 * Turns Proxmox configuration texts and JSON answers into provider-neutral values. These cover
 * guest identifiers "kind/number", sizes with K/M/G/T suffixes in powers of 1024, disk and network
 * entries split at "," into key=value options, boot order in both notations, tag lists, and JSON
 * values rendered as configuration text. Apart from parseGuestIdentifier, bad input becomes 0, an
 * empty value or a skipped item rather than an error.
 */
#include "providers/proxmox/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/decimal.h"
#include "core/text.h"

namespace vantrel::proxmox {
namespace {

// An empty rest is not all digits, so a bare "net" or "scsi" key never matches, and "scsihw" fails
// because "hw" is not digits.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty pieces are kept: "a,,b" gives {"a","","b"} and "" gives {""}, so the first element always
// exists.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Finite values inside the int64 range, truncated toward zero; anything else 0.
int64_t TruncateOrZero(double d) {
  // Both bounds are ±2^63 as a double, and reaching either one also gives 0. This keeps the cast
  // below from being undefined for values it cannot represent.
  if (!std::isfinite(d) || d <= -9223372036854775808.0 || d >= 9223372036854775808.0) return 0;
  return static_cast<int64_t>(d);
}

// Renders arrays as "[a b]", objects as "map[k:v …]" with keys in byte order, and null as "<nil>".
// Numbers use formatConfigurationValue's notation.
void PrintGeneric(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Value::Kind::kNull: out += "<nil>"; break;
    case json::Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; break;
    case json::Value::Kind::kNumber: out += formatConfigurationValue(v); break;
    case json::Value::Kind::kString: out += v.AsString(); break;
    case json::Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsArray()) {
        if (!first) out += ' ';
        first = false;
        PrintGeneric(e, out);
      }
      out += ']';
      break;
    }
    case json::Value::Kind::kObject: {
      std::map<std::string, const json::Value*> sorted;
      for (const auto& [k, e] : v.AsObject()) sorted[k] = &e;
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out += ' ';
        first = false;
        out += k + ":";
        PrintGeneric(*e, out);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

// "qemu/100" gives {"qemu", 100}. A missing "/", a kind other than qemu or lxc, or a number that
// is unreadable, zero or negative each fail with their own message.
Result<GuestReference> parseGuestIdentifier(std::string_view identifier) {
  size_t slash = identifier.find('/');
  if (slash == std::string_view::npos) {
    return Fail(Errorf("die gastkennung {} muss die form qemu/100 oder lxc/100 haben", Quote(identifier)));
  }
  std::string_view kind = identifier.substr(0, slash);
  if (kind != "qemu" && kind != "lxc") {
    return Fail(Errorf("die gastart {} ist unbekannt; erwartet werden qemu oder lxc", Quote(kind)));
  }
  const std::optional<int64_t> n = ParseDecimalInteger(identifier.substr(slash + 1));
  if (!n || *n <= 0) return Fail(Errorf("die gastkennung {} enthält keine gültige nummer", Quote(identifier)));
  return GuestReference{std::string(kind), *n};
}

// Blank or unreadable text reads as 0, which callers cannot tell apart from a real 0.
int64_t parseOptionalInteger(std::string_view text) {
  return ParseDecimalInteger(TrimSpace(text)).value_or(0);
}

// "32G" gives 32·1024³ = 34359738368, and "1.5K" gives 1536. Text with no known suffix is read as
// a plain integer. A suffix with an unreadable number, such as "xM", gives 0.
int64_t parseProxmoxSize(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return 0;
  double factor = 0;
  switch (text.back()) {
    case 'K': case 'k': factor = 1024.0; break;
    case 'M': case 'm': factor = 1024.0 * 1024; break;
    case 'G': case 'g': factor = 1024.0 * 1024 * 1024; break;
    case 'T': case 't': factor = 1024.0 * 1024 * 1024 * 1024; break;
    default: return parseOptionalInteger(text);
  }
  std::string_view num = TrimSpace(text.substr(0, text.size() - 1));
  // from_chars does not accept a leading "+", so it is stripped first. The rest must be consumed
  // completely, or the result is 0.
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size()) return 0;
  return TruncateOrZero(d * factor);
}

// Matches "rootfs" or one of the prefixes followed only by digits, such as scsi0 or mp3. A value
// marked media=cdrom, or starting with "none," or "cdrom,", is then excluded.
bool IsDiskEntry(const std::string& key, const std::string& value) {
  bool isDisk = key == "rootfs";
  if (!isDisk) {
    for (std::string_view prefix : {"scsi", "virtio", "ide", "sata", "efidisk", "tpmstate", "unused", "mp"}) {
      if (key.starts_with(prefix) && AllDigits(std::string_view(key).substr(prefix.size()))) isDisk = true;
    }
  }
  if (!isDisk) return false;
  return value.find("media=cdrom") == std::string::npos && !value.starts_with("none,") && !value.starts_with("cdrom,");
}

// For scsi0 = "local-lvm:vm-100-disk-0,size=32G,backup=0": Volume is the first piece, StorageID is
// "local-lvm", SizeBytes is 34359738368 and ExcludedFromBackup is true. unused keys start
// read-only, but a later ro= overrides that. A colon at position 0 leaves StorageID empty.
providers::Disk parseDiskProperty(const std::string& key, const std::string& value) {
  providers::Disk d;
  auto parts = Split(value, ',');
  d.Identifier = key;
  d.Volume = std::string(parts[0]);
  size_t colon = parts[0].find(':');
  if (colon != std::string_view::npos && colon > 0) d.StorageID = std::string(parts[0].substr(0, colon));
  d.ReadOnly = key.starts_with("unused");
  for (size_t i = 1; i < parts.size(); ++i) {
    size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = parts[i].substr(0, eq), v = parts[i].substr(eq + 1);
    if (k == "size") d.SizeBytes = parseProxmoxSize(v);
    else if (k == "backup") d.ExcludedFromBackup = v == "0";
    else if (k == "format") d.Format = std::string(v);
    else if (k == "ro") d.ReadOnly = v == "1";
  }
  return d;
}

// Only net<digits> keys count. The option named after a NIC model carries the MAC, so
// "virtio=AA:BB:CC:DD:EE:FF,bridge=vmbr0,tag=10" gives model virtio, that MAC, bridge vmbr0 and
// VLAN 10. Options without "=" are skipped, and when several model options appear the last one
// wins.
std::vector<providers::NetworkInterface> parseNetworkInterfaces(const std::map<std::string, std::string>& config) {
  std::vector<providers::NetworkInterface> out;
  for (const auto& [key, value] : config) {
    if (!key.starts_with("net") || !AllDigits(std::string_view(key).substr(3))) continue;
    providers::NetworkInterface nic;
    nic.Identifier = key;
    for (auto part : Split(value, ',')) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view k = part.substr(0, eq), v = part.substr(eq + 1);
      if (k == "tag") {
        nic.VLANTag = parseOptionalInteger(v);
      } else if (k == "bridge") {
        nic.Bridge = std::string(v);
      } else if (k == "e1000" || k == "e1000e" || k == "virtio" || k == "rtl8139" || k == "vmxnet3") {
        nic.Model = std::string(k);
        nic.MACAddress = std::string(v);
      }
    }
    out.push_back(std::move(nic));
  }
  // std::map already iterates keys in byte order: net10 before net2.
  return out;
}

// "order=scsi0;net0" gives {"scsi0","net0"}. The older letter form "cdn" gives
// {"disk","cdrom","network"}, and unknown letters are dropped. A missing boot key gives an empty
// list.
std::vector<std::string> parseBootOrder(const std::map<std::string, std::string>& config) {
  auto it = config.find("boot");
  if (it == config.end()) return {};
  std::string_view value = it->second;
  std::vector<std::string> out;
  if (value.starts_with("order=")) {
    for (auto part : Split(value.substr(6), ';')) out.emplace_back(part);
    return out;
  }
  for (char c : value) {
    switch (c) {
      case 'c': out.emplace_back("disk"); break;
      case 'd': out.emplace_back("cdrom"); break;
      case 'n': out.emplace_back("network"); break;
      case 'a': out.emplace_back("floppy"); break;
      default: break;
    }
  }
  return out;
}

// Booleans become "1"/"0", and integers print exactly. Other finite numbers print in fixed
// notation, such as 0.5 as "0.5"; 400 characters fit even the widest double in that notation.
// Non-finite numbers and failed conversions give "0". Arrays and objects go through PrintGeneric.
std::string formatConfigurationValue(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNull: return "";
    case json::Value::Kind::kBool: return value.AsBool() ? "1" : "0";
    case json::Value::Kind::kString: return value.AsString();
    case json::Value::Kind::kNumber: {
      if (auto i = value.AsInt64()) return std::to_string(*i);
      auto d = value.AsDouble();
      if (!d || !std::isfinite(*d)) return "0";
      char buf[400];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
      if (ec != std::errc()) return "0";
      return std::string(buf, ptr);
    }
    default: {
      std::string out;
      PrintGeneric(value, out);
      return out;
    }
  }
}

// Both ";" and "," separate tags, and each piece is trimmed with empty ones dropped: " a; b,,c "
// gives {"a","b","c"}.
std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> out;
  text = TrimSpace(text);
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ';' || text[i] == ',') {
      std::string_view part = TrimSpace(text.substr(start, i - start));
      if (!part.empty()) out.emplace_back(part);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace vantrel::proxmox
