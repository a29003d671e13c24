// A byte count as the dashboard and the agent's output show it: "512 B", then one decimal in
// binary units ("1.5 KiB", "3.0 GiB"), at most "PiB".
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "core/text.h"

namespace vantrel {

inline std::string FormatBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  return FormatFloat(v, 'f', 1) + " " + kUnits[unit];
}

}  // namespace vantrel
