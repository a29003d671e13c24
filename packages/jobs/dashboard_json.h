// The JSON codec of the records of "jobs/dashboard.h": their keys, in order, and which are left out
// when empty, spelled only here. Include it where those records are encoded or decoded; without it
// such a use does not compile.
#pragma once

#include <tuple>

#include "core/json.h"
#include "jobs/dashboard.h"

namespace vantrel::jobs {

inline auto JsonFields(const DashboardWidget*) {
  using W = DashboardWidget;
  return std::make_tuple(json::Field("key", &W::key), json::Field("title", &W::title),
                         json::Field("available", &W::available),
                         json::Field("unavailable_reason", &W::unavailable_reason, json::OmitEmpty),
                         json::Field("value", &W::value, json::OmitEmpty), json::Field("unit", &W::unit, json::OmitEmpty),
                         json::Field("detail", &W::detail, json::OmitEmpty), json::Field("severity", &W::severity),
                         json::Field("breakdown", &W::breakdown, json::OmitEmpty));
}

inline auto JsonFields(const Dashboard*) {
  return std::make_tuple(json::Field("widgets", &Dashboard::widgets),
                         json::Field("available_count", &Dashboard::available_count),
                         json::Field("generated_at", &Dashboard::generated_at));
}

}  // namespace vantrel::jobs
