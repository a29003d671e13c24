/*
 * Decides whether an outbound target may be contacted. A literal host is checked as written, and a
 * name is resolved through the injected resolver, with every resolved address required to pass. An
 * address is refused when, once unmapped from IPv4-mapped form and stripped of its zone, it lies
 * in a fixed table of internal ranges, or when it is an IPv6 form carrying an IPv4 address from
 * that table. With internal targets allowed, CheckURL and CheckHost pass everything, and
 * ConnectAddresses still resolves but checks nothing. Refusals carry an ErrBlockedAddress payload.
 */
#include "netguard/guard.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/text.h"
#include "netguard/url_host.h"

namespace vantrel::netguard {
namespace {

constexpr std::string_view kLoopbackReason = "Rückschleife — erreicht Dienste auf dem Server selbst";

struct blockedRange {
  IPPrefix prefix;
  std::string reason;
};

std::vector<blockedRange> parseBlockedRanges() {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"127.0.0.0/8", kLoopbackReason},
      {"::1/128", "Rückschleife"},
      {"169.254.0.0/16", "Verbindungslokal — hier antwortet der Metadatendienst der Cloud"},
      {"fe80::/10", "verbindungslokal"},
      {"10.0.0.0/8", "privates Netz"},
      {"172.16.0.0/12", "privates Netz"},
      {"192.168.0.0/16", "privates Netz"},
      {"fc00::/7", "privates Netz"},
      {"0.0.0.0/8", "unbestimmte Adresse"},
      {"::/128", "unbestimmte Adresse"},
      {"100.64.0.0/10", "Betreibernetz (CGNAT)"},
      {"192.0.0.0/24", "für Protokollzwecke reserviert"},
      {"192.0.2.0/24", "Dokumentationsbereich"},
      {"198.18.0.0/15", "Messbereich"},
      {"198.51.100.0/24", "Dokumentationsbereich"},
      {"203.0.113.0/24", "Dokumentationsbereich"},
      {"224.0.0.0/4", "Multicast"},
      {"ff00::/8", "Multicast"},
      {"240.0.0.0/4", "reserviert"},
  };
  std::vector<blockedRange> out;
  for (const auto& [text, reason] : table) {
    auto prefix = ParseIPPrefix(text);
    // An unreadable entry stops the program at startup rather than leaving that range unguarded.
    if (!prefix) {
      std::fprintf(stderr, "netguard: unlesbarer adressbereich %.*s\n", static_cast<int>(text.size()), text.data());
      std::abort();
    }
    out.push_back({*prefix, std::string(reason)});
  }
  return out;
}

// Parsed once, when the program starts.
const std::vector<blockedRange> blockedRanges = parseBlockedRanges();

// Pass internal = false for refusals that no setting can lift, such as a host that is missing or
// resolves to nothing. Those refusals get no hint about the setting.
Error Blocked(std::string address, std::string reason, bool internal = true) {
  ErrBlockedAddress b{std::move(address), std::move(reason), internal};
  // The refusal names the way out where there is one: an operator whose mail server or receiver
  // is internal learns the setting from the answer, not from the documentation.
  std::string text = b.Message();
  if (internal) text += fmt::format(" (interne ziele lässt {}=true für alle kanäle zu)", kAllowInternalTargetsSetting);
  return Error(std::move(text)).WithPayload(std::move(b));
}

// The first table entry that contains the address supplies the reason.
const blockedRange* blockedRangeOf(const IPAddress& ip) {
  for (const auto& r : blockedRanges) {
    if (r.prefix.Contains(ip)) return &r;
  }
  return nullptr;
}

// The IPv4 address that an IPv6 address carries and that a translator or relay on the way may
// deliver to: NAT64 (64:ff9b::/96), 6to4 (2002::/16) and the IPv4-compatible form (::/96).
std::optional<IPAddress> embeddedIPv4(const IPAddress& ip) {
  if (ip.is4) return std::nullopt;
  const auto& b = ip.bytes;
  auto zeroUpTo = [&](int end, int from = 0) {
    for (int i = from; i < end; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeroUpTo(12, 4)) {
    return IPv4(b[12], b[13], b[14], b[15]);
  }
  if (b[0] == 0x20 && b[1] == 0x02) return IPv4(b[2], b[3], b[4], b[5]);
  if (zeroUpTo(12)) return IPv4(b[12], b[13], b[14], b[15]);
  return std::nullopt;
}

Status checkAddress(const IPAddress& raw) {
  IPAddress ip = raw.Unmap();
  // Contains is false for any address with a zone, so without this step fe80::1%eth0 would slip
  // past fe80::/10.
  ip.zone.clear();
  if (const auto* r = blockedRangeOf(ip)) return Fail(Blocked(ip.String(), r->reason));
  // An IPv6 form that leads to an internal IPv4 address is refused like that address, and named
  // as written.
  if (auto v4 = embeddedIPv4(ip)) {
    if (const auto* r = blockedRangeOf(*v4)) return Fail(Blocked(ip.String(), r->reason));
  }
  return Ok();
}

}  // namespace

std::string ErrBlockedAddress::Message() const { return fmt::format("die zieladresse {} ist gesperrt: {}", Address, Reason); }

Guard::Guard(bool allowInternalTargets, HostResolver resolveHost)
    : allowInternalTargets_(allowInternalTargets), resolveHost_(std::move(resolveHost)) {}

Status Guard::CheckURL(const Context& ctx, std::string_view url) const {
  if (allowInternalTargets_) return Ok();
  auto host = HostOfURL(url);
  if (!host) return Fail(Errorf("die zieladresse ist unlesbar: {}", host.error()));
  // The URL is shown with its user info removed, so credentials do not end up in the refusal.
  if (host->empty()) return Fail(Blocked(RedactUserInfo(url), "die Adresse nennt keinen Rechner", false));
  return CheckHost(ctx, *host);
}

Status Guard::CheckHost(const Context& ctx, std::string_view host) const {
  VANTREL_TRY(CheckHostAddresses(ctx, host));
  return Ok();
}

Result<std::vector<IPAddress>> Guard::CheckHostAddresses(const Context& ctx, std::string_view host) const {
  if (allowInternalTargets_) return std::vector<IPAddress>{};
  // "localhost" is refused by name in any letter case, without resolving it. Other names that
  // resolve to loopback are caught after resolution.
  if (EqualFold(host, "localhost")) return Fail(Blocked(std::string(host), std::string(kLoopbackReason)));
  // A literal is tested as it stands; only names are resolved.
  if (auto literal = ParseIPAddress(host)) {
    VANTREL_TRY(checkAddress(*literal));
    return std::vector<IPAddress>{*literal};
  }
  auto addresses = resolveHost_(ctx, host);
  if (!addresses) {
    return Fail(Errorf("die zieladresse {} liess sich nicht aufloesen: {}", Quote(host), addresses.error()));
  }
  if (addresses->empty()) return Fail(Blocked(std::string(host), "der Name löst auf keine Adresse auf", false));
  // A single internal address refuses the whole host, even when its other addresses are public.
  for (const auto& ip : *addresses) VANTREL_TRY(checkAddress(ip));
  // The checked list is returned, so a caller can connect to exactly the addresses that passed.
  return std::move(*addresses);
}

Result<std::vector<IPAddress>> Guard::ConnectAddresses(const Context& ctx, std::string_view host) const {
  // In allow mode CheckHostAddresses returns an empty list, so the addresses are resolved here
  // without checking.
  if (!allowInternalTargets_) return CheckHostAddresses(ctx, host);
  if (auto literal = ParseIPAddress(host)) return std::vector<IPAddress>{*literal};
  auto addresses = resolveHost_(ctx, host);
  if (!addresses) {
    return Fail(Errorf("die zieladresse {} liess sich nicht aufloesen: {}", Quote(host), addresses.error()));
  }
  if (addresses->empty()) return Fail(Blocked(std::string(host), "der Name löst auf keine Adresse auf", false));
  return std::move(*addresses);
}

std::string RedactUserInfo(std::string_view url) {
  size_t start = url.find("//");
  if (start == std::string_view::npos) return std::string(url);
  start += 2;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += url.substr(start + at + 1);
  return out;
}

}  // namespace vantrel::netguard
