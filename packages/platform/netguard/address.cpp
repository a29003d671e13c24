/*
 * Parses, prints and matches IP addresses. Parsing hands text without ':' to inet_pton as IPv4;
 * other text is treated as IPv6 after any "%zone" suffix is split off. String turns the 16 bytes
 * back into dotted decimal or compressed lower-case hex. Contains compares whole bytes and then
 * the masked remaining bits, and ParseIPPrefix reuses the address parser and bounds the bit count
 * by the family's width.
 */
#include "netguard/address.h"

#include <arpa/inet.h>

#include <charconv>

#include "core/text.h"

namespace vantrel::netguard {

// Only the first four bytes are set; the rest stay zero, so equal IPv4 values compare equal with
// ==.
IPAddress IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip;
  ip.is4 = true;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IPAddress IPAddress::Unmap() const {
  if (is4) return *this;
  // The mapped form is ten zero bytes followed by ff ff, as in ::ffff:7f00:1, which becomes
  // 127.0.0.1.
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return *this;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return *this;
  return IPv4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IPAddress::String() const {
  if (is4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of at least two zero groups becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A run must be longer than the best so far, so ties keep the first one. For example,
    // 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1, and a lone zero group stays "0".
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Since "::" already ends with ':', the separator check on the next group adds no extra
      // colon.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

Result<IPAddress> ParseIPAddress(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("{} ist keine IP-Adresse", Quote(text))); };
  IPAddress ip;
  if (text.find(':') == std::string_view::npos) {
    std::string s(text);
    unsigned char buf[4];
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return bad();
    return IPv4(buf[0], buf[1], buf[2], buf[3]);
  }
  std::string_view addr = text;
  // Everything after '%' is the zone, and a bare trailing '%' is rejected.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    ip.zone = std::string(text.substr(pct + 1));
    if (ip.zone.empty()) return bad();
    addr = text.substr(0, pct);
  }
  std::string s(addr);
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return bad();
  return ip;
}

bool IPPrefix::Contains(const IPAddress& ip) const {
  if (ip.is4 != addr.is4 || !ip.zone.empty()) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i) {
    if (ip.bytes[i] != addr.bytes[i]) return false;
  }
  if (int rest = bits % 8; rest != 0) {
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((ip.bytes[full] & mask) != (addr.bytes[full] & mask)) return false;
  }
  return true;
}

Result<IPPrefix> ParseIPPrefix(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("{} ist kein adressbereich", Quote(text))); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIPAddress(text.substr(0, slash));
  // A prefix may not carry a zone.
  if (!ip || !ip->zone.empty()) return bad();
  std::string_view b = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  // from_chars rejects a sign or trailing text after the number. The bit count must be 0–32 for
  // IPv4 and 0–128 for IPv6.
  if (b.empty() || ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > (ip->is4 ? 32 : 128)) {
    return bad();
  }
  return IPPrefix{*ip, bits};
}

}  // namespace vantrel::netguard
