// The host part of a URL, read by the usual generic-URL rules (RFC 3986 with the customary
// leniency): no port, no IPv6 brackets, percent-escapes decoded, an IPv6 zone kept after "%".
// Empty when the URL names no host. Package-internal.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel::netguard {

Result<std::string> HostOfURL(std::string_view url);

}  // namespace vantrel::netguard
