// The operators' dashboard: ten widgets computed on every request from the database, each a
// figure with unit, German title and sentence, a severity and the counts behind it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/time.h"

namespace vantrel::jobs {

struct DashboardWidget {
  std::string key{};
  std::string title{};
  bool available = true;
  std::string unavailable_reason{};
  std::optional<double> value{};
  std::string unit{};
  std::string detail{};
  std::string severity{};
  std::optional<std::map<std::string, int64_t>> breakdown{};
};

struct Dashboard {
  std::vector<DashboardWidget> widgets{};
  int64_t available_count = 0;
  Time generated_at{};
};

// "%d B" below 1024, else "%.1f KiB" ... "%.1f PiB".
std::string formatBytes(int64_t bytes);

}  // namespace vantrel::jobs
