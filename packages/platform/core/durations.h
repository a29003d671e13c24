// Arithmetic on durations that several parts of both programs share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/time.h"

namespace vantrel {

// d rounded to a multiple of unit (unit > 0), halves away from zero; a duration so near the
// limits that the rounded value would not fit stays as it is.
inline Duration RoundDuration(Duration d, Duration unit) {
  const int64_t u = unit.count(), n = d.count();
  if (u <= 0) return d;
  const int64_t rem = n % u;
  if (rem == 0) return d;
  if (n > 0) {
    if (rem < u - rem) return Duration(n - rem);
    return n > std::numeric_limits<int64_t>::max() - (u - rem) ? d : Duration(n + (u - rem));
  }
  if (-rem < u + rem) return Duration(n - rem);
  return n < std::numeric_limits<int64_t>::min() + (u + rem) ? d : Duration(n - (u + rem));
}

// Exponential back-off: initial after the first failure, doubled with every further one, at most
// maximum. failures below 1 count as the first; a zero or negative initial wait stays zero.
// Saturates instead of overflowing, however many failures there were.
inline Duration ExponentialBackoff(Duration initial, int failures, Duration maximum = Duration::max()) {
  if (initial <= Duration::zero()) return Duration::zero();
  Duration d = initial;
  for (int i = 1; i < failures && d < maximum; ++i) d = d > Duration::max() / 2 ? Duration::max() : d * 2;
  return std::min(d, maximum);
}

}  // namespace vantrel
