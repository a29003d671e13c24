// The outbound address guard: refuses notification targets whose host is "localhost", an internal
// address literal, or a name any of whose addresses is internal. Read-only after construction;
// any number of threads may use one Guard at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netguard/address.h"
#include "netguard/resolver.h"

namespace vantrel::netguard {

// The setting that switches the guard off for every channel.
inline constexpr std::string_view kAllowInternalTargetsSetting = "VANTREL_ALLOW_INTERNAL_NOTIFICATION_TARGETS";

// The refusal, attached as payload: err.As<ErrBlockedAddress>().
struct ErrBlockedAddress {
  std::string Address;  // the refused address (or the host name, or the whole URL)
  std::string Reason;
  // The target is internal (this machine, a private or reserved range), not unnamed or unresolved:
  // only then does the setting above let it through, and the error's text names it.
  bool Internal = false;
  std::string Message() const;  // "die zieladresse %s ist gesperrt: %s"
};

using HostResolver = std::function<Result<std::vector<IPAddress>>(const Context&, std::string_view host)>;

class Guard {
 public:
  // allowInternalTargets switches the guard off: every check passes without resolving anything.
  explicit Guard(bool allowInternalTargets, HostResolver resolveHost = ResolveHostAddresses);

  // Checks the host of a URL; scheme, port, path and user information are not examined.
  Status CheckURL(const Context& ctx, std::string_view url) const;
  // host: a name or an address literal, without port or brackets.
  Status CheckHost(const Context& ctx, std::string_view host) const;
  // CheckHost that also returns the addresses it checked, so that a client can connect to exactly
  // those. Empty when the guard is switched off (nothing was resolved).
  Result<std::vector<IPAddress>> CheckHostAddresses(const Context& ctx, std::string_view host) const;
  // The addresses to connect to for host: those CheckHostAddresses approved or, with the guard
  // switched off, the host's addresses as looked up once here (a literal as it stands). Clients
  // connect to exactly these, so a second lookup cannot lead elsewhere.
  Result<std::vector<IPAddress>> ConnectAddresses(const Context& ctx, std::string_view host) const;

 private:
  bool allowInternalTargets_;
  HostResolver resolveHost_;
};

// The URL with the user information of its authority ("user:pass@") removed, for texts that
// name a target. Other text is returned unchanged.
std::string RedactUserInfo(std::string_view url);

}  // namespace vantrel::netguard
