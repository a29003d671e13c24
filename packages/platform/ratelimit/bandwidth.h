// Human bandwidth texts such as "50MB", "400 Mbit/s" or "unbegrenzt", read into bytes per second.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace vantrel::ratelimit {

// 0 means unlimited. Bit units are decimal (kbit = 1000 bits), byte units binary (kb = 1024
// bytes); each unit also reads with "/s" or "ps" after it. Failures wrap ErrInvalidBandwidthLimit.
Result<int64_t> ParseBandwidthLimit(std::string_view text);

}  // namespace vantrel::ratelimit
