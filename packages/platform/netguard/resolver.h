// The system resolver: every IPv4 and IPv6 address of a name, in the resolver's order.
#pragma once

#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netguard/address.h"

namespace vantrel::netguard {

// Returns promptly with the context's error when the context ends first; the lookup itself then
// finishes in the background and is discarded.
Result<std::vector<IPAddress>> ResolveHostAddresses(const Context& ctx, std::string_view host);

}  // namespace vantrel::netguard
