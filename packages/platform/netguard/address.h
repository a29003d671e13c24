// IP addresses and prefixes as the guard needs them: parsing of literals, canonical text
// (IPv4 dotted decimal, IPv6 in the shortest lower-case form) and prefix containment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::netguard {

struct IPAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool is4 = false;
  std::string zone;  // IPv6 only, empty when none

  // An IPv4 address written in IPv6 form (::ffff:a.b.c.d) as the IPv4 address; other values unchanged.
  IPAddress Unmap() const;
  std::string String() const;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// "192.0.2.1" (dotted decimal, no leading zeros), "2001:db8::1", "fe80::1%eth0".
Result<IPAddress> ParseIPAddress(std::string_view text);
IPAddress IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

struct IPPrefix {
  IPAddress addr;
  int bits = 0;
  // False for an address of the other family or one that carries a zone.
  bool Contains(const IPAddress& ip) const;
};

// "10.0.0.0/8", "fc00::/7".
Result<IPPrefix> ParseIPPrefix(std::string_view text);

}  // namespace vantrel::netguard
